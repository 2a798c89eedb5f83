"""Drives morva-headless: one JSON object per line each way."""

import contextlib
import json
import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("MORVA_HEADLESS", "morva-headless")
SOURCE_DIR = os.environ.get("MORVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# How long an answer may take before a test gives up: generous, since the sanitizer build on a
# busy machine handles megabyte payloads slowly. Nothing waits this long when things go well.
TIMEOUT = 60


def eventually(check, timeout=10.0):
    """Whether `check()` comes true within the timeout: for what peers or the program do on their own threads."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Home:
    """A private home, data directory, runtime directory and downloads folder."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="morva-it-")
        self.root = self._tmp.name
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        self.downloads = os.path.join(self.root, "Downloads")
        for d in (self.config, self.runtime, self.downloads):
            os.makedirs(d, mode=0o700)
        self.data_dir = os.path.join(self.config, "inc.drov.morva")

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=self.root, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.runtime,
                   XDG_DOWNLOAD_DIR=self.downloads)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def cleanup(self):
        self._tmp.cleanup()


class Headless:
    def __init__(self, home, args=(), settings=None, preexec_fn=None):
        self.home = home
        cmd = [BINARY]
        if settings is not None:
            path = os.path.join(home.root, "settings.json")
            with open(path, "w") as f:
                json.dump(settings, f)
            cmd += ["--settings", path]
        cmd += list(args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=home.env(), text=True, bufsize=1,
                                     preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        self.backlog = []
        self.stderr = []
        self._next_id = 0
        self._reading = threading.Event()
        self._reading.set()
        threading.Thread(target=self._read, daemon=True).start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._reading.wait()
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    @contextlib.contextmanager
    def output_unread(self):
        """Reads nothing of standard output meanwhile: once the pipe is full, every thread of the
        program that writes a line waits."""
        self._reading.clear()
        try:
            yield
        finally:
            self._reading.set()

    def send(self, obj):
        self.proc.stdin.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
        self.proc.stdin.flush()

    def next_line(self, pred, timeout=TIMEOUT):
        """The first line (kept back ones first) for which pred holds; others are kept."""
        for i, line in enumerate(self.backlog):
            if pred(line):
                return self.backlog.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching line; seen: %r" % self.backlog[-10:])
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("morva-headless ended; stderr: %s" % "".join(self.stderr))
            if pred(line):
                return line
            self.backlog.append(line)

    def request(self, op, **fields):
        self._next_id += 1
        rid = "r%d" % self._next_id
        self.send(dict(op=op, id=rid, **fields))
        return self.next_line(lambda l: l.get("id") == rid and "notice" not in l)

    def invoke(self, cmd, args=None, **fields):
        if args is not None:
            fields["args"] = args
        return self.request("invoke", cmd=cmd, **fields)

    def notice(self, kind, timeout=TIMEOUT, **match):
        return self.next_line(
            lambda l: l.get("notice") == kind and all(l.get(k) == v for k, v in match.items()), timeout)

    def notices(self):
        """Every notice seen so far and not yet taken, in order."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.backlog.append(line)
        taken = [l for l in self.backlog if "notice" in l]
        self.backlog = [l for l in self.backlog if "notice" not in l]
        return taken

    def ready(self):
        self.notice("ready")
        return self

    def close(self, timeout=TIMEOUT):
        """End of input, then wait for the exit."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self.wait(timeout)

    def wait(self, timeout=TIMEOUT):
        """The exit code, once the process has ended and its standard error is read."""
        code = self.proc.wait(timeout)
        self._err_reader.join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except (BrokenPipeError, ValueError):
                pass


class HeadlessTest(unittest.TestCase):
    """Each test gets its own home; start() launches a scripted desktop in it."""

    def setUp(self):
        self.home = Home()
        self.running = []

    def tearDown(self):
        for h in self.running:
            h.kill()
        self.home.cleanup()

    def start(self, *args, settings=None, ready=True, preexec_fn=None):
        h = Headless(self.home, args, settings, preexec_fn)
        self.running.append(h)
        return h.ready() if ready else h
