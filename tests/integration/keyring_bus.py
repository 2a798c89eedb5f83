"""A private session bus with an unlocked gnome-keyring, for tests that need a real keyring."""

import os
import signal
import subprocess
import tempfile
import time

from headless import Home


class PrivateKeyring:
    """A session bus of its own with an unlocked gnome-keyring. The bus starts no services, so
    an unlock prompt fails at once: locking the collection keeps it locked."""

    def __init__(self, service, account):
        self.service, self.account = service, account
        self._tmp = tempfile.TemporaryDirectory(prefix="morva-bus-")
        d = self._tmp.name
        for sub in ("services", "home", "data", "runtime"):
            os.makedirs(os.path.join(d, sub), mode=0o700)
        conf = os.path.join(d, "bus.conf")
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>
<servicedir>%s/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
""" % (d, d))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(DBUS_SESSION_BUS_ADDRESS=self.address, HOME=os.path.join(d, "home"),
                        XDG_DATA_HOME=os.path.join(d, "data"), XDG_RUNTIME_DIR=os.path.join(d, "runtime"))
        self.daemon = None
        self.start()

    def start(self):
        """Starts the daemon (again): an empty password creates the "login" keyring, or unlocks
        the one an earlier daemon left, as the default."""
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=self.env)
        self.daemon.stdin.write(b"\n")
        self.daemon.stdin.close()
        for _ in range(100):
            if "collection/login" in self._send("ReadAlias", "string:default"):
                return
            time.sleep(0.1)
        self.close()
        raise AssertionError("the keyring daemon did not start")

    def kill(self):
        self.daemon.kill()
        self.daemon.wait(10)

    def stop(self):
        """The daemon stops answering (SIGSTOP): calls to it hang until cont()."""
        os.kill(self.daemon.pid, signal.SIGSTOP)

    def cont(self):
        os.kill(self.daemon.pid, signal.SIGCONT)

    def _send(self, method, *args):
        return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service." + method, *args],
                              env=self.env, capture_output=True, text=True).stdout

    def lock(self):
        self._send("Lock", "array:objpath:/org/freedesktop/secrets/collection/login")

    def tool(self, *args, secret=None):
        return subprocess.run(["secret-tool", *args], env=self.env, input=secret, capture_output=True, text=True)

    def plant(self, secret):
        self.tool("clear", "service", self.service, "account", self.account)
        r = self.tool("store", "--label=planted", "service", self.service, "account", self.account,
                      secret=secret)
        assert r.returncode == 0, r.stderr

    def items(self):
        """The item paths secret-tool sees for the key, locked ones included."""
        out = self.tool("search", "--all", "service", self.service, "account", self.account)
        return [l for l in (out.stdout + out.stderr).splitlines() if l.startswith("[/")]

    def lookup(self):
        r = self.tool("lookup", "service", self.service, "account", self.account)
        return r.stdout if r.returncode == 0 else None

    def close(self):
        if self.daemon.poll() is None:
            self.cont()
        for p in (self.daemon, self.bus):
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        self.bus.stdout.close()
        self._tmp.cleanup()


class BusHome(Home):
    def __init__(self, bus_env):
        super().__init__()
        self.bus_env = bus_env

    def env(self):
        env = super().env()
        env.update(self.bus_env)
        return env
