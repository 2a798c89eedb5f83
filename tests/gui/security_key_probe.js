// The body of an async function run in every app page once it has loaded: the main page makes
// two passkeys on a security key and signs in with one of them, each time through the prompt
// that the test answers from the keyboard, and reports the user handles.
if (location.pathname.startsWith("/w/")) return { skipped: true };
const bytes = (n) => crypto.getRandomValues(new Uint8Array(n));
const b64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)))
  .replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const create = async (name, displayName) => {
  const id = bytes(16);
  await navigator.credentials.create({
    publicKey: {
      rp: { id: "drov.example", name: "Drov" },
      user: { id, name, displayName },
      challenge: bytes(32),
      pubKeyCredParams: [{ type: "public-key", alg: -7 }],
    },
  });
  return b64(id);
};
const out = {};
try {
  out.ada = await create("ada@drov.example", "Ada");
  out.bob = await create("bob@drov.example", "Bob");
  const got = await navigator.credentials.get({ publicKey: { rpId: "drov.example", challenge: bytes(32) } });
  out.chosen = b64(got.response.userHandle);
  out.ok = true;
} catch (error) {
  Object.assign(out, { ok: false, name: error.name, message: error.message });
}
return out;
