"""The rendezvous message codec through `vantorel-dev rz-encode` and `rz-decode`, and
python3-protobuf (its C++ runtime) as an independent peer on well-formed messages."""
import json
import unittest

import rendezvous_proto
from harness import binary, main, run

DEV = binary("vantorel-dev")


def lines_through(command, lines):
    status, out, err = run([DEV, command], ("\n".join(lines) + "\n").encode())
    got = out.decode().split("\n")[:-1]
    assert len(got) == len(lines), (got, err)
    return status, got


def decode(hex_lines):
    return lines_through("rz-decode", hex_lines)[1]


def encode(json_lines):
    return lines_through("rz-encode", json_lines)[1]


class EdgeCases(unittest.TestCase):
    def test_writing(self):
        cases = [
            ("{}", ""),
            ('{"nat_probe_request":{"serial":3}}', "a2010208 03".replace(" ", "")),
            ('{"nat_probe_request":{}}', "a20100"),
            ('{"nat_probe_request":{"serial":-1}}', "a2010b08ffffffffffffffffff01"),
            ('{"flag_message":{}}', "3a00"),
            ('{"flag_message":{"flag_2":true}}', "3a021001"),
            ('{"twelve_field_choice_message":{"number_5":0,"text_12":"x"}}', "5a0562017828 00".replace(" ", "")),
            ('{"key_exchange_message":{"keys":[""]}}', "ca01020a00"),
            ('{"http_proxy_request":{"method":"GET","url":"/","body":""}}', "da01080a03474554120 12f".replace(" ", "")),
            ('{"nat_probe_response":{"server_list":{}}}', "aa01021200"),
            ('{"text_message_26":{"text_1":"t"}}', "d201030a0174"),
        ]
        self.assertEqual(encode([c[0] for c in cases]), [c[1] for c in cases])

    def test_reading(self):
        cases = [
            ("", "{}"),
            ("a201020803", '{"nat_probe_request":{"serial":3}}'),
            ("a20102080332 00".replace(" ", ""), '{"text_number_message":{}}'),
            ("ca01030a0141ca01030a0142", '{"key_exchange_message":{"keys":["42"]}}'),
            ("a00105", '{"_unknown":[20]}'),
            ("a201030a0141", '{"nat_probe_request":{"_unknown":[1]}}'),
            ("a2010608ffffffff0f", "error: value too large for an int32"),
            ("a2010b08ffffffffffffffffff01", '{"nat_probe_request":{"serial":-1}}'),
            ("ca0106108080808010", "error: value too large for a uint32"),
            ("ca010610ffffffff0f", '{"key_exchange_message":{"version":4294967295}}'),
            ("3a021002", '{"flag_message":{"flag_2":true}}'),
            ("e2010322 01ff".replace(" ", ""), "error: invalid UTF-8"),
            ("e201031a01ff", '{"http_proxy_response":{"body":"ff"}}'),
            ("ca01020a00", '{"key_exchange_message":{"keys":[""]}}'),
            ("a2010508 03".replace(" ", ""), "error: unexpected end of input"),
            ("aa010c120508071201611203120162", '{"nat_probe_response":{"server_list":{"servers":["b"]}}}'),
            ("aa01021200", '{"nat_probe_response":{"server_list":{}}}'),
            ("5a0728001801620178", '{"twelve_field_choice_message":{"number_3":1,"text_12":"x","number_5":0}}'),
            ("0b0801130a00140c", "{}"),
            ("0c", "error: unexpected wire type"),
            ("0b14", "error: unexpected wire type"),
            ("08ffffffffffffffffff02", "error: incorrect varint"),
            ("8080808010", "error: value too large for 32 bits"),
            ("00", "error: incorrect tag"),
            ("0f", "error: incorrect tag"),
            ("0b" * 101 + "0c" * 101, "error: over recursion limit"),
            ("0b" * 100 + "0c" * 100, "{}"),
            ("4a024200", '{"ten_field_message":{"wrapped_number_8":{}}}'),
            ("zz", "error: not hexadecimal"),
        ]
        status, got = lines_through("rz-decode", [c[0] for c in cases])
        self.assertEqual(got, [c[1] for c in cases])
        self.assertEqual(status, 1)

    def test_bad_json_is_refused_line_by_line(self):
        status, got = lines_through("rz-encode", [
            '{"nat_probe_request":{"serial":2147483648}}',
            '{"nat_probe_request":{},"flag_message":{}}',
            '{"no_such_member":{}}',
            '{"key_exchange_message":{"keys":["0g"]}}',
            '{"flag_message":{}}',
        ])
        self.assertEqual(status, 1)
        self.assertTrue(all(line.startswith("error: ") for line in got[:4]), got)
        self.assertEqual(got[4], "3a00")


def json_form(message):
    """The tool's JSON form of a python message: fields in number order, the oneof
    member after them, defaults left out, bytes as hex."""
    out = {}
    fields = sorted(message.DESCRIPTOR.fields, key=lambda f: f.number)
    plain = [f for f in fields if f.containing_oneof is None]
    chosen = [f for f in fields if f.containing_oneof is not None
              and message.WhichOneof(f.containing_oneof.name) == f.name]
    for f in plain + chosen:
        value = getattr(message, f.name)
        if f.label == f.LABEL_REPEATED:
            if len(value):
                out[f.name] = [convert(f, v) for v in value]
        elif f.message_type is not None:
            if message.HasField(f.name):
                out[f.name] = json_form(value)
        elif f.containing_oneof is not None or value:
            out[f.name] = convert(f, value)
    return out


def convert(f, value):
    if f.message_type is not None:
        return json_form(value)
    if f.type == f.TYPE_BYTES:
        return value.hex()
    return value


def samples(pb):
    """Well-formed envelopes, every member at least once, values at the edges of
    their ranges."""
    E = pb.RendezvousEnvelope
    out = [E()]
    for name in [f.name for f in E.DESCRIPTOR.fields]:
        e = E()
        getattr(e, name).SetInParent()
        out.append(e)
    e = E()
    m = e.twelve_field_message
    m.text_1, m.number_2, m.text_3, m.number_4 = "é", -2147483648, "x" * 200, 2147483647
    m.flag_8, m.blob_10, m.text_12 = True, bytes(range(256)), "\u2603"
    out.append(e)
    e = E()
    m = e.ten_field_message
    m.blob_1, m.number_6 = b"\x00", -1
    m.wrapped_number_8.value = -9223372036854775808
    m.wrapped_text_9.SetInParent()
    m.text_10 = "t"
    out.append(e)
    e = E()
    m = e.five_field_wrapped_message
    m.wrapped_number_4.value = 9223372036854775807
    m.wrapped_text_5.value = "w"
    out.append(e)
    e = E()
    e.nat_probe_response.port = 65535
    e.nat_probe_response.server_list.serial = 9
    e.nat_probe_response.server_list.servers.extend(["a:21116", "", "b"])
    out.append(e)
    e = E()
    e.key_exchange_message.keys.extend([b"\x01" * 96, b""])
    e.key_exchange_message.version = 4294967295
    e.key_exchange_message.signed_params = b"\xff" * 111
    out.append(e)
    e = E()
    r = e.http_proxy_request
    r.method, r.url, r.body = "POST", "/api/switch-grant", b"\x00" * 5000
    for i in range(8):
        h = r.headers.add()
        h.name, h.value = f"X-Header-{i}", "v" * i
    r.headers.add()
    out.append(e)
    e = E()
    r = e.http_proxy_response
    r.status, r.body, r.error = 200, b"ok", "failed"
    r.headers.add().name = "n"
    out.append(e)
    e = E()
    e.text_list_message.texts_2.extend(["", "b"])
    out.append(e)
    # Inner oneofs set while the fields after them are at their default: field order
    # and our order agree.
    e = E()
    e.twelve_field_choice_message.blob_1 = b"\x01"
    e.twelve_field_choice_message.flag_6 = False
    out.append(e)
    e = E()
    e.eleven_field_choice_message.text_3 = "t"
    e.eleven_field_choice_message.blob_5 = b""
    out.append(e)
    e = E()
    e.seven_text_message.text_7 = "7"
    e.four_field_message.text_4 = "last member set"
    out.append(e)
    return out


class ProtobufPeer(rendezvous_proto.WithProto, unittest.TestCase):
    def test_their_bytes_read_and_written_alike(self):
        messages = samples(self.pb)
        wire = [m.SerializeToString().hex() for m in messages]
        want = [json.dumps(json_form(m), ensure_ascii=False, separators=(",", ":")) for m in messages]
        got = decode(wire)
        self.assertEqual([json.loads(g) for g in got], [json.loads(w) for w in want])
        self.assertEqual(got, want)  # also the order of the keys
        self.assertEqual(encode(got), wire)

    def test_our_bytes_read_by_them(self):
        messages = samples(self.pb)
        forms = [json.dumps(json_form(m), separators=(",", ":")) for m in messages]
        for m, ours in zip(messages, encode(forms)):
            back = self.pb.RendezvousEnvelope()
            back.ParseFromString(bytes.fromhex(ours))
            self.assertEqual(back, m)

    def test_unknown_fields_kept_by_both(self):
        their = self.pb.NatProbeRequest(serial=5).SerializeToString() + bytes.fromhex("2807")
        wire = (b"\xa2\x01" + bytes([len(their)]) + their + bytes.fromhex("a00105")).hex()
        self.assertEqual(decode([wire]), ['{"nat_probe_request":{"serial":5,"_unknown":[5]},"_unknown":[20]}'])
        back = self.pb.RendezvousEnvelope()
        back.ParseFromString(bytes.fromhex(wire))
        self.assertEqual(back.nat_probe_request.serial, 5)
        self.assertEqual(back.SerializeToString().hex(), wire)


if __name__ == "__main__":
    main()
