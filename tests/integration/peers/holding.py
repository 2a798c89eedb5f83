"""A TLS peer that answers nothing, for calls that stay in flight: "hold" takes the handshake and
reads each request's head, "silent" accepts the connection and never answers the handshake.
One asyncio loop on a thread of its own, so a thousand held connections cost no thread each."""

import asyncio
import ssl
import threading


class HoldingPeer:
    def __init__(self, certificates, mode="hold"):
        if mode not in ("hold", "silent"):
            raise ValueError("mode must be hold or silent")
        self.mode = mode
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(certificates.cert, certificates.key)
        self._lock = threading.Lock()
        self._accepted = 0
        self._received = 0
        self._writers = []
        self._loop = asyncio.new_event_loop()
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        if not started.wait(30):
            raise RuntimeError("the holding peer did not start listening")

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        tls = self._context if self.mode == "hold" else None
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=tls, backlog=4096,
                                 ssl_handshake_timeout=600 if tls else None))
        self.port = self._server.sockets[0].getsockname()[1]
        started.set()
        self._loop.run_forever()

    async def _serve(self, reader, writer):
        self._writers.append(writer)
        with self._lock:
            self._accepted += 1
        if self.mode == "silent":
            return  # the connection stays open, its ClientHello unread
        try:
            while True:
                await reader.readuntil(b"\r\n\r\n")
                with self._lock:
                    self._received += 1
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError):
            pass

    def accepted(self):
        with self._lock:
            return self._accepted

    def received(self):
        with self._lock:
            return self._received

    def stop(self):
        def close():
            self._server.close()
            for w in self._writers:
                w.transport.abort()
            self._loop.stop()
        self._loop.call_soon_threadsafe(close)
        self._thread.join(10)
        self._loop.close()
