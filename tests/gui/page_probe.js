// The body of an async function run in every app page once it has loaded. What it returns is
// the page's report. The main window opens a document window, whose page reports too.
const bridge = window.__MORVA__;
if (!bridge) return { bridge: false };

const settle = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const within = (ms, promise) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("timed out"), ms))]);

// Commands every window may call, and the two only the main window may.
async function calls() {
  return {
    version: await settle(bridge.invoke("plugin:app|version")),
    pending: await settle(bridge.invoke("take_pending_route")),
    share: await settle(bridge.invoke("share_kit", { mode: "text", text: "hi", fileName: "" })),
  };
}

// A native event, sent by the page itself through the product.
function event() {
  return within(5000, new Promise((resolve) => {
    const stop = bridge.listen("gui-probe", (payload, name) => {
      stop();
      resolve({ name, payload });
    });
    bridge.invoke("plugin:event|emit", { event: "gui-probe", payload: { n: 42, at: location.pathname } });
  }));
}

// A sandboxed frame has an origin of its own; frame_probe.js reports what the bridge told it.
function foreignFrame() {
  return within(5000, new Promise((resolve) => {
    addEventListener("message", (e) => {
      if (e.data && e.data.probe === "frame") resolve(e.data);
    });
    const frame = document.createElement("iframe");
    frame.sandbox = "allow-scripts";
    frame.srcdoc = "<p>a page of another origin</p>";
    document.body.append(frame);
  }));
}

// What the stand-in front end itself showed, once it had its answer.
const shown = (id) => (document.getElementById(id) || {}).textContent;
for (let i = 0; i < 50 && shown("pending") === "\u2026"; i++) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
const out = { path: location.pathname, shown: { pending: shown("pending") }, calls: await calls() };
if (location.pathname.startsWith("/w/")) return out;

out.event = await event();
out.frame = await foreignFrame();
out.permission = await within(5000, Notification.requestPermission());
out.badge = await settle(bridge.invoke("set_unread_badge", { count: 7 }));
out.notify = await settle(bridge.invoke("plugin:notification|notify", { options: { title: "gui probe", body: "hello" } }));
// A link out of the application goes to the desktop's browser.
const link = document.createElement("a");
link.href = "https://drov.example/gui-probe?from=page";
document.body.append(link);
link.click();
out.doc = await settle(bridge.invoke("open_doc_window", { page: "docs", id: "spc_gui" }));
// Once the user has turned to the document window, the main window may ask for attention.
for (let i = 0; i < 100 && (await bridge.invoke("window_focused")); i++) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
out.focused = await bridge.invoke("window_focused");
out.attention = await settle(bridge.invoke("request_attention", { critical: true }));
// A save panel the user leaves open, after the screenshot: the program must still end cleanly.
setTimeout(() => bridge.invoke("save_file", new Uint8Array([1]), { headers: { "x-morva-file-name": "left-open.txt" } }), 1500);
return out;
