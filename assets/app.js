// Stand-in front end: shows what the desktop tells the page and logs every event it sends.
// The desktop provides window.__MORVA__; opened anywhere else the page says so and stops.
(function () {
  "use strict";

  const page = window.__MORVA_PAGE__ || null;
  const ran = window.__MORVA_RAN__ || [];
  const bridge = window.__MORVA__;
  const log = [];
  window.__MORVA_LOG__ = log;

  const EVENTS = [
    "morva://navigate",
    "morva://menu",
    "morva://toast-click",
    "morva://download",
    "web-bundle-ready",
    "shell-update-ready",
    "morva://ws-status",
    "morva://identity-callback",
  ];

  function field(id, text, state) {
    const el = document.getElementById(id);
    if (!el) return;
    el.textContent = text;
    if (state) el.dataset.state = state;
  }

  function show(value) {
    if (value === undefined) return "undefined";
    if (value instanceof ArrayBuffer) return "ArrayBuffer(" + value.byteLength + ")";
    try {
      return JSON.stringify(value);
    } catch (e) {
      return String(value);
    }
  }

  function record(name, payload) {
    const entry = { at: new Date().toISOString(), name: name, payload: payload };
    log.push(entry);
    const list = document.getElementById("log");
    if (!list) return;
    const item = document.createElement("li");
    const time = document.createElement("time");
    time.textContent = entry.at.slice(11, 19);
    const label = document.createElement("code");
    label.textContent = name;
    item.append(time, " ", label, " ", show(payload));
    list.prepend(item);
  }

  function showRoute(route) {
    const el = document.getElementById("pending");
    if (!el) return;
    el.textContent = "";
    if (typeof route !== "string" || !route.startsWith("/")) {
      el.textContent = route === null ? "none" : show(route);
      return;
    }
    const link = document.createElement("a");
    link.href = route;
    link.textContent = route;
    el.append(link);
  }

  function ask(cmd, args, onValue, fieldId) {
    return bridge
      .invoke(cmd, args || {}, { headers: {} })
      .then(onValue)
      .catch(function (error) {
        field(fieldId, "refused: " + show(error), "error");
        record(cmd + " (refused)", error);
      });
  }

  field("route", location.pathname + location.search);
  field("os", typeof window.__MORVA_OS__ === "string" ? window.__MORVA_OS__ : "unknown");
  if (!page) {
    field("inline", "blocked: the page's inline scripts did not run", "error");
  } else {
    field("inline", ran.length + " of " + page.inline + " ran (" + ran.join(", ") + ")",
          ran.length === page.inline ? "ok" : "error");
    if (page.title) document.getElementById("title").textContent = page.title;
  }

  const id = new URLSearchParams(location.search).get("id");
  if (id !== null) field("doc", id);

  if (!bridge || typeof bridge.invoke !== "function") {
    field("bridge", "no native bridge", "error");
    for (const name of ["mode", "bundle", "pending"]) field(name, "—");
    return;
  }
  field("bridge", "connected", "ok");

  for (const name of EVENTS) {
    bridge.listen(name, function (payload) {
      record(name, payload);
      if (name === "morva://navigate") showRoute(payload);
    });
  }

  ask("get_current_mode", {}, function (mode) { field("mode", show(mode)); }, "mode");
  // Once it has come this far the page has booted: a bundle on probation is confirmed.
  ask("web_bundle_status", {}, function (status) {
    const source = status && status.installed ? "downloaded " + status.installed : "embedded";
    field("bundle", source + " " + show(status));
  }, "bundle").then(function () {
    return ask("web_bundle_booted", {}, function (ended) { record("web_bundle_booted", ended); }, "bundle");
  });
  ask("take_pending_route", {}, showRoute, "pending");
})();
