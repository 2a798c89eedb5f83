"""A private session bus with an unlocked gnome-keyring, for tests that need a real keyring."""

import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from headless import Home


PROMPTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keyring_prompter.py")


class PrivateKeyring:
    """A session bus of its own with an unlocked gnome-keyring. The bus starts no services, so
    an unlock prompt fails at once: locking the collection keeps it locked.

    With `prompts` (see keyring_prompter.py), the keyring starts with no collection at all, as
    one never used does, and its prompts go to a stand-in prompter that answers them so."""

    def __init__(self, service, account, prompts=None):
        self.service, self.account = service, account
        self.prompts, self.prompter = prompts, None
        self._monitors = []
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
        the one an earlier daemon left, as the default. With prompts, the daemon starts with no
        collection and asks the stand-in prompter."""
        if self.prompts is None:
            self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                            "--components=secrets"], stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
            self.daemon.stdin.write(b"\n")
            self.daemon.stdin.close()
            default = "collection/login"
        else:
            self.prompter = subprocess.Popen(["/usr/bin/python3", PROMPTER, *self.prompts], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, env=self.env, text=True)
            name = self.prompter.stdout.readline().strip()
            self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets"],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=dict(self.env, GNOME_KEYRING_TEST_PROMPTER=name))
            default = 'object path "/"'
        for _ in range(100):
            if default in self._send("ReadAlias", "string:default"):
                return
            time.sleep(0.1)
        self.close()
        raise AssertionError("the keyring daemon did not start")

    def watch_calls(self):
        """Records the method calls made to the keyring from now on; the function returned
        gives their headers so far."""
        log = tempfile.NamedTemporaryFile(mode="w+", prefix="morva-calls-")
        # Proxies call the name's owner by its unique name, other calls go to the name itself.
        owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                                "string:org.freedesktop.secrets"], env=self.env, capture_output=True, text=True)
        unique = re.search(r'string "([^"]+)"', owner.stdout).group(1)
        names = ("org.freedesktop.secrets", unique)
        monitor = subprocess.Popen(["dbus-monitor", "--address", self.address,
                                    *("type='method_call',destination='%s'" % n for n in names)],
                                   stdout=log, stderr=subprocess.STDOUT)
        text = lambda: Path(log.name).read_text()
        for _ in range(100):
            if "NameAcquired" in text():
                break
            time.sleep(0.05)
        self._monitors.append((monitor, log))
        return lambda: [l for l in text().splitlines()
                        if l.startswith("method call") and any("destination=%s " % n in l + " " for n in names)]

    def default_collection(self):
        """The path the "default" alias names ("/" for none)."""
        return re.search(r'object path "([^"]*)"', self._send("ReadAlias", "string:default")).group(1)

    def prompts_answered(self):
        """Ends the prompter: whether every prompt it expected came."""
        out, _ = self.prompter.communicate(timeout=10)
        return out.strip() == "answered"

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
        for monitor, log in self._monitors:
            monitor.terminate()
            monitor.wait(10)
            log.close()
        if self.daemon.poll() is None:
            self.cont()
        for p in (self.daemon, self.prompter, self.bus):
            if p is not None and p.poll() is None:
                p.terminate()
                p.wait(10)
        if self.prompter is not None:
            for f in (self.prompter.stdin, self.prompter.stdout):
                if not f.closed:
                    f.close()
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
