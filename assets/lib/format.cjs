// CommonJS helpers kept for tooling; no page loads this file, so it gets no policy hash.
"use strict";

function formatBytes(n) {
  const units = ["B", "KiB", "MiB", "GiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i += 1;
  }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}

module.exports = { formatBytes };
