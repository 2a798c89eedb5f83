// The body of an async function run in the loaded page: a JSON call, a 16 MiB raw echo and a
// 16 MiB cloud answer, through the desktop client's bridge when there is one, else through the
// bare scheme of the minimal program. Times are in milliseconds. With `wsPort` (set by the probe
// module) the websocket cases run too: the desktop's link against the page's own WebSocket to the
// same test server.
const bridge = window.__MORVA__;
const post = (path, type, body) =>
  fetch("bare://localhost/" + path, { method: "POST", headers: { "Content-Type": type }, body });
const json = bridge
  ? (value) => bridge.invoke("bench_echo", value)
  : (value) => post("echo", "application/json", JSON.stringify(value)).then((r) => r.json());
const raw = (path) => bridge
  ? (bytes) => bridge.invoke("bench_echo", bytes)
  : (bytes) => post(path, "application/octet-stream", bytes).then((r) => r.arrayBuffer());

async function median(runs, warmup, once) {
  for (let i = 0; i < warmup; i++) await once(i);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await once(i);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

// Calls far below the timer's resolution are timed together.
async function mean(runs, warmup, once) {
  for (let i = 0; i < warmup; i++) await once(i);
  const start = performance.now();
  for (let i = 0; i < runs; i++) await once(i);
  return (performance.now() - start) / runs;
}

const small = { cmd: "message", id: 7, text: "hello there", tags: ["a", "b"] };
const out = {};
// With `benchTrips` (run.py --profile) only the websocket round trip runs, that many times.
if (!benchTrips) {
  out.json_ms = await mean(2000, 200, async () => {
    const back = await json(small);
    if (back.id !== 7) throw new Error("the JSON echo changed the value");
  });

  const bytes = new Uint8Array(16 << 20);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i >> 12;
  const check = (buffer) => {
    const back = new Uint8Array(buffer);
    if (back.length !== bytes.length || back[4096 * 100] !== bytes[4096 * 100]) throw new Error("the echo changed the bytes");
  };
  out.echo_ms = await median(9, 2, async () => check(await raw("echo")(bytes)));
  if (!bridge) out.echo_sync_reads_ms = await median(9, 2, async () => check(await raw("sync")(bytes)));
  // The bridge forwards GET /pq/advert to run.py's loopback server, which answers 16 MiB; the
  // minimal program answers the same frame from memory. Both send the same request shape.
  const advert = { "morva-request": JSON.stringify({ method: "GET", path: "/pq/advert" }) };
  if (bridge && typeof wsPort !== "number") await bridge.invoke("set_mode", { mode: "cloud", config: { api_url: "https://api.drov.example" } });
  const down = bridge
    ? () => bridge.invoke("cloud_api_bytes", new Uint8Array(0), { headers: advert })
    : () => fetch("bare://localhost/down", { method: "POST", headers: { ...advert, "Content-Type": "application/octet-stream" },
                                             body: new Uint8Array(0) }).then((r) => r.arrayBuffer());
  const checkFrame = (buffer) => {
    const frame = new Uint8Array(buffer);
    const at = 4 + frame[3];
    const expected = (i) => Math.imul(i, 2654435761 | 0) >>> 24;
    if (frame.length !== at + (16 << 20) || frame[at + 12345] !== expected(12345) || frame[frame.length - 1] !== expected((16 << 20) - 1))
      throw new Error("the cloud answer is not the server's bytes");
  };
  if (typeof wsPort !== "number") out.down_ms = await median(9, 2, async () => checkFrame(await down()));
}

// Frames in through the link's events, through the floor program's scheme and scripts, or
// through the page's own WebSocket.
const floor = window.__BENCH_FLOOR__ === true;
async function openWs() {
  const on = { text: null, binary: null };
  if (floor) {
    window.__floorDeliver = (binary, data) => (binary ? on.binary : on.text)?.(data);
    const opened = await fetch("floor://localhost/open", { method: "POST", body: "" });
    if (!opened.ok) throw new Error("the floor program could not connect");
    const send = (text) => {
      fetch("floor://localhost/send", { method: "POST", headers: { "Content-Type": "text/plain" }, body: text })
        .catch(() => {});
    };
    send("bench:hello");
    return { on, send };
  }
  if (bridge) {
    bridge.listen("morva://ws", (p) => on.text && on.text(p));
    bridge.listen("morva://ws-bin", (p) => on.binary && on.binary(p));
    const connected = new Promise((resolve) => {
      const stop = bridge.listen("morva://ws-status", (p) => p.status === "connected" && (stop(), resolve()));
    });
    await bridge.invoke("start_ws", { sid: "bench", auth: "bench:hello" });
    await connected;
    return { on, send: (text) => { bridge.invoke("ws_send", { text }).catch(() => {}); } };
  }
  const ws = new WebSocket("wss://127.0.0.1:" + wsPort + "/ws?pq_sid=bench");
  ws.binaryType = "arraybuffer";
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  ws.onmessage = (e) => (typeof e.data === "string" ? on.text : on.binary)?.(e.data);
  ws.send("bench:hello");
  return { on, send: (text) => ws.send(text) };
}

// Microseconds a frame: the server writes `count` frames at once, timed to the last one in.
const flood = (ws, kind, size, count) => new Promise((resolve) => {
  let n = 0;
  const start = performance.now();
  ws.on[kind] = () => {
    if (++n < count) return;
    ws.on[kind] = null;
    resolve(((performance.now() - start) * 1000) / count);
  };
  ws.send(`bench:flood:${kind}:${size}:${count}`);
});

if (typeof wsPort === "number") {
  const ws = await openWs();
  // The floor program is the anchor of the round trip only.
  if (!floor && !benchTrips) {
    await flood(ws, "binary", 1024, 2000);  // warm-up
    out.ws_text_1k_us = await flood(ws, "text", 1024, 20000);
    out.ws_binary_1k_us = await flood(ws, "binary", 1024, 20000);
    out.ws_binary_64k_us = await flood(ws, "binary", 65536, 1000);
  }
  ws.send("bench:echo");
  const text = "r".repeat(1024);
  out.ws_round_trip_ms = await mean(benchTrips || 1000, benchTrips ? 1000 : 100, () => new Promise((resolve) => {
    ws.on.text = () => { ws.on.text = null; resolve(); };
    ws.send(text);
  }));
}
return out;
