"""A loopback websocket server over TLS for tests (RFC 6455 framing, server side).

It records each handshake request (path with query, headers in order), and per connection
every message the client sends (text, binary, ping, pong, close). The test sends text, binary,
ping and close frames, or many binary frames at once (flood), or nothing at all. The mode
decides what a new connection gets: "accept" (the upgrade), "refuse" (403, no upgrade), "hold"
(the TCP connection is taken and never answered, not even the TLS handshake) or "deaf" (the
upgrade, then nothing more is read). A connection's `hold_open` keeps its TCP connection open
after the closing handshake (no close reply, no TLS close) until the client drops it.

In Python:
    with WsServer(certificates) as ws:
        ... ws.port ... conn = ws.connection(1) ... conn.send_text("hi") ... conn.received ...

From another program (`python3 -m peers.ws_server --tls-dir DIR`): the first line on stdout is
{"port": port, "ca": path}; each JSON line on stdin is answered by one line:
{"op": "mode", "mode"} -> {"ok": true}; {"op": "handshakes"} -> {"handshakes": [...]};
{"op": "wait", "conn": n} -> {"ok": true} once the n-th connection (from 1) is upgraded;
{"op": "send", "conn", "kind": "text"|"binary"|"ping"|"close", "data" or "data_b64"} ->
{"ok": true}; {"op": "flood", "conn", "size", "count"} -> {"ok": true} once the frames are
written; {"op": "received", "conn"} -> {"received": [{"kind", "data_b64"}...]}. End of input
stops the server.

For benchmarks a client may steer its own connection with text messages: "bench:flood:KIND:SIZE:COUNT"
writes COUNT frames of SIZE bytes (KIND "text" or "binary") in one go; after "bench:echo" every
text message is sent back."""

import argparse
import base64
import hashlib
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
KINDS = {"text": 1, "binary": 2, "close": 8, "ping": 9, "pong": 10}
NAMES = {v: k for k, v in KINDS.items()}
TIMEOUT = 20


def frame(kind, payload):
    """One unmasked, final frame from the server."""
    head = bytes([0x80 | KINDS[kind]])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Connection:
    def __init__(self, server, sock):
        self._server = server
        self._sock = sock
        self._wake_r, self._wake_w = socket.socketpair()
        self._outbox = []
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self.received = []  # (kind, bytes)
        self.upgraded = False
        self.ended = False  # the client's side is gone
        self._sent_close = False
        self._reading = threading.Event()
        self._reading.set()
        self.hold_open = False
        self._echo = False
        self.client_writing = False  # "deaf": the client has sent something after the upgrade

    # --- the test's side

    def send(self, kind, payload=b""):
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        self.send_raw(frame(kind, payload), kind == "close")

    def send_text(self, text):
        self.send("text", text)

    def send_binary(self, data):
        self.send("binary", data)

    def ping(self, data=b""):
        self.send("ping", data)

    def close(self, code=1000):
        self.send("close", struct.pack("!H", code))

    def flood(self, size, count):
        """count binary frames of size bytes, written in one go; returns once written."""
        done = threading.Event()
        self.send_raw(frame("binary", os.urandom(size)) * count, False, done)
        done.wait(120)

    def send_raw(self, data, closing=False, done=None):
        with self._lock:
            self._outbox.append((data, closing, done))
        self._wake_w.send(b"x")

    def pause_reading(self):
        """Stops reading from the client, so its writes back up."""
        self._reading.clear()
        self._wake_w.send(b"x")

    def resume_reading(self):
        self._reading.set()
        self._wake_w.send(b"x")

    def wait(self, pred, timeout=TIMEOUT):
        """Waits until pred(received list) holds; returns the list."""
        with self._cond:
            if not self._cond.wait_for(lambda: pred(self.received), timeout):
                raise AssertionError("websocket peer: condition not met; received %r" % self.received[-5:])
            return list(self.received)

    def wait_writing(self, timeout=TIMEOUT):
        with self._cond:
            if not self._cond.wait_for(lambda: self.client_writing, timeout):
                raise AssertionError("websocket peer: the client sent nothing after the upgrade")

    def wait_ended(self, timeout=TIMEOUT):
        with self._cond:
            if not self._cond.wait_for(lambda: self.ended, timeout):
                raise AssertionError("websocket peer: the client did not hang up")

    # --- the connection's thread

    def run(self):
        mode = self._server.mode
        try:
            if mode == "hold":
                self._server.stopping.wait()
                return
            self._sock.do_handshake()
            if self._upgrade():
                if mode == "deaf":
                    # The client's first frame is on its way once its bytes wait here; left unread.
                    select.select([self._sock], [], [], TIMEOUT)
                    with self._cond:
                        self.client_writing = True
                        self._cond.notify_all()
                    self._server.stopping.wait()
                    return
                self._loop()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self._cond:
                self.ended = True
                self._cond.notify_all()
            try:
                self._sock.close()
            except OSError:
                pass

    def _upgrade(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self._sock.recv(4096)
            if not chunk:
                return False
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = head[0].split(" ")[1]
        headers = [[k.strip(), v.strip()] for k, v in (line.split(":", 1) for line in head[1:])]
        self._server.record({"path": target, "headers": headers})
        if self._server.mode == "refuse":
            self._sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        key = next(v for k, v in headers if k.lower() == "sec-websocket-key")
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        self._sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        with self._cond:
            self.upgraded = True
            self._cond.notify_all()
        self._server.upgraded()
        return True

    def _loop(self):
        buf = bytearray()
        message, message_kind = bytearray(), None
        while True:
            reading = self._reading.is_set()
            if not reading:
                ready, _, _ = select.select([self._wake_r], [], [])
            elif self._sock.pending() == 0:
                ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            else:
                ready = [self._sock]
            if self._wake_r in ready:
                self._wake_r.recv(4096)
            with self._lock:
                outbox, self._outbox = self._outbox, []
            for data, closing, done in outbox:
                if not (self._sent_close and closing):
                    try:
                        self._sock.sendall(data)
                    except OSError:
                        pass
                self._sent_close = self._sent_close or closing
                if done:
                    done.set()
            if self._sock not in ready:
                continue
            chunk = self._sock.recv(1 << 16)
            if not chunk:
                if self.hold_open:
                    self._until_dropped()
                return
            buf += chunk
            while True:
                parsed = self._parse(buf)
                if parsed is None:
                    break
                fin, opcode, payload = parsed
                if opcode in (1, 2):
                    message_kind, message = opcode, bytearray(payload)
                elif opcode == 0:
                    message += payload
                else:
                    self._got(NAMES.get(opcode, str(opcode)), bytes(payload))
                    if opcode == 8 and not self.hold_open:
                        if not self._sent_close:
                            self._sock.sendall(frame("close", bytes(payload[:2])))
                            self._sent_close = True
                        return
                    continue
                if fin:
                    if message_kind == 1:
                        self._bench(bytes(message))
                    self._got(NAMES[message_kind], bytes(message))

    def _bench(self, text):
        if self._echo:
            self._sock.sendall(frame("text", text))
        elif text == b"bench:echo":
            self._echo = True
        elif text.startswith(b"bench:flood:"):
            kind, size, count = text.decode().split(":")[2:]
            payload = b"x" * int(size) if kind == "text" else os.urandom(int(size))
            self._sock.sendall(frame(kind, payload) * int(count))

    def _until_dropped(self):
        """After the client's TLS close, reads the bare socket until the client drops it."""
        while not self._server.stopping.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.05)
            if ready and not socket.socket.recv(self._sock, 1 << 16):
                return

    @staticmethod
    def _parse(buf):
        if len(buf) < 2:
            return None
        fin, opcode = buf[0] & 0x80, buf[0] & 0x0F
        masked, n = buf[1] & 0x80, buf[1] & 0x7F
        at = 2
        if n == 126:
            if len(buf) < 4:
                return None
            n, at = struct.unpack("!H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n, at = struct.unpack("!Q", buf[2:10])[0], 10
        if not masked:
            raise ValueError("unmasked client frame")
        if len(buf) < at + 4 + n:
            return None
        mask = buf[at:at + 4]
        data = bytes(buf[at + 4:at + 4 + n])
        payload = _unmask(data, mask)
        del buf[:at + 4 + n]
        return fin, opcode, payload

    def _got(self, kind, payload):
        with self._cond:
            self.received.append((kind, payload))
            self._cond.notify_all()


def _unmask(data, mask):
    # One big-integer XOR: a byte at a time costs a small frame about 0.3 ms.
    key = int.from_bytes((bytes(mask) * (len(data) // 4 + 1))[:len(data)], "big")
    return (int.from_bytes(data, "big") ^ key).to_bytes(len(data), "big")


class WsServer:
    def __init__(self, certificates):
        self.mode = "accept"
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._handshakes = []
        self._connections = []  # upgraded ones, in order
        self._all = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificates.cert, certificates.key)
        listener = socket.create_server(("127.0.0.1", 0))
        self._listener = context.wrap_socket(listener, server_side=True, do_handshake_on_connect=False)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            for c in self._all:
                try:
                    c._sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            conn = Connection(self, sock)
            with self._lock:
                self._all.append(conn)
            threading.Thread(target=conn.run, daemon=True).start()

    def record(self, handshake):
        with self._cond:
            self._handshakes.append(handshake)
            self._cond.notify_all()

    def upgraded(self):
        with self._cond:
            self._connections = [c for c in self._all if c.upgraded]
            self._cond.notify_all()

    def handshakes(self):
        with self._lock:
            return list(self._handshakes)

    def wait_handshakes(self, n, timeout=TIMEOUT):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._handshakes) >= n, timeout):
                raise AssertionError("websocket peer: %d handshakes, not %d" % (len(self._handshakes), n))
            return list(self._handshakes)

    def connection(self, n, timeout=TIMEOUT):
        """The n-th upgraded connection (from 1), once there is one."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._connections) >= n, timeout):
                raise AssertionError("websocket peer: no connection %d" % n)
            return self._connections[n - 1]

    def connections(self):
        with self._lock:
            return list(self._all)

    def wait_accepted(self, n, timeout=TIMEOUT):
        """Waits until the client has made n TCP connections, whatever became of them."""
        deadline = time.monotonic() + timeout
        while len(self.connections()) < n:
            if time.monotonic() > deadline:
                raise AssertionError("websocket peer: %d connections, not %d" % (len(self.connections()), n))
            self.stopping.wait(0.01)

    def wait_all_ended(self, timeout=TIMEOUT):
        """Waits until the client has hung up every connection it made (not for "hold" ones,
        which read nothing); raises with the count still open."""
        deadline = time.monotonic() + timeout
        while True:
            still = [c for c in self.connections() if not c.ended]
            if not still:
                return
            if time.monotonic() > deadline:
                raise AssertionError("websocket peer: %d of %d connections still open"
                                     % (len(still), len(self.connections())))
            self.stopping.wait(0.01)


def _serve_lines(server, certificates):
    print(json.dumps({"port": server.port, "ca": certificates.ca}), flush=True)
    for line in sys.stdin:
        try:
            command = json.loads(line)
            op = command["op"]
            if op == "mode":
                server.mode = command["mode"]
                answer = {"ok": True}
            elif op == "handshakes":
                answer = {"handshakes": server.handshakes()}
            elif op == "wait":
                server.connection(command["conn"])
                answer = {"ok": True}
            elif op == "send":
                data = base64.b64decode(command["data_b64"]) if "data_b64" in command else command.get("data", "")
                server.connection(command["conn"]).send(command["kind"], data)
                answer = {"ok": True}
            elif op == "flood":
                server.connection(command["conn"]).flood(command["size"], command["count"])
                answer = {"ok": True}
            elif op == "received":
                received = server.connection(command["conn"]).received
                answer = {"received": [{"kind": k, "data_b64": base64.b64encode(d).decode()} for k, d in received]}
            else:
                answer = {"error": "unknown op"}
        except (ValueError, KeyError, TypeError, AssertionError) as e:
            answer = {"error": str(e)}
        print(json.dumps(answer), flush=True)


def main():
    from . import tls
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir", required=True, help="make a test CA and server certificate here")
    args = parser.parse_args()
    certificates = tls.make_certificates(args.tls_dir)
    with WsServer(certificates) as server:
        _serve_lines(server, certificates)


if __name__ == "__main__":
    main()
