"""A TLS peer that holds calls in flight: "hold" takes the handshake and reads each request, and
answers none until it is released, then each with its own body; "silent" accepts the
connection and never answers the handshake. One asyncio loop on a thread of its own, so a
thousand held connections cost no thread each."""

import asyncio
import ssl
import threading

# The longest a request is held before its connection is dropped unanswered: past any test's own
# limit, so a test that never releases cannot keep the peer's tasks waiting for ever.
HOLD_LIMIT = 600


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
        self._open = 0
        self._peak = 0
        self._writers = []
        self._released = None  # an asyncio.Event, made on the loop
        self._loop = asyncio.new_event_loop()
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        if not started.wait(30):
            raise RuntimeError("the holding peer did not start listening")

    def _run(self, started):
        asyncio.set_event_loop(self._loop)
        self._released = asyncio.Event()
        tls = self._context if self.mode == "hold" else None
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=tls, backlog=4096,
                                 ssl_handshake_timeout=HOLD_LIMIT if tls else None))
        self.port = self._server.sockets[0].getsockname()[1]
        started.set()
        self._loop.run_forever()

    async def _serve(self, reader, writer):
        self._writers.append(writer)
        with self._lock:
            self._accepted += 1
            self._open += 1
            self._peak = max(self._peak, self._open)
        if self.mode == "silent":
            return  # the connection stays open, its ClientHello unread
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                body = await reader.readexactly(self._length(head))
                with self._lock:
                    self._received += 1
                await asyncio.wait_for(self._released.wait(), HOLD_LIMIT)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError,
                asyncio.CancelledError, asyncio.TimeoutError):
            pass  # the connection or the peer ends, or the hold ran out
        finally:
            writer.close()
            with self._lock:
                self._open -= 1

    @staticmethod
    def _length(head):
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return int(value)
        return 0

    def accepted(self):
        with self._lock:
            return self._accepted

    def received(self):
        with self._lock:
            return self._received

    def peak(self):
        """The most connections open at once so far."""
        with self._lock:
            return self._peak

    def release(self):
        """Answers every request held, and each one after at once, with the request's own body.
        The most connections that were open at once while all were held."""
        with self._lock:
            peak = self._peak
        self._loop.call_soon_threadsafe(self._released.set)
        return peak

    def stop(self):
        async def close():
            self._server.close()
            for w in self._writers:
                if not w.transport.is_closing():  # one closed already has nothing left to abort
                    w.transport.abort()
            serving = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in serving:
                t.cancel()
            await asyncio.gather(*serving, return_exceptions=True)
        try:
            asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._loop.close()
