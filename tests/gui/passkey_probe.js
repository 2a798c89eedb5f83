// The body of an async function run in every app page once it has loaded: the main page asks
// for a new passkey while no security key is plugged in, and reports how the call ended.
if (location.pathname.startsWith("/w/")) return { skipped: true };
const bytes = (n) => crypto.getRandomValues(new Uint8Array(n));
try {
  await navigator.credentials.create({
    publicKey: {
      rp: { id: "drov.example", name: "Drov" },
      user: { id: bytes(16), name: "gui@drov.example", displayName: "GUI" },
      challenge: bytes(32),
      pubKeyCredParams: [{ type: "public-key", alg: -7 }],
    },
  });
  return { ok: true };
} catch (error) {
  return { ok: false, name: error.name, message: error.message };
}
