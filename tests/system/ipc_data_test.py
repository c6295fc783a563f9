"""The IPC message vocabulary through `vantorel-dev data`: each line read and written
back, or refused with the reader's error."""
import json
import unittest

from harness import binary, main, run

DEV = binary("vantorel-dev")
UNREADABLE = "unreadable: "


def rewrite(lines):
    status, out, err = run([DEV, "data"], ("\n".join(lines) + "\n").encode())
    assert status == 0, err
    got = out.decode().split("\n")[:-1]
    assert len(got) == len(lines), (lines, got)
    return got


class Case(unittest.TestCase):
    def check(self, cases):
        """cases: (input, expected) where expected is the rewrite, None for "written
        back unchanged", or an error text (or its start) prefixed with "!"."""
        got = rewrite([c[0] for c in cases])
        for (text, want), line in zip(cases, got):
            with self.subTest(text=text):
                if want is None:
                    self.assertEqual(line, text)
                elif want.startswith("!"):
                    self.assertTrue(line.startswith(UNREADABLE), line)
                    self.assertTrue(line[len(UNREADABLE):].startswith(want[1:]), line)
                else:
                    self.assertEqual(line, want)


class Envelope(Case):
    def test_unit_variants_in_every_accepted_form(self):
        units = ["Authorize", "Close", "Test", "TestRendezvousServer", "Deployed", "Empty",
                 "Disconnected", "SwitchSidesBack", "VoiceCallIncoming", "StartVoiceCall",
                 "CheckHwcodec"]
        cases = []
        for name in units:
            want = '{"t":"%s"}' % name
            cases += [(want, None), ('{"t":"%s","c":null}' % name, want),
                      ('{"c":null,"t":"%s"}' % name, want), ('{"t":{"%s":null}}' % name, want),
                      ('["%s",null]' % name, want),
                      ('{"t":"%s","c":0}' % name,
                       "!invalid type: integer `0`, expected unit variant Data::%s" % name),
                      ('["%s"]' % name, "!invalid length 1, expected adjacently tagged enum Data")]
        self.check(cases)

    def test_optional_payloads_may_leave_out_c(self):
        optional = ["SystemInfo", "UserSid", "OnlineStatus", "Options", "NatType", "ConfirmedKey",
                    "Socks", "SyncConfig", "VideoConnCount", "HwCodecConfig", "InstallOption",
                    "SocksWs", "HasNoActiveConns", "ControlPermissionsRemoteModify"]
        cases = [('{"t":"%s"}' % n, '{"t":"%s","c":null}' % n) for n in optional]
        cases += [('{"t":"%s","c":null}' % n, None) for n in optional]
        self.check(cases)

    def test_variants_that_need_c(self):
        needed = ["Login", "ChatMessage", "SwitchPermission", "ClickTime", "MouseMoveTime",
                  "Config", "RawMessage", "FS", "ClipboardFileEnabled", "PrivacyModeState",
                  "Keyboard", "KeyboardResponse", "Mouse", "Control", "Theme", "Language",
                  "DataPortableService", "SwitchSidesRequest", "SwitchSidesUuid", "UrlLink",
                  "VoiceCallResponse", "CloseVoiceCall", "FileTransferLog", "CmErr",
                  "ReadJobInitResult", "FileBlockFromCM", "FileReadDone", "FileReadError",
                  "FileDigestFromCM", "AllFilesResult", "WaylandScreencastRestoreToken",
                  "TrustedDeviceManagement", "TrustedDeviceResponse", "SecurityConfigError",
                  "ControllingSessionCount", "Whiteboard"]
        self.assertEqual(len(needed), 36)
        self.check([('{"t":"%s"}' % n, "!missing field `c`") for n in needed])

    def test_examples_and_refusals(self):
        names = ("`Login`, `ChatMessage`, `SwitchPermission`, `SystemInfo`, `ClickTime`, "
                 "`MouseMoveTime`, `Authorize`, `Close`, `UserSid`, `OnlineStatus`, `Config`, "
                 "`Options`, `NatType`, `ConfirmedKey`, `RawMessage`, `Socks`, `FS`, `Test`, "
                 "`SyncConfig`, `ClipboardFileEnabled`, `PrivacyModeState`, "
                 "`TestRendezvousServer`, `Deployed`, `Keyboard`, `KeyboardResponse`, `Mouse`, "
                 "`Control`, `Theme`, `Language`, `Empty`, `Disconnected`, `DataPortableService`, "
                 "`SwitchSidesRequest`, `SwitchSidesUuid`, `SwitchSidesBack`, `UrlLink`, "
                 "`VoiceCallIncoming`, `StartVoiceCall`, `VoiceCallResponse`, `CloseVoiceCall`, "
                 "`FileTransferLog`, `CmErr`, `ReadJobInitResult`, `FileBlockFromCM`, "
                 "`FileReadDone`, `FileReadError`, `FileDigestFromCM`, `AllFilesResult`, "
                 "`CheckHwcodec`, `VideoConnCount`, `WaylandScreencastRestoreToken`, "
                 "`HwCodecConfig`, `TrustedDeviceManagement`, `TrustedDeviceResponse`, "
                 "`SecurityConfigError`, `InstallOption`, `ControllingSessionCount`, `SocksWs`, "
                 "`HasNoActiveConns`, `Whiteboard`, `ControlPermissionsRemoteModify`")
        self.check([
            ('{"t":"ClickTime","c":-5}', None),
            ('{"t":"Config","c":["a",null]}', None),
            ('{"t":"RawMessage","c":[1,2]}', None),
            ('{"t":"RawMessage","c":[]}', None),
            ('{"t":"OnlineStatus","c":[7,true]}', None),
            ('{"t":"HasNoActiveConns","c":true}', None),
            ('{"t":"Options","c":{}}', None),
            ('{"t":"Options","c":{"a":"1","a":"2"}}', '{"t":"Options","c":{"a":"2"}}'),
            ('{"t":"Options","c":{"a":1}}', "!invalid type: integer `1`, expected a string"),
            ('{"t":"close"}', "!unknown variant `close`, expected one of " + names),
            ('{"x":[1,{"y":2}],"t":"Test","z":"q"}', '{"t":"Test"}'),
            ('{"t":"Close","t":"Close"}', "!duplicate field `t`"),
            ('{"c":1,"c":2,"t":"ClickTime"}', "!duplicate field `c`"),
            ('{"t":"ClickTime","c":1,"c":1}', "!duplicate field `c`"),
            ('{"c":5}', "!missing field `t`"),
            ('{}', "!missing field `t`"),
            ('[]', "!invalid length 0, expected adjacently tagged enum Data"),
            ('["Test",null,1]', "!invalid length 3"),
            ('[7,null]', "!invalid type: integer `7`, expected variant identifier"),
            ('[{"Test":null},null]', "!invalid type: map, expected variant identifier"),
            ('"Close"', '!invalid type: string "Close", expected adjacently tagged enum Data'),
            ('5', "!invalid type: integer `5`, expected adjacently tagged enum Data"),
            ('{"t":{"Close":null,"Test":null}}', "!invalid value: map, expected map with a single key"),
            ('{"t":{"Close":{}}}', "!invalid type: map, expected unit"),
            ('{"t":7}', "!invalid type: integer `7`, expected string or map"),
            ('{"t":"ClickTime","c":1.5}', "!invalid type: floating point `1.5`, expected i64"),
            ('{"t":"ClickTime","c":1e2}', "!invalid type: floating point `100.0`, expected i64"),
            ('{"t":"UserSid","c":-1}', "!invalid value: integer `-1`, expected u32"),
            ('{"t":"UserSid","c":4294967295}', None),
            ('{"t":"UserSid","c":4294967296}', "!invalid value: integer `4294967296`, expected u32"),
            ('{"t":"ControllingSessionCount","c":18446744073709551615}', None),
            ('{"t":"VideoConnCount","c":-1}', "!invalid value: integer `-1`, expected u64"),
            ('{"t":"Close"} x', "!parse error"),
            ('{"t":"Close"}{"t":"Close"}', "!parse error"),
            (' \t{ "t" : "Close" , "c" : null }\r ', '{"t":"Close"}'),
            ('{"t":"\\u0043lose"}', '{"t":"Close"}'),
            ('{"t":"ChatMessage","c":["hi"]}',
             "!invalid type: sequence, expected struct variant Data::ChatMessage"),
            ('{"t":"Theme","c":"a\\nb\\"c\\u0001\\/"}', '{"t":"Theme","c":"a\\nb\\"c\\u0001/"}'),
            ('{"t":"Theme","c":"\\ud83d\\ude00é"}', '{"t":"Theme","c":"😀é"}'),
            ('{"t":"Theme","c":"\\ud83d"}', "!parse error"),
            ('{"t":"Theme","c":null}', "!invalid type: null, expected a string"),
            ('{"t":"ConfirmedKey","c":[[1],[2,3]]}', None),
            ('{"t":"ConfirmedKey","c":[[256],[]]}', "!invalid value: integer `256`, expected u8"),
            ('{"t":"Config","c":["a"]}', "!invalid length 1, expected a tuple of size 2"),
            ('{"t":"FileTransferLog","c":["a","b","c"]}',
             "!invalid length 3, expected 2 elements in sequence"),
            ('{"t":"InstallOption","c":["k","v"]}', None),
        ])

    def test_nesting_limit(self):
        def nested(levels):
            return '{"t":"Test","x":' + "[" * (levels - 1) + "]" * (levels - 1) + "}"
        self.check([(nested(127), '{"t":"Test"}'), (nested(128), "!recursion limit exceeded"),
                    (nested(5000), "!recursion limit exceeded")])

    def test_invalid_utf8_is_refused(self):
        status, out, _ = run([DEV, "data"], b'{"t":"Theme","c":"\xc3\x28"}\n{"t":"Close"}\n')
        self.assertEqual(status, 0)
        lines = out.decode().split("\n")
        self.assertTrue(lines[0].startswith(UNREADABLE), lines[0])
        self.assertEqual(lines[1], '{"t":"Close"}')


class SyncConfig(Case):
    CONFIG = ('{"id":"123456789","enc_id":"00enc","password":"00pw","salt":"s",'
              '"key_pair":[[%s],[%s]],"key_confirmed":true,"keys_confirmed":{"rs:21116":true}}'
              % (",".join(["1"] * 64), ",".join(["2"] * 32)))
    CONFIG2 = ('{"rendezvous_server":"rs:21116","nat_type":1,"serial":3,"unlock_pin":"12",'
               '"trusted_devices":"old","trusted_devices_v2":"00grants",'
               '"socks":{"proxy":"http://h:8080","username":"u","password":"p"},'
               '"options":{"allow-websocket":"Y"}}')

    def test_round_trips_byte_for_byte(self):
        self.check([
            ('{"t":"SyncConfig","c":null}', None),
            ('{"t":"SyncConfig","c":[%s,%s]}' % (self.CONFIG, self.CONFIG2), None),
            ('{"c":[%s,%s],"t":"SyncConfig"}' % (self.CONFIG, self.CONFIG2),
             '{"t":"SyncConfig","c":[%s,%s]}' % (self.CONFIG, self.CONFIG2)),
            ('{"t":"SyncConfig"}', '{"t":"SyncConfig","c":null}'),
        ])

    def test_records_take_defaults_and_refuse_bad_values(self):
        empty = ('{"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],'
                 '"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,'
                 '"serial":0,"unlock_pin":"","socks":null,"options":{}}]}')
        s = '{"t":"SyncConfig","c":%s}'
        self.check([
            (s % "[{},{}]", empty),
            (s % '[{"id":""},{"trusted_devices":"","socks":null}]', empty),
            (s % "[]", "!invalid length 0, expected a tuple of size 2"),
            (s % "[{}]", "!invalid length 1, expected a tuple of size 2"),
            (s % "[{},{},{}]", "!invalid length 3"),
            (s % '[{"salt":"a","salt":"b"},{}]', "!duplicate field `salt`"),
            (s % '[{"other":1},{"other":[]}]', empty),
            (s % '[{},{"nat_type":1.5}]', "!invalid type: floating point `1.5`, expected i32"),
            (s % '[{},{"serial":4294967296}]', "!invalid value: integer `4294967296`, expected i32"),
            (s % '[{"key_pair":[[256],[]]},{}]', "!invalid value: integer `256`, expected u8"),
            (s % '[{"key_pair":"x"},{}]', "!invalid type"),
            (s % '[{},{"options":null}]', "!invalid type: null, expected a map"),
            (s % '[{},{"options":{"a":"1","a":"2"}}]', empty.replace('"options":{}', '"options":{"a":"2"}')),
            (s % '{}', "!invalid type: map, expected a tuple of size 2"),
            (s % '[1,{}]', "!invalid type: integer `1`, expected struct Config"),
        ])


class Sessions(Case):
    LOGIN = ('{"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,'
             '"peer_id":"p","name":"n","avatar":"","authorized":true,"port_forward":"",'
             '"keyboard":true,"clipboard":true,"audio":true,"file":true,'
             '"file_transfer_enabled":true,"restart":true,"recording":false,"block_input":false,'
             '"privacy_mode":false,"from_switch":false}')

    def login_without(self, *fields):
        obj = json.loads(self.LOGIN)
        for f in fields:
            del obj[f]
        return json.dumps(obj, separators=(",", ":"))

    def test_named_fields(self):
        reordered = json.dumps(dict(reversed(list(json.loads(self.LOGIN).items())),
                                    extra={"a": [1]}), separators=(",", ":"))
        self.check([
            ('{"t":"Login","c":%s}' % self.LOGIN, None),
            ('{"c":%s,"t":"Login"}' % reordered, '{"t":"Login","c":%s}' % self.LOGIN),
            ('{"t":"Login","c":%s}' % self.login_without("avatar", "restart"), "!missing field `avatar`"),
            ('{"t":"Login","c":{}}', "!missing field `id`"),
            ('{"t":"Login","c":%s}' % self.LOGIN.replace('"id":1', '"id":2147483648'),
             "!invalid value: integer `2147483648`, expected i32"),
            ('{"t":"Login","c":%s}' % self.LOGIN.replace('"id":1', '"id":1.0'),
             "!invalid type: floating point `1.0`, expected i32"),
            ('{"t":"Login","c":%s}' % self.LOGIN.replace('"id":1', '"id":-1'),
             '{"t":"Login","c":%s}' % self.LOGIN.replace('"id":1', '"id":-1')),
            ('{"t":"Login","c":[1]}', "!invalid type: sequence, expected struct variant Data::Login"),
            ('{"t":"ChatMessage","c":{"text":"hi","other":[1,2]}}', '{"t":"ChatMessage","c":{"text":"hi"}}'),
            ('{"t":"ChatMessage","c":{}}', "!missing field `text`"),
            ('{"t":"ChatMessage","c":{"Text":"hi"}}', "!missing field `text`"),
            ('{"t":"ChatMessage","c":{"text":"a","text":"b"}}', "!duplicate field `text`"),
            ('{"t":"ChatMessage","c":{"text":null}}', "!invalid type: null, expected a string"),
            ('{"t":"SwitchPermission","c":{"enabled":true}}', "!missing field `name`"),
            ('{"t":"SwitchPermission","c":{"name":"x"}}', "!missing field `enabled`"),
            ('{"t":"SwitchPermission","c":{"enabled":false,"name":"x"}}',
             '{"t":"SwitchPermission","c":{"name":"x","enabled":false}}'),
        ])


class Input(Case):
    def test_keyboard(self):
        k = '{"t":"Keyboard","c":%s}'
        want = k % '{"t":"KeyDown","c":"Shift"}'
        self.check([
            (want, None),
            (k % '{"c":"Shift","t":"KeyDown"}', want),
            (k % '{"t":"KeyDown","x":[1,{}],"c":"Shift"}', want),
            (k % '["KeyDown","Shift"]', want),
            ('{"c":{"t":"KeyDown","c":"Shift"},"t":"Keyboard"}', want),
            (k % '{"t":"KeyDown","c":{"Shift":null}}', want),
            (k % '{"t":"KeyDown"}', "!missing field `c`"),
            (k % '{"c":"Shift"}', "!missing field `t`"),
            (k % '{"t":"KeyUp","t":"KeyDown","c":"Shift"}', "!duplicate field `t`"),
            (k % '{"t":"keydown","c":"Shift"}',
             "!unknown variant `keydown`, expected one of `Sequence`, `KeyDown`, `KeyUp`, "
             "`KeyClick`, `GetKeyState`"),
            (k % '[1,"Shift"]', "!invalid type: integer `1`, expected variant identifier"),
            ('{"c":{"t":"KeyDown","c":[1,"Shift"]},"t":"Keyboard"}', "!invalid type"),
            (k % '{"t":"KeyDown","c":"F10"}', None),
            (k % '{"t":"KeyClick","c":{"Layout":"a"}}', None),
            (k % '{"t":"KeyClick","c":{"Layout":"\\""}}', None),
            (k % '{"t":"KeyClick","c":{"Layout":"é"}}', None),
            (k % '{"t":"KeyUp","c":{"Raw":65535}}', None),
            (k % '{"t":"KeyUp","c":"Layout"}', "!invalid type: unit variant, expected newtype variant"),
            (k % '{"t":"KeyUp","c":{"Layout":"ab"}}', '!invalid value: string "ab", expected a character'),
            (k % '{"t":"KeyUp","c":{"Layout":""}}', '!invalid value: string "", expected a character'),
            (k % '{"t":"KeyUp","c":{"Raw":65536}}', "!invalid value: integer `65536`, expected u16"),
            (k % '{"t":"KeyUp","c":{"Raw":-1}}', "!invalid value: integer `-1`, expected u16"),
            (k % '{"t":"KeyUp","c":{"Shift":1}}', "!invalid type: integer `1`, expected unit"),
            (k % '{"t":"KeyUp","c":{"Alt":null,"Tab":null}}',
             "!invalid value: map, expected map with a single key"),
            (k % '{"t":"KeyUp","c":"shift"}', "!unknown variant `shift`, expected one of `Alt`, `Backspace`"),
            (k % '{"t":"Sequence","c":"abc"}', None),
            (k % '{"t":"GetKeyState","c":"Alt"}', None),
            ('{"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}}', None),
            ('{"t":"KeyboardResponse","c":{"t":"GetKeyState","c":"true"}}',
             '!invalid type: string "true", expected a boolean'),
            ('{"t":"KeyboardResponse","c":{"t":"GetKeyState"}}', "!missing field `c`"),
        ])

    def test_key_names_in_order(self):
        names = ("Alt Backspace CapsLock Command Control Delete DownArrow End Escape F1 F10 F11 "
                 "F12 F2 F3 F4 F5 F6 F7 F8 F9 Home LeftArrow Meta Option PageDown PageUp Return "
                 "RightArrow Shift Space Super Tab UpArrow Windows Numpad0 Numpad1 Numpad2 "
                 "Numpad3 Numpad4 Numpad5 Numpad6 Numpad7 Numpad8 Numpad9 Cancel Clear Pause Kana "
                 "Hangul Junja Final Hanja Kanji Convert Select Print Execute Snapshot Insert Help "
                 "Sleep Separator VolumeUp VolumeDown Mute Scroll NumLock RWin Apps Multiply Add "
                 "Subtract Decimal Divide Equals NumpadEnter RightShift RightControl "
                 "RightAlt").split()
        self.assertEqual(len(names), 80)
        k = '{"t":"Keyboard","c":{"t":"KeyDown","c":%s}}'
        expected = "one of " + ", ".join("`%s`" % n for n in names + ["Layout", "Raw"])
        self.check([(k % ('"%s"' % n), None) for n in names] +
                   [(k % '"nokey"', "!unknown variant `nokey`, expected " + expected)])

    def test_mouse_and_control(self):
        m = '{"t":"Mouse","c":%s}'
        self.check([
            (m % '{"t":"Refresh"}', None),
            (m % '{"t":"Refresh","c":null}', m % '{"t":"Refresh"}'),
            (m % '{"t":{"Refresh":null}}', m % '{"t":"Refresh"}'),
            (m % '["Refresh",null]', m % '{"t":"Refresh"}'),
            (m % '["Refresh"]', "!invalid length 1, expected adjacently tagged enum DataMouse"),
            (m % '{"t":"Refresh","c":0}', "!invalid type: integer `0`, expected unit variant DataMouse::Refresh"),
            (m % '{"c":[1,2],"t":"MoveTo","x":{"y":[]}}', m % '{"t":"MoveTo","c":[1,2]}'),
            (m % '{"t":"MoveTo","c":[1]}',
             "!invalid length 1, expected tuple variant DataMouse::MoveTo with 2 elements"),
            (m % '{"t":"MoveTo","c":[1,2,3]}', "!invalid length 3, expected 2 elements in sequence"),
            (m % '{"t":"MoveTo","c":[1.0,2]}', "!invalid type: floating point `1.0`, expected i32"),
            (m % '{"t":"MoveTo","c":[2147483648,0]}', "!invalid value: integer `2147483648`, expected i32"),
            (m % '{"t":"MoveRelative","c":[-2147483648,2147483647]}', None),
            (m % '{"t":"MoveTo","c":5}', "!invalid type: integer `5`, expected tuple variant DataMouse::MoveTo"),
            (m % '{"t":"Down","c":"Left"}', None),
            (m % '{"t":"Down","c":{"Left":null}}', m % '{"t":"Down","c":"Left"}'),
            (m % '{"t":"Down","c":"left"}',
             "!unknown variant `left`, expected one of `Left`, `Middle`, `Right`, `Back`, `Forward`, "
             "`ScrollUp`, `ScrollDown`, `ScrollLeft`, `ScrollRight`"),
            (m % '{"t":"Down","c":{"Left":1}}', "!invalid type: integer `1`, expected unit"),
            (m % '{"t":"Click","c":"ScrollRight"}', None),
            (m % '{"t":"ScrollY","c":-3}', None),
            (m % '{"t":"MoveTo","t":"MoveTo","c":[1,2]}', "!duplicate field `t`"),
            (m % '{"c":[1,2],"c":[1,2],"t":"MoveTo"}', "!duplicate field `c`"),
            (m % '{"c":[1,2]}', "!missing field `t`"),
            (m % '5', "!invalid type: integer `5`, expected adjacently tagged enum DataMouse"),
        ])
        c = '{"t":"Control","c":%s}'
        res = '{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}'
        self.check([
            (c % res, None),
            (c % '{"t":"Resolution","c":{"maxy":1079,"miny":0,"maxx":1919,"minx":0,"scale":2}}', c % res),
            (c % '{"t":"Resolution","c":{"minx":0,"maxx":1,"miny":0}}', "!missing field `maxy`"),
            (c % '{"t":"Resolution","c":{"minx":0,"minx":0}}', "!duplicate field `minx`"),
            (c % '{"t":"Resolution","c":[0,1,0,1]}',
             "!invalid type: sequence, expected struct variant DataControl::Resolution"),
            (c % '{"t":"Size","c":{}}', "!unknown variant `Size`, expected `Resolution`"),
        ])


class PortableService(Case):
    def test_sub_enum(self):
        p = '{"t":"DataPortableService","c":%s}'
        self.check([
            (p % '{"t":"Ping"}', None),
            (p % '{"t":"Ping","c":null}', p % '{"t":"Ping"}'),
            (p % '["Ping",null]', p % '{"t":"Ping"}'),
            (p % '{"t":"Ping","c":1}', "!invalid type: integer `1`, expected unit variant DataPortableService::Ping"),
            (p % '{"t":"Ping","c":{}}', "!invalid type: map, expected unit variant"),
            (p % '{"t":"WillClose"}', None),
            (p % '{"t":"ConnCount"}', p % '{"t":"ConnCount","c":null}'),
            (p % '{"t":"ConnCount","c":3}', None),
            (p % '{"t":"ConnCount","c":-1}', "!invalid value: integer `-1`"),
            (p % '{"t":"AuthToken"}', "!missing field `c`"),
            (p % '{"t":"AuthResult","c":true}', None),
            (p % '{"t":"Key","c":[]}', None),
            (p % '{"t":"Key","c":[0,255]}', None),
            (p % '{"t":"Key","c":[256]}', "!invalid value: integer `256`, expected u8"),
            (p % '{"t":"Key","c":"ab"}', '!invalid type: string "ab", expected a sequence'),
            (p % '{"t":"Mouse","c":[[1,2],-3,"s",4,true,false]}', None),
            (p % '{"t":"Mouse","c":[[1],2,"s",3,true]}', "!invalid length 5, expected a tuple of size 6"),
            (p % '{"t":"Mouse","c":[[1],2,"s",3,true,false,1]}', "!invalid length 7"),
            (p % '{"t":"Mouse","c":["x",2,"s",3,true,false]}', "!invalid type"),
            (p % '{"t":"Pointer","c":[[1,2],-3]}', None),
            (p % '{"t":"CmShowElevation","c":false}', None),
        ])

    def test_privacy_mode_state_and_switch_sides(self):
        s = '{"t":"PrivacyModeState","c":%s}'
        u = '{"t":"SwitchSidesUuid","c":%s}'
        self.check([
            (s % '[7,{"t":"OffByPeer"},"s"]', None),
            (s % '[7,{"t":"OffByPeer","c":null},"s"]', s % '[7,{"t":"OffByPeer"},"s"]'),
            (s % '[1,{"t":{"OffUnknown":null}},"x"]', s % '[1,{"t":"OffUnknown"},"x"]'),
            (s % '[1,["OffSucceeded",null],"x"]', s % '[1,{"t":"OffSucceeded"},"x"]'),
            (s % '[7,{"t":"OffByPeer","c":{}},"s"]', "!invalid type: map, expected unit variant PrivacyModeState::OffByPeer"),
            (s % '[7,"OffUnknown","s"]', "!invalid type"),
            (s % '[7,{"t":"OffUnknown"}]', "!invalid length 2, expected a tuple of size 3"),
            (s % '[7,{"t":"offunknown"},"s"]', "!unknown variant"),
            (u % '["a","b","Check",null]', None),
            (u % '["a","b","Consume",true]', None),
            (u % '["a","b",{"Consume":null},false]', u % '["a","b","Consume",false]'),
            (u % '["a","b","Check"]',
             "!invalid length 3, expected tuple variant Data::SwitchSidesUuid with 4 elements"),
            (u % '["a","b","Check",null,1]', "!invalid length 5"),
            (u % '{}', "!invalid type: map, expected tuple variant Data::SwitchSidesUuid"),
            (u % '["a","b","check",null]', "!unknown variant `check`, expected `Check` or `Consume`"),
        ])

    def test_whiteboard_and_cursor(self):
        w = '{"t":"Whiteboard","c":%s}'
        cur = '["s",{"t":"Cursor","c":{"t":"Cursor","x":0.5,"y":10.0,"argb":255,"btns":-1,"text":"s"}}]'
        self.check([
            (w % cur, None),
            (w % '["s",{"t":"Cursor","c":{"x":0.5,"y":10,"argb":255,"btns":-1,"text":"s"}}]', w % cur),
            (w % '["s",{"t":"Cursor","c":{"t":"Other","x":0.5,"y":10,"argb":255,"btns":-1,"text":"s"}}]', w % cur),
            (w % '["s",{"t":"Cursor","c":[0.5,10,255,-1,"s"]}]', w % cur),
            (w % '["s",{"t":"Cursor","c":[1,2,3,4]}]', "!invalid length 4, expected struct Cursor with 5 elements"),
            (w % '["s",{"t":"Cursor","c":{"x":1,"y":2,"argb":3,"text":""}}]', "!missing field `btns`"),
            (w % '["s",{"t":"Cursor","c":{"x":1,"x":1}}]', "!duplicate field `x`"),
            (w % '["s",{"t":"Cursor","c":{"x":null,"y":2,"argb":3,"btns":4,"text":""}}]',
             "!invalid type: null, expected f32"),
            (w % '["s",{"t":"Cursor","c":{"x":1,"y":2,"argb":4294967296,"btns":4,"text":""}}]',
             "!invalid value: integer `4294967296`, expected u32"),
            (w % '["s",{"t":"Cursor"}]', "!missing field `c`"),
            (w % '["s",{"t":"Cursor","c":"x"}]', '!invalid type: string "x", expected struct Cursor'),
            (w % '["s",{"t":"Clear","c":null}]', w % '["s",{"t":"Clear"}]'),
            (w % '["s",{"c":null,"t":"Clear"}]', w % '["s",{"t":"Clear"}]'),
            (w % '["s",{"t":"Exit"}]', None),
            (w % '["s"]', "!invalid length 1, expected a tuple of size 2"),
            (w % '["s",{"t":"Exit"},1]', "!invalid length 3"),
        ])

    def test_float_forms(self):
        w = '{"t":"Whiteboard","c":["s",{"t":"Cursor","c":{"t":"Cursor","x":%s,"y":0.0,"argb":0,"btns":0,"text":""}}]}'
        table = [("0.1", "0.1"), ("1.0", "1.0"), ("20", "20.0"), ("1e12", "1000000000000.0"),
                 ("1e13", "1e13"), ("1e30", "1e30"), ("0.000001", "0.000001"),
                 ("0.0000001", "1e-7"), ("1.5e-7", "1.5e-7"), ("0.001", "0.001"),
                 ("12.34", "12.34"), ("-0.0", "-0.0"), ("0", "0.0"), ("16777217", "16777216.0"),
                 ("1e39", "null")]
        self.check([(w % i, w % o) for i, o in table] +
                   [(w % "null", "!invalid type: null, expected f32")])


class FileSystem(Case):
    def test_fs_requests(self):
        f = '{"t":"FS","c":%s}'
        names = ("`ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, "
                 "`CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, "
                 "`CheckDigest`, `SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, "
                 "`SendConfirmForRead`, `ReadAllFiles`")
        self.check([
            (f % '{"t":"CancelRead","c":{"id":7,"conn_id":2}}', None),
            (f % '{"t":"WriteBlock","c":{"id":7,"file_num":0,"data":[104,105],"compressed":false}}', None),
            (f % '{"t":"SendConfirm","c":[8,1]}', None),
            (f % '{"t":"SendConfirm","c":[]}', None),
            (f % '{"t":"SendConfirm","c":"ab"}', '!invalid type: string "ab", expected a sequence'),
            (f % '{"t":"NewWrite","c":{"path":"p","id":7,"file_num":0,"files":[["n",12]],'
                 '"overwrite_detection":true,"total_size":12,"conn_id":2}}', None),
            (f % '{"t":"NewWrite","c":{"path":"p","id":7,"file_num":0,"files":[],'
                 '"total_size":18446744073709551615,"conn_id":2}}', "!missing field `overwrite_detection`"),
            (f % '{"t":"NewWrite","c":{"path":"p","id":7,"file_num":0,"files":[["n"]],'
                 '"overwrite_detection":true,"total_size":1,"conn_id":2}}',
             "!invalid length 1, expected a tuple of size 2"),
            (f % '{"t":"NewWrite","c":{"path":"p","id":7,"file_num":0,"files":[["n",1,2]],'
                 '"overwrite_detection":true,"total_size":1,"conn_id":2}}', "!invalid length 3"),
            (f % '{"t":"NewWrite","c":{"path":"p","id":7,"file_num":0,"files":[],'
                 '"overwrite_detection":true,"total_size":1.0,"conn_id":2}}', "!invalid type: floating point"),
            (f % '{"t":"CancelWrite","c":{"id":1}}', None),
            (f % '{"t":"CancelWrite","c":{"id":1,"x":[[{"a":[]}]]}}', f % '{"t":"CancelWrite","c":{"id":1}}'),
            (f % '{"t":"CancelWrite"}', "!missing field `c`"),
            (f % '{"t":"CancelWrite","c":{}}', "!missing field `id`"),
            (f % '{"t":"CancelWrite","c":{"id":1,"id":2}}', "!duplicate field `id`"),
            (f % '{"t":"CancelWrite","c":[1]}', "!invalid type: sequence, expected struct variant FS::CancelWrite"),
            (f % '{"t":"ReadDir","c":{"dir":"d"}}', "!missing field `include_hidden`"),
            (f % '{"t":"ReadDir","c":[]}', "!invalid type: sequence, expected struct variant FS::ReadDir"),
            (f % '{"t":"WriteBlock","c":{"compressed":true,"data":"hi","file_num":0,"id":3}}',
             f % '{"t":"WriteBlock","c":{"id":3,"file_num":0,"data":[104,105],"compressed":true}}'),
            (f % '{"t":"WriteBlock","c":{"id":3,"file_num":0,"data":[256],"compressed":true}}',
             "!invalid value: integer `256`, expected u8"),
            (f % '{"t":"WriteBlock","c":{"id":3,"file_num":0,"data":5,"compressed":true}}',
             "!invalid type: integer `5`, expected byte array"),
            (f % '{"t":"WriteOffset","c":{"id":-1,"file_num":0,"offset_blk":4294967295}}', None),
            (f % '{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}}', "!invalid value"),
            (f % '{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}}', "!invalid value"),
            (f % '{"t":"RemoveFile","c":{"path":"p","id":2147483648,"file_num":0}}', "!invalid value"),
            (f % '{"t":{"Rename":null},"c":{"new_name":"n","path":"p","id":1}}',
             f % '{"t":"Rename","c":{"id":1,"path":"p","new_name":"n"}}'),
            (f % '{"t":{"Rename":null,"x":null},"c":{}}', "!invalid value: map, expected map with a single key"),
            (f % '["CancelRead",{"id":1,"conn_id":2}]', f % '{"t":"CancelRead","c":{"id":1,"conn_id":2}}'),
            (f % '["CancelRead"]', "!invalid length 1, expected adjacently tagged enum FS"),
            (f % '["CancelRead",{"id":1,"conn_id":2},3]', "!invalid length 3"),
            (f % '{"c":{"id":1,"conn_id":2},"t":"CancelRead","x":1}', f % '{"t":"CancelRead","c":{"id":1,"conn_id":2}}'),
            (f % '{"t":"CancelRead","c":{"id":1,"conn_id":2},"t":"CancelRead"}', "!duplicate field `t`"),
            (f % '{}', "!missing field `t`"),
            (f % '{"t":"cancelread","c":{}}', "!unknown variant `cancelread`, expected one of " + names),
            (f % '{"t":"ReadFile","c":{"path":"p","id":1,"file_num":0,"include_hidden":true,'
                 '"overwrite_detection":false}}', "!missing field `conn_id`"),
            (f % '{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,'
                 '"is_upload":true,"is_resume":false}}', None),
            (f % '{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":3,'
                 '"conn_id":4}}', None),
            (f % '{"t":"ReadAllFiles","c":{"path":"p","id":1,"include_hidden":false,"conn_id":4}}', None),
            (f % '{"t":"ReadEmptyDirs","c":{"dir":"","include_hidden":true}}', None),
            (f % '{"t":"RemoveDir","c":{"path":"p","id":1,"recursive":true}}', None),
            (f % '{"t":"CreateDir","c":{"path":"p","id":1}}', None),
            (f % '{"t":"WriteDone","c":{"id":1,"file_num":2}}', None),
            (f % '{"t":"WriteError","c":{"id":1,"file_num":2,"err":"e"}}', None),
            (f % '5', "!invalid type: integer `5`, expected adjacently tagged enum FS"),
        ])

    def test_file_transfer_replies(self):
        self.check([
            ('{"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,'
             '"result":{"Ok":[1,2]}}}', None),
            ('{"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":{"Err":"e"}}}', None),
            ('{"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":{"Ok":[]}}}', None),
            ('{"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":{"Ok":[256]}}}',
             "!invalid value: integer `256`, expected u8"),
            ('{"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":{"Ok":[],"Err":""}}}',
             "!invalid value: map, expected map with a single key"),
            ('{"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":"Ok"}}',
             "!invalid type: unit variant, expected newtype variant"),
            ('{"t":"AllFilesResult","c":{"id":1,"conn_id":3,"path":"p","result":{"ok":[]}}}',
             "!unknown variant `ok`, expected `Ok` or `Err`"),
            ('{"t":"ReadJobInitResult","c":{"file_num":2,"include_hidden":true,"conn_id":3}}', "!missing field `id`"),
            ('{"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3,"data":[1,2]}}',
             '{"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":false,"conn_id":3}}'),
            ('{"t":"FileReadDone","c":{"conn_id":3,"file_num":2,"id":1}}',
             '{"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}}'),
            ('{"t":"FileReadError","c":{"id":1,"file_num":2,"err":"x"}}', "!missing field `conn_id`"),
            ('{"t":"FileReadError","c":{"id":1,"id":1}}', "!duplicate field `id`"),
            ('{"t":"FileReadError","c":[1,2,"x",3]}',
             "!invalid type: sequence, expected struct variant Data::FileReadError"),
            ('{"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,'
             '"file_size":18446744073709551615,"is_resume":true,"conn_id":3,"other":{}}}',
             '{"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,'
             '"file_size":18446744073709551615,"is_resume":true,"conn_id":3}}'),
            ('{"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,'
             '"file_size":-1,"is_resume":true,"conn_id":3}}', "!invalid value: integer `-1`, expected u64"),
        ])


class TrustedDevicesAndProxies(Case):
    def test_trusted_device_messages(self):
        m = '{"t":"TrustedDeviceManagement","c":%s}'
        r = '{"t":"TrustedDeviceResponse","c":%s}'
        ident = "[" + ",".join(str(i) for i in range(32)) + "]"
        self.check([
            (m % '"List"', None),
            (m % '"Clear"', None),
            (m % '{"List":null}', m % '"List"'),
            (m % '{"List":{}}', "!invalid type: map, expected unit"),
            (m % '{"Remove":[]}', None),
            (m % ('{"Renew":[%s,%s]}' % (ident, ident)), None),
            (m % '{"Remove":[[1]]}', "!invalid length 1, expected an array of length 32"),
            (m % ('{"Remove":[%s]}' % ident.replace("[0,", "[0,0,")), "!invalid length 33"),
            (m % ('{"Remove":[%s]}' % ident.replace("[0,", "[256,")), "!invalid value: integer `256`, expected u8"),
            (m % '"Remove"', "!invalid type: unit variant, expected newtype variant"),
            (m % '"list"', "!unknown variant `list`, expected one of `List`, `Clear`, `Remove`, `Renew`"),
            (m % '{"List":null,"Clear":null}', "!invalid value: map, expected map with a single key"),
            (m % '5', "!invalid type: integer `5`, expected string or map"),
            (r % '{"Ok":"Done"}', None),
            (r % '{"Ok":{"Done":null}}', r % '{"Ok":"Done"}'),
            (r % '{"Ok":{"Devices":"[]"}}', None),
            (r % '{"Err":"no"}', None),
            (r % '"Ok"', "!invalid type: unit variant, expected newtype variant"),
            (r % '{"Ok":{"Devices":1}}', "!invalid type: integer `1`, expected a string"),
            (r % '{"Ok":"Devices"}', "!invalid type: unit variant, expected newtype variant"),
            (r % '{"Ok":"Gone"}', "!unknown variant `Gone`, expected `Done` or `Devices`"),
        ])

    def test_proxy_messages(self):
        self.check([
            ('{"t":"Socks","c":null}', None),
            ('{"t":"Socks","c":{"proxy":"h:1","username":"u","password":"p\\"\\\\"}}', None),
            ('{"t":"Socks","c":{"password":"p","proxy":"h"}}',
             '{"t":"Socks","c":{"proxy":"h","username":"","password":"p"}}'),
            ('{"t":"Socks","c":["h"]}', '{"t":"Socks","c":{"proxy":"h","username":"","password":""}}'),
            ('{"t":"Socks","c":["h","u","p","x"]}', "!invalid length 4, expected 3 elements in sequence"),
            ('{"t":"Socks","c":{"proxy":"h","x":[1]}}', '{"t":"Socks","c":{"proxy":"h","username":"","password":""}}'),
            ('{"t":"Socks","c":{"proxy":"h","proxy":"h"}}', "!duplicate field `proxy`"),
            ('{"t":"Socks","c":{"proxy":1}}', "!invalid type: integer `1`, expected a string"),
            ('{"t":"Socks","c":"h"}', '!invalid type: string "h", expected struct Socks5Server'),
            ('{"t":"SocksWs","c":null}', None),
            ('{"t":"SocksWs","c":[null,"Y"]}', None),
            ('{"t":"SocksWs","c":[{"proxy":"h","username":"","password":""},"N"]}', None),
            ('{"t":"SocksWs","c":[null]}', "!invalid length 1, expected a tuple of size 2"),
            ('{"t":"SocksWs","c":[null,"Y",1]}', "!invalid length 3"),
        ])


if __name__ == "__main__":
    main()
