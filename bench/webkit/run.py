#!/usr/bin/env python3
"""The desktop client against a minimal WebKitGTK program, in one run.

    python3 bench/webkit/run.py [BUILD_DIR] [--runs N]

BUILD_DIR defaults to build/release. Without a display it starts itself again under a virtual
one, with a session bus of its own. Each program starts with an empty home; the probe module
(bench_module.cpp) says when the first page has loaded and runs bench_page.js on request.

  start-up   spawn to the first page's load event: `morva` against `webkit_minimal`
  idle PSS   10 s after the load (once start-up work has settled), of the UI process and of
             the web process(es)
  JSON call  one small JSON call and its answer: `webkit_client` (morva plus an echo command)
             through the bridge, against a bare fetch to the minimal program's custom scheme
  16 MiB     the same bytes up and back down, the same two ways
  16 MiB down a "cloud_api_bytes" GET /pq/advert that the client forwards to a loopback HTTPS
             server (bench_cloud --serve) and frames for the page, against the minimal program
             answering the same frame, prepared in memory, from its bare scheme
  websocket  frames into the page from one loopback TLS test server (tests/integration/peers/
             ws_server.py): 1 KiB text, 1 KiB binary and 64 KiB binary frames written at once
             by the server, timed to the last event, and a 1 KiB text round trip (send, echo,
             event): `webkit_client` through the link ("start_ws", "ws_send", its events)
             against the page's own WebSocket in the minimal program; the round trip also
             against `webkit_floor` (floor.cpp: the minimal program sending with a fetch to a
             custom scheme and receiving with evaluate_javascript, all on the main thread), the
             least a bridge between page and native websocket costs

With --profile N, each of the client, the floor and the minimal program runs N round trips alone
(no other case), and the CPU time and context switches of every thread of the program and of
WebKit's processes over them are printed a round trip, grouped by thread name: where the round
trip's time goes, side by side.

Runs are paired: each run starts the minimal program right after one client program and
right before the other (which side goes first alternates), and each figure is compared within
its pair, so a slow spell of a shared machine hits both sides of a ratio. The table gives the medians of both sides and the
min, median and max of the paired ratios; the verdict is on the median ratio.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
IDLE_SECONDS = 10.0
AIMS = {"startup": 1.10, "pss": 1.10, "json": 1.3, "echo": 1.2, "down": 1.1, "ws": 1.5, "floor": 1.2}


def pss_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid: int) -> dict:
    """{pid: executable name} of every process below `pid`."""
    parent_of, name_of = {}, {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0].decode()
        except OSError:
            continue
        parent_of[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        name_of[int(entry.name)] = os.path.basename(argv0)
    found, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        for child, ppid in parent_of.items():
            if ppid == parent and child not in found:
                found[child] = name_of[child]
                todo.append(child)
    return found


class CloudServer:
    """bench_cloud's loopback HTTPS server (16 MiB on GET /pq/advert), and a release settings
    override that routes the API host to it and trusts its CA."""

    def __init__(self, build: Path):
        self.dir = Path(tempfile.mkdtemp(prefix="morva-bench-cloud-"))
        subprocess.run([sys.executable, "-c", "import sys; from peers import tls; tls.make_certificates(sys.argv[1])",
                        str(self.dir)], cwd=SOURCE / "tests" / "integration", check=True)
        self.proc = subprocess.Popen([str(build / "bench" / "bench_cloud"), "--serve", str(self.dir)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.proc.stdout.readline())
        self.settings = self.dir / "settings.json"
        self.settings.write_text(json.dumps({"resolve": {"api.drov.example:443": f"127.0.0.1:{port}"},
                                             "extraCaFile": str(self.dir / "ca.pem")}))

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)


class Program:
    """One start of a program with an empty home, watched through the probe module."""

    def __init__(self, argv, build: Path, log: Path, extra_env: dict, settings=None):
        self.home = Path(tempfile.mkdtemp(prefix="morva-bench-"))
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        env = dict(os.environ, HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / "config"),
                   XDG_DATA_HOME=str(self.home / "data"), XDG_CACHE_HOME=str(self.home / "cache"),
                   XDG_RUNTIME_DIR=str(runtime), NO_AT_BRIDGE="1",
                   GTK_MODULES=str(build / "bench" / "libwebkit_bench_probe.so"),
                   MORVA_BENCH_SCRIPT=str(HERE / "bench_page.js"), **extra_env)
        if settings:
            env["MORVA_BENCH_SETTINGS"] = str(settings)
        self.log = log
        self.started = time.monotonic()
        with open(log, "w") as errors:
            self.proc = subprocess.Popen(argv, env=env, cwd=self.home, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=errors, text=True)
        self.loaded_after = self.expect("loaded")["at"] - self.started

    def expect(self, event: str) -> dict:
        for line in self.proc.stdout:
            if not line.startswith("{"):
                continue
            message = json.loads(line)
            message["at"] = time.monotonic()
            if message["event"] == "error":
                raise RuntimeError(f"the page bench failed: see {self.log}")
            if message["event"] == event:
                return message
        raise RuntimeError(f"the program ended before {event}")

    def memory(self) -> dict:
        """PSS in KiB: the UI process, the web process(es), and everything together."""
        below = descendants(self.proc.pid)
        web = sum(pss_kib(p) for p, name in below.items() if name.startswith("WebKitWebProcess"))
        total = pss_kib(self.proc.pid) + sum(pss_kib(p) for p in below)
        return {"ui": pss_kib(self.proc.pid), "web": web, "all": total}

    def run_page_bench(self) -> dict:
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        return self.expect("result")["value"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def measure(argv, build, page_bench: bool, extra_env: dict, settings=None) -> dict:
    program = Program(argv, build, build / "bench" / (Path(argv[0]).name + ".log"), extra_env, settings)
    try:
        time.sleep(IDLE_SECONDS)
        out = {"startup_ms": program.loaded_after * 1000, "pss": program.memory()}
        if page_bench:
            out["page"] = program.run_page_bench()
        return out
    finally:
        program.stop()
        # The client's own share of each cloud answer: from the call to the frame in hand.
        native = [float(line.split()[2]) for line in program.log.read_text().splitlines()
                  if line.startswith("[bench] native ")]
        if native and page_bench:
            out["native_ms"] = statistics.median(native[2:] or native)


def thread_usage(pid: int) -> dict:
    """{(process, thread): [CPU seconds, context switches]} of `pid` and every process below it.
    Threads of one name are added together; the UI process's main thread is "main"."""
    tick = os.sysconf("SC_CLK_TCK")
    usage = {}
    for proc, name in [(pid, "UI")] + [(p, n) for p, n in descendants(pid).items()]:
        try:
            tasks = list(Path(f"/proc/{proc}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                stat = (task / "stat").read_text()
                status = (task / "status").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            cpu = (int(fields[11]) + int(fields[12])) / tick
            switches = sum(int(line.split()[1]) for line in status.splitlines()
                           if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            thread = "main" if proc == pid and task.name == str(pid) else stat[stat.index("(") + 1:stat.rindex(")")]
            key = (name if proc == pid else name.replace("WebKit", "").replace("Process", ""), thread)
            usage.setdefault(key, [0.0, 0])
            usage[key][0] += cpu
            usage[key][1] += switches
    return usage


def profile(programs, build, ws_env, trips: int):
    """N round trips alone in each program, and what each thread spent on them."""
    print(f"\n{trips} round trips alone in each program: a round trip's CPU time (us) and context switches,"
          " by process and thread")
    for name in ("client", "floor", "minimal"):
        program = Program(programs[name][0], build, build / "bench" / f"{name}-profile.log",
                          dict(ws_env, MORVA_BENCH_TRIPS=str(trips)))
        try:
            time.sleep(2)
            before = thread_usage(program.proc.pid)
            trip_ms = program.run_page_bench()["ws_round_trip_ms"]
            after = thread_usage(program.proc.pid)
        finally:
            program.stop()
        rows = []
        for key, (cpu, switches) in after.items():
            was = before.get(key, [0.0, 0])
            rows.append((key, (cpu - was[0]) * 1e6 / trips, (switches - was[1]) / trips))
        total_cpu = sum(r[1] for r in rows)
        total_switches = sum(r[2] for r in rows)
        print(f"  {name}: {trip_ms:.3f} ms a round trip, {total_cpu:.0f} us CPU, {total_switches:.1f} switches")
        for (process, thread), cpu, switches in sorted(rows, key=lambda r: -r[1]):
            if cpu >= 5 or switches >= 0.3:
                print(f"    {process + ' / ' + thread:<40}{cpu:>8.0f} us{switches:>8.1f}")


def row(name, pairs, unit, aim=None):
    """One figure: pairs holds (measured, anchor) of each run; without an aim, for reference."""
    clients = [c for c, _ in pairs]
    minimals = [m for _, m in pairs]
    ratios = sorted(c / m if m else float("inf") for c, m in pairs)
    mid = statistics.median(ratios)
    verdict = "" if aim is None else f"  (aim {aim}x) " + ("ok" if mid <= aim else "OVER")
    print(f"{name:<26}{statistics.median(clients):>10.2f}{statistics.median(minimals):>10.2f} {unit:<4}"
          f"{ratios[0]:>7.2f}{mid:>7.2f}{ratios[-1]:>7.2f}x{verdict}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(SOURCE / "build" / "release"))
    parser.add_argument("--runs", type=int, default=5)
    # The cloud answer and the websocket cases both route the API host, each to its own server,
    # so a run measures one or the other.
    parser.add_argument("--ws", action="store_true", help="the websocket cases instead of the cloud answer")
    parser.add_argument("--profile", type=int, metavar="N", default=0,
                        help="with --ws: N round trips alone in each program, with each thread's CPU and switches")
    args = parser.parse_args()
    build = Path(args.build).resolve()

    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24",
                                       sys.executable, *sys.argv])

    bin_dir = build / "bin" if (build / "bin" / "morva").exists() else SOURCE / "build" / "bin"
    programs = {
        "morva": ([str(bin_dir / "morva")], False),
        "client": ([str(build / "bench" / "webkit_client")], True),
        "minimal": ([str(build / "bench" / "webkit_minimal"), str(SOURCE / "assets")], True),
        "floor": ([str(build / "bench" / "webkit_floor"), str(SOURCE / "assets")], True),
    }

    # One websocket test server for every run, steered by the pages themselves.
    ws_env, ws_server, tls_dir = {}, None, None
    if args.ws:
        tls_dir = tempfile.mkdtemp(prefix="morva-bench-ws-")
        ws_server = subprocess.Popen([sys.executable, "-m", "peers.ws_server", "--tls-dir", tls_dir],
                                     cwd=SOURCE / "tests" / "integration", stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ws = json.loads(ws_server.stdout.readline())
        ws_env = {"MORVA_BENCH_WS_PORT": str(ws["port"]), "MORVA_BENCH_WS_CA": ws["ca"]}
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])

    runs = []
    server = None if args.ws else CloudServer(build)
    try:
        if args.ws and args.profile:
            profile(programs, build, ws_env, args.profile)
            return
        for i in range(args.runs):
            print(f"[bench] run {i + 1} of {args.runs}", file=sys.stderr)
            # The minimal program runs between the two it is compared with, so each pair runs back
            # to back, and which side of a pair goes first alternates from run to run.
            order = ["client", "minimal", "morva"] if i % 2 == 0 else ["morva", "minimal", "client"]
            if args.ws:  # the floor beside the client too
                order.insert(order.index("client") + (1 if i % 2 == 0 else 0), "floor")
            runs.append({name: measure(programs[name][0], build, page_bench=programs[name][1], extra_env=ws_env,
                                       settings=server.settings if server and name == "client" else None)
                         for name in order})
    finally:
        if server:
            server.stop()
        if ws_server:
            ws_server.stdin.close()
            ws_server.wait(timeout=20)
            shutil.rmtree(tls_dir, ignore_errors=True)
    with open("/proc/loadavg") as f:
        load_after = " ".join(f.read().split()[:3])

    def pairs(client, pick, anchor="minimal"):
        return [(pick(r[client]), pick(r[anchor])) for r in runs]

    print(f"\n{str(args.runs) + ' paired runs':<26}{'client':>10}{'minimal':>10}{'':5}"
          f"{'min':>7}{'median':>7}{'max':>7} of the ratios")
    row("start-up to page load", pairs("morva", lambda r: r["startup_ms"]), "ms", AIMS["startup"])
    for part, label in (("ui", "UI process"), ("web", "web process"), ("all", "all processes")):
        row(f"idle PSS, {label}", pairs("morva", lambda r, p=part: r["pss"][p] / 1024), "MiB", AIMS["pss"])
    row("JSON call round trip", pairs("client", lambda r: r["page"]["json_ms"]), "ms", AIMS["json"])
    row("16 MiB echo", pairs("client", lambda r: r["page"]["echo_ms"]), "ms", AIMS["echo"])
    if not args.ws:
        row("16 MiB cloud answer", pairs("client", lambda r: r["page"]["down_ms"]), "ms", AIMS["down"])
        native = statistics.median(r["client"].get("native_ms", 0) for r in runs)
        print(f"{'  client, call to frame':<26}{native:>10.2f}{'':>10} ms")
    sync_reads = statistics.median(r["minimal"]["page"]["echo_sync_reads_ms"] for r in runs)
    print(f"{'  minimal, reads at once':<26}{'':>10}{sync_reads:>10.2f} ms")
    for key, label, unit in () if not args.ws else (("ws_text_1k_us", "ws 1 KiB text in", "us"),
                             ("ws_binary_1k_us", "ws 1 KiB binary in", "us"),
                             ("ws_binary_64k_us", "ws 64 KiB binary in", "us"),
                             ("ws_round_trip_ms", "ws 1 KiB round trip", "ms")):
        row(label, pairs("client", lambda r, k=key: r["page"][k]), unit, AIMS["ws"])
    if args.ws:
        trip = lambda r: r["page"]["ws_round_trip_ms"]
        print(f"{'':<26}{'client':>10}{'floor':>10}")
        row("ws round trip, floor", pairs("client", trip, "floor"), "ms", AIMS["floor"])
        print(f"{'':<26}{'floor':>10}{'minimal':>10}")
        row("floor against own WS", pairs("floor", trip), "ms")
    print(f"load average: {load_before} before, {load_after} after ({os.cpu_count()} cores)")
    with open(build / "bench" / "webkit_runs.json", "w") as out:
        json.dump(runs, out)


if __name__ == "__main__":
    main()
