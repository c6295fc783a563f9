"""An independent WebRTC peer for the tests: python3-aiortc (Debian's) speaking the
WebRTC line commands of `vantorel-dev net` on standard input and output, so a test
drives it exactly like our own peer (webrtc_support.NetSession with AIORTC_PEER).

aiortc puts its candidates into its SDP and gathers none on 127.0.0.1 or ::1 (the
test adds 127.0.0.2 to lo); the endpoint carries no candidates, so they are printed
as "candidate JSON" lines, as ours are. aiortc matches remote candidates by "sdpMid"
and silently ignores "": they are given the mid of its own media section. A message
is capped at 65536 bytes, above our largest fragment (60001). Started and stopped
by the test like any other peer; nothing here listens."""
import asyncio
import base64
import hashlib
import json
import sys
import threading

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

FRAGMENT = 60000


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def encode_endpoint(kind, sdp):
    lines = [l for l in sdp.replace("\r\n", "\n").split("\n")
             if l and not l.startswith("a=candidate:") and not l.startswith("a=end-of-candidates")]
    body = {"ice_policy": "all", "sdp": "".join(l + "\r\n" for l in lines), "type": kind}
    return "webrtc://" + base64.b64encode(json.dumps(body, separators=(",", ":")).encode()).decode()


def decode_endpoint(text):
    return json.loads(base64.b64decode(text[len("webrtc://"):], validate=True))


def fingerprint(sdp):
    for line in sdp.splitlines():
        if line.startswith("a=fingerprint:"):
            return line[len("a=fingerprint:"):]
    return ""


def mid_of(sdp):
    for line in sdp.splitlines():
        if line.startswith("a=mid:"):
            return line[len("a=mid:"):]
    return "0"


class Peer:
    def __init__(self):
        self.pc = None
        self.channel = None
        self.opened = asyncio.Event()
        self.inbox = asyncio.Queue()
        self.closed_reason = None
        self.mid = "0"

    def watch(self, channel):
        self.channel = channel

        @channel.on("open")
        def _open():
            self.opened.set()

        @channel.on("message")
        def _message(m):
            self.inbox.put_nowait(bytes(m) if not isinstance(m, str) else m.encode())

        @channel.on("close")
        def _close():
            self.inbox.put_nowait(b"")

        if channel.readyState == "open":
            self.opened.set()

    async def connect(self, target):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @self.pc.on("connectionstatechange")
        def _state():
            if self.pc.connectionState in ("failed", "closed"):
                self.closed_reason = self.closed_reason or self.pc.connectionState
                self.inbox.put_nowait(b"")

        if target == "-":
            self.watch(self.pc.createDataChannel("bootstrap"))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            kind = "offer"
            key = fingerprint(self.pc.localDescription.sdp)
            self.mid = mid_of(self.pc.localDescription.sdp)
        else:
            offer = decode_endpoint(target)
            self.pc.on("datachannel", self.watch)
            await self.pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], offer["type"]))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            kind = "answer"
            key = fingerprint(offer["sdp"])
            self.mid = mid_of(offer["sdp"])
        sdp = self.pc.localDescription.sdp
        say("connected WebRtc local=0.0.0.0:0")
        say("endpoint " + encode_endpoint(kind, sdp))
        say("key " + key)
        say(f"settings checks={'default' if target == '-' else '74'} policy=all servers=0")
        for line in sdp.splitlines():
            if line.startswith("a=candidate:"):
                text = {"candidate": line[2:], "sdpMid": "", "sdpMLineIndex": 0, "usernameFragment": None}
                say("candidate " + json.dumps(text, separators=(",", ":")))
        say("end-of-candidates")

    async def answer(self, endpoint):
        d = decode_endpoint(endpoint)
        if d["type"] != "answer":
            return say("error: WebRTC remote description is not an answer")
        await self.pc.setRemoteDescription(RTCSessionDescription(d["sdp"], "answer"))
        say("answer applied")

    async def candidate(self, text):
        c = json.loads(text)["candidate"]
        attribute = c[len("candidate:"):] if c.startswith("candidate:") else c
        if " udp " in attribute.lower():  # aioice speaks UDP only
            cand = candidate_from_sdp(attribute)
            cand.sdpMid = self.mid
            cand.sdpMLineIndex = 0
            await self.pc.addIceCandidate(cand)
        say("candidate added")

    async def send(self, data):
        await asyncio.wait_for(self.opened.wait(), 30)
        offset = 0
        while True:
            part = data[offset:offset + FRAGMENT]
            offset += len(part)
            last = offset >= len(data)
            self.channel.send(bytes([0 if last else 1]) + part)
            if last:
                break
        say("sent")

    async def next_sha(self):
        whole = b""
        while True:
            m = await self.inbox.get()
            if not m:
                return say("end")
            whole += m[1:]
            if m[0] == 0:
                return say(f"frame {len(whole)} {hashlib.sha256(whole).hexdigest()}")

    def state(self):
        if self.closed_reason:
            return say(f"state Closed {self.closed_reason} disconnected=false")
        return say(f"state {'Connected' if self.opened.is_set() else 'Connecting'} disconnected=false")


async def main():
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line.rstrip("\n"))
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read, daemon=True).start()
    peer = Peer()
    while (line := await lines.get()) is not None:
        words = line.split(" ", 1)
        cmd, rest = words[0], (words[1] if len(words) > 1 else "")
        try:
            if cmd == "webrtc-connect":
                await peer.connect(rest.split()[0])
            elif cmd == "answer":
                await peer.answer(rest)
            elif cmd == "candidate":
                await peer.candidate(rest)
            elif cmd == "send-pattern":
                n, seed = (int(x) for x in rest.split())
                await peer.send(bytes((i + seed) % 251 for i in range(n)))
            elif cmd == "next-sha":
                await peer.next_sha()
            elif cmd == "state":
                peer.state()
            elif cmd == "drop":
                await peer.pc.close()
            else:
                say("error: unknown command " + cmd)
        except Exception as e:  # a test reads the answer; the peer stays up
            say(f"error: {e!r}")
    if peer.pc:
        await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
