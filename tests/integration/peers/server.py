"""A loopback HTTP and HTTPS server for tests.

It serves files from a folder, answers chosen paths with a chosen status, headers, body and
delay, and logs every request it receives (method, path, headers in order, body).

In Python:
    with Server(folder, certificates) as server:
        server.route("/x", status=302, headers=[("Location", "/y")])
        ... server.https_port ... server.requests() ...

From another program (`python3 -m peers.server [--folder DIR] [--tls-dir DIR]`): the first line
on stdout is {"http": port, "https": port or null, "ca": path or null}; then each JSON line on
stdin is answered by one line: {"op": "route", "path", "status", "headers": [[n, v]...],
"body" or "body_b64", "delay_ms", "chunked", "truncate", "fail", "fail_times"} -> {"ok": true};
{"op": "requests"} -> {"requests": [...]}; {"op": "clear"} -> {"ok": true}. End of input stops
the server. Every route field but "path" may be left out.

A route may fail instead of answering, after reading (and logging) the request: "fail" is
"reset" (the connection is reset: SO_LINGER 0, then close, so the peer gets an RST), "close"
(closed without a byte of answer), "partial" (one byte of the status line, then closed) or
"kept" (closed without a byte of answer when the request came on a connection that has had an
answer already, as at a keep-alive limit of one request; answered on a new connection).
"fail_times" N fails only the first N requests to the path, then answers normally; absent or
null, every request fails."""

import argparse
import base64
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
from dataclasses import dataclass, field


@dataclass
class Answer:
    status: int = 200
    headers: list = field(default_factory=list)
    body: bytes = b""
    delay: float = 0.0  # seconds before the status line
    chunked: bool = False  # chunked transfer coding instead of Content-Length
    truncate: bool = False  # announce more than the body, send the body, hang up
    fail: str = None  # "reset", "close", "partial" or "kept": no whole answer
    fail_times: int = None  # only the first this many requests fail; None: all of them


class _State:
    def __init__(self, folder):
        self.folder = folder
        self.routes = {}
        self.log = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set per server class

    def log_message(self, format, *args):  # noqa: A002 - quiet: the log is the record
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        with self.state.lock:
            self.state.log.append({"scheme": scheme, "method": self.command, "path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()],
                                   "body_b64": base64.b64encode(body).decode("ascii")})
            answer = self.state.routes.get(self.path.split("?", 1)[0])
            fail = answer.fail if answer is not None and answer.fail_times != 0 else None
            if fail == "kept" and not getattr(self, "answered", False):
                fail = None
            if fail and answer.fail_times is not None:
                answer.fail_times -= 1
        if fail:
            self._fail(fail)
            return
        if answer is None:
            answer = self._file()
        if answer.delay and self.state.stopping.wait(answer.delay):
            return
        self.send_response(answer.status)
        for name, value in answer.headers:
            self.send_header(name, value)
        if answer.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                step = 1000
                for i in range(0, len(answer.body), step):
                    piece = answer.body[i:i + step]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(answer.body) + (1000 if answer.truncate else 0)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(answer.body)
            self.close_connection = self.close_connection or answer.truncate
        self.answered = True

    def _fail(self, how):
        self.close_connection = True
        if how == "partial":
            self.wfile.write(b"H")
            self.wfile.flush()
        elif how == "reset":
            # With a zero linger time, close sends RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # No shutdown(SHUT_WR) first (it would send FIN): the server just closes it.
        self.server.abrupt.add(self.connection)

    def _file(self):
        folder = self.state.folder
        if folder is None:
            return Answer(404, body=b"not found")
        relative = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(folder, relative))
        root = os.path.realpath(folder)
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return Answer(404, body=b"not found")
        with open(path, "rb") as f:
            return Answer(200, [("Content-Type", "application/octet-stream")], f.read())

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _handle


class _HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.abrupt = set()  # connections a failing route ends without a word

    def shutdown_request(self, request):
        if request in self.abrupt:
            self.abrupt.discard(request)
            self.close_request(request)
            return
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # Clients that hang up early or refuse the certificate are what some tests are about.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class Server:
    def __init__(self, folder=None, certificates=None):
        self._state = _State(folder)
        handler = type("Handler", (_Handler,), {"state": self._state})
        self._servers = [_HttpServer(("127.0.0.1", 0), handler)]
        self.http_port = self._servers[0].server_address[1]
        self.https_port = None
        if certificates is not None:
            tls = _HttpServer(("127.0.0.1", 0), handler)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificates.cert, certificates.key)
            # Handshake in the request thread, so a silent client cannot stall the accept loop.
            tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
            self._servers.append(tls)
            self.https_port = tls.server_address[1]
        self._threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in self._servers]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._state.stopping.set()
        for s in self._servers:
            s.shutdown()
            s.server_close()

    def route(self, path, status=200, headers=(), body=b"", delay=0.0, chunked=False, truncate=False, fail=None,
              fail_times=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        if fail not in (None, "reset", "close", "partial", "kept"):
            raise ValueError("fail must be reset, close, partial or kept")
        with self._state.lock:
            self._state.routes[path] = Answer(status, [tuple(h) for h in headers], body, delay, chunked, truncate,
                                              fail, fail_times)

    def unroute(self, path):
        """path is served from the folder again."""
        with self._state.lock:
            self._state.routes.pop(path, None)

    def requests(self):
        with self._state.lock:
            return list(self._state.log)

    def clear(self):
        with self._state.lock:
            self._state.log.clear()


def _serve_lines(server, certificates):
    print(json.dumps({"http": server.http_port, "https": server.https_port,
                      "ca": certificates.ca if certificates else None}), flush=True)
    for line in sys.stdin:
        try:
            command = json.loads(line)
            op = command["op"]
            if op == "route":
                body = base64.b64decode(command["body_b64"]) if "body_b64" in command else command.get("body", "")
                server.route(command["path"], command.get("status", 200), command.get("headers", []), body,
                             command.get("delay_ms", 0) / 1000, command.get("chunked", False),
                             command.get("truncate", False), command.get("fail"), command.get("fail_times"))
                answer = {"ok": True}
            elif op == "requests":
                answer = {"requests": server.requests()}
            elif op == "clear":
                server.clear()
                answer = {"ok": True}
            else:
                answer = {"error": "unknown op"}
        except (ValueError, KeyError, TypeError) as e:
            answer = {"error": str(e)}
        print(json.dumps(answer), flush=True)


def main():
    from . import tls
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder")
    parser.add_argument("--tls-dir", help="make a test CA and server certificate here and serve HTTPS")
    args = parser.parse_args()
    certificates = tls.make_certificates(args.tls_dir) if args.tls_dir else None
    with Server(args.folder, certificates) as server:
        _serve_lines(server, certificates)


if __name__ == "__main__":
    main()
