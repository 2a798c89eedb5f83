// Runs in every frame; acts only in a sub-frame, as a foreign page would: with a bare fetch,
// as the bridge is only given to the top frame.
(() => {
  if (window === window.top) return;
  const call = (cmd, body = "{}") =>
    fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    }).then(async (res) => ({ status: res.status, body: await res.text() }),
            (error) => ({ error: String(error) }));
  Promise.all([call("take_pending_route"), call("plugin:app|version"), call("leave_app", "{")]).then(
    ([pending, version, broken]) =>
      parent.postMessage({ probe: "frame", origin: self.origin, pending, version, broken }, "*"));
})();
