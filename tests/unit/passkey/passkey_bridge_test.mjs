// The passkey page script in a VM: window.__MORVA__ and navigator.credentials are stubs, and
// the values a page would make are made in the VM's own realm, as a page's are.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";
import vm from "node:vm";

const source = fs.readFileSync(
  path.join(process.env.MORVA_SOURCE_DIR || path.join(import.meta.dirname, "../../.."), "src/passkey/passkey_bridge.js"),
  "utf8",
);

const b64 = (bytes) => Buffer.from(bytes).toString("base64url");

// answers: command -> what invoke resolves with (a function of the args, or a value); a
// rejection when `reject` is set.
function page({ answers = {}, reject, bridge = true, credentials = "own" } = {}) {
  const calls = [];
  const ownCalls = [];
  const sandbox = { atob, btoa, DOMException, console };
  sandbox.window = sandbox;
  if (credentials === "own") {
    const container = {
      create(options) { ownCalls.push(["create", options, this]); return Promise.resolve("own create"); },
      get(options) { ownCalls.push(["get", options, this]); return Promise.resolve("own get"); },
      store() { return "store"; },
    };
    sandbox.navigator = { credentials: container };
  } else if (credentials === "empty") {
    sandbox.navigator = { credentials: {} };
  } else {
    sandbox.navigator = {};
  }
  if (bridge) {
    sandbox.__MORVA__ = {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        if (reject !== undefined) return Promise.reject(reject);
        const a = answers[cmd];
        return Promise.resolve(typeof a === "function" ? a(args) : a);
      },
    };
  }
  const context = vm.createContext(sandbox);
  vm.runInContext(source, context);
  const realm = vm.runInContext("({ ArrayBuffer, Uint8Array, DataView, TypeError })", context);
  return { w: sandbox, nav: sandbox.navigator, calls, ownCalls, realm };
}

const registration = (extra = {}) => JSON.stringify({
  authenticatorAttachment: "platform",
  clientExtensionResults: { credProps: { rk: true }, prf: { enabled: true, results: { first: b64([1, 2, 3]), second: b64([4]) } } },
  id: b64([9, 9]),
  rawId: b64([9, 9]),
  response: { attestationObject: b64([7]), clientDataJSON: b64([123, 125]), transports: ["internal", "hybrid"], ...extra },
  type: "public-key",
});

const assertion = (extra = {}) => JSON.stringify({
  authenticatorAttachment: "platform",
  clientExtensionResults: {},
  id: b64([8]),
  rawId: b64([8]),
  response: { authenticatorData: b64([1]), clientDataJSON: b64([2]), signature: b64([3]), userHandle: b64([4]), ...extra },
  type: "public-key",
});

const bytesOf = (buffer) => [...new Uint8Array(buffer)];

test("the marker and the interface objects", async () => {
  for (const credentials of ["own", "none"]) {
    const { w, nav, realm } = page({ credentials });
    assert.equal(w.__MORVA_NATIVE_PASSKEYS__, true);
    assert.equal(typeof nav.credentials.get, "function");
    for (const name of ["PublicKeyCredential", "AuthenticatorResponse", "AuthenticatorAttestationResponse",
      "AuthenticatorAssertionResponse"]) {
      assert.throws(() => new w[name](), (e) => e instanceof realm.TypeError && e.message === "Illegal constructor");
      assert.throws(() => w[name](), { message: "Illegal constructor" });
    }
    assert.equal(await w.PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable(), true);
    assert.equal(await w.PublicKeyCredential.isConditionalMediationAvailable(), false);
    assert.deepEqual({ ...(await w.PublicKeyCredential.getClientCapabilities()) }, {
      conditionalGet: false, hybridTransport: true, passkeyPlatformAuthenticator: true,
      userVerifyingPlatformAuthenticator: true, "extension:prf": true,
    });
  }
  // Other members of the container stay.
  assert.equal(page().nav.credentials.store(), "store");
});

test("options travel as WebAuthn JSON, views by their own range", async () => {
  const { nav, calls, realm } = page({ answers: { passkey_create: registration() } });
  const buffer = new realm.Uint8Array([0, 0xfb, 0xff, 0xfe, 5, 6]).buffer;
  await nav.credentials.create({
    mediation: "conditional",
    publicKey: {
      challenge: new realm.Uint8Array(buffer, 1, 3),
      rp: { id: "drov.example", name: undefined },
      user: { id: new realm.DataView(buffer, 4, 2), name: "n", displayName: undefined },
      pubKeyCredParams: [{ type: "public-key", alg: -7 }],
      excludeCredentials: [{ id: buffer, type: "public-key" }],
      timeout: null,
    },
  });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].cmd, "passkey_create");
  assert.deepEqual(Object.keys(calls[0].args), ["requestJson"]);
  assert.equal(calls[0].args.requestJson, JSON.stringify({
    challenge: "-__-",
    rp: { id: "drov.example" },
    user: { id: "BQY", name: "n" },
    pubKeyCredParams: [{ type: "public-key", alg: -7 }],
    excludeCredentials: [{ id: "APv__gUG", type: "public-key" }],
    timeout: null,
  }));
});

test("a registration: the attestation response, one extension object, no PRF results in JSON", async () => {
  const { w, nav } = page({ answers: { passkey_create: registration({ authenticatorData: b64([5]) }) } });
  const cred = await nav.credentials.create({ publicKey: {} });
  assert.ok(cred instanceof w.PublicKeyCredential);
  assert.ok(cred.response instanceof w.AuthenticatorAttestationResponse);
  assert.ok(cred.response instanceof w.AuthenticatorResponse);
  assert.ok(!(cred.response instanceof w.AuthenticatorAssertionResponse));
  assert.equal(cred.id, b64([9, 9]));
  assert.deepEqual(bytesOf(cred.rawId), [9, 9]);
  assert.equal(cred.type, "public-key");
  assert.equal(cred.authenticatorAttachment, "platform");
  assert.deepEqual(bytesOf(cred.response.clientDataJSON), [123, 125]);
  assert.deepEqual(bytesOf(cred.response.attestationObject), [7]);
  const transports = cred.response.getTransports();
  transports.push("usb");
  assert.deepEqual([...cred.response.getTransports()], ["internal", "hybrid"]);
  assert.deepEqual(bytesOf(cred.response.getAuthenticatorData()), [5]);
  assert.equal(cred.response.getPublicKey(), null);
  assert.equal(cred.response.getPublicKeyAlgorithm(), undefined);

  const ext = cred.getClientExtensionResults();
  assert.equal(cred.getClientExtensionResults(), ext);
  assert.deepEqual({ ...ext.credProps }, { rk: true });
  assert.equal(ext.prf.enabled, true);
  assert.deepEqual(bytesOf(ext.prf.results.first), [1, 2, 3]);
  assert.deepEqual(bytesOf(ext.prf.results.second), [4]);
  new Uint8Array(ext.prf.results.first).fill(0);  // the page wipes its copy: no other one is left
  assert.deepEqual(bytesOf(cred.getClientExtensionResults().prf.results.first), [0, 0, 0]);

  const json = JSON.parse(JSON.stringify(cred));
  assert.deepEqual(json.clientExtensionResults, { credProps: { rk: true }, prf: { enabled: true } });
  assert.equal(json.response.attestationObject, b64([7]));
  assert.ok(cred.getClientExtensionResults().prf.results);  // serialising took nothing away
});

test("an assertion: the assertion response", async () => {
  const { w, nav, calls } = page({ answers: { passkey_get: assertion() } });
  const cred = await nav.credentials.get({ publicKey: { rpId: "drov.example" } });
  assert.equal(calls[0].cmd, "passkey_get");
  assert.ok(cred.response instanceof w.AuthenticatorAssertionResponse);
  assert.ok(cred.response instanceof w.AuthenticatorResponse);
  assert.deepEqual(bytesOf(cred.response.authenticatorData), [1]);
  assert.deepEqual(bytesOf(cred.response.clientDataJSON), [2]);
  assert.deepEqual(bytesOf(cred.response.signature), [3]);
  assert.deepEqual(bytesOf(cred.response.userHandle), [4]);
  assert.deepEqual({ ...cred.getClientExtensionResults() }, {});
  for (const userHandle of [null, "", undefined]) {
    const { nav: n } = page({ answers: { passkey_get: assertion({ userHandle }) } });
    assert.equal((await n.credentials.get({ publicKey: {} })).response.userHandle, null);
  }
  // Without rawId the id is decoded; without an attachment "platform".
  const bare = JSON.parse(assertion());
  delete bare.rawId;
  delete bare.authenticatorAttachment;
  const { nav: n2 } = page({ answers: { passkey_get: JSON.stringify(bare) } });
  const c2 = await n2.credentials.get({ publicKey: {} });
  assert.deepEqual(bytesOf(c2.rawId), [8]);
  assert.equal(c2.authenticatorAttachment, "platform");
});

test("the response kind follows the command, not the attestation object", async () => {
  const { w, nav } = page({
    answers: { passkey_create: registration({ attestationObject: "" }), passkey_get: assertion({ attestationObject: b64([1]) }) },
  });
  const created = await nav.credentials.create({ publicKey: {} });
  assert.ok(created.response instanceof w.AuthenticatorAttestationResponse);
  assert.equal(created.response.attestationObject.byteLength, 0);
  assert.deepEqual(bytesOf(created.response.clientDataJSON), [123, 125]);
  const got = await nav.credentials.get({ publicKey: {} });
  assert.ok(got.response instanceof w.AuthenticatorAssertionResponse);
});

test("refusals become DOMExceptions, with the reason copied", async () => {
  const cases = [
    [{ name: "DataError", message: "RP ID cannot be validated: x", reason: "rp_unverified" },
      { name: "DataError", message: "RP ID cannot be validated: x", reason: "rp_unverified" }],
    [{ name: "NotAllowedError", message: "Cancelled." }, { name: "NotAllowedError", message: "Cancelled.", reason: undefined }],
    ["invalid args `requestJson` for command `passkey_get`: x",
      { name: "UnknownError", message: "invalid args `requestJson` for command `passkey_get`: x", reason: undefined }],
    [{ name: "TypeError", message: "", reason: 5 }, { name: "TypeError", message: "[object Object]", reason: undefined }],
  ];
  for (const [rejection, expected] of cases) {
    const { nav } = page({ reject: rejection });
    await assert.rejects(nav.credentials.get({ publicKey: {} }), (e) => {
      assert.ok(e instanceof DOMException);
      assert.deepEqual({ name: e.name, message: e.message, reason: e.reason }, expected);
      return true;
    });
  }
});

test("aborted calls and pages without the bridge never reach a command", async () => {
  const { nav, calls } = page({ answers: { passkey_get: assertion() } });
  await assert.rejects(nav.credentials.get({ publicKey: {}, signal: { aborted: true } }),
    (e) => e instanceof DOMException && e.name === "AbortError" && e.message === "The operation was aborted.");
  await assert.rejects(nav.credentials.create({ publicKey: {}, signal: { aborted: true } }), { name: "AbortError" });
  assert.equal(calls.length, 0);
  const signal = { aborted: false };
  await nav.credentials.get({ publicKey: {}, signal });
  assert.equal(calls.length, 1);

  const { nav: lone } = page({ bridge: false });
  await assert.rejects(lone.credentials.get({ publicKey: {} }),
    (e) => e instanceof DOMException && e.name === "NotSupportedError" && e.message === "Passkeys are unavailable here.");
});

test("calls without publicKey go to the web view's own functions", async () => {
  const { nav, calls, ownCalls } = page();
  const options = { password: true, mediation: "silent" };
  assert.equal(await nav.credentials.get(options), "own get");
  assert.equal(await nav.credentials.create({ federated: {} }), "own create");
  assert.equal(calls.length, 0);
  assert.equal(ownCalls[0][0], "get");
  assert.equal(ownCalls[0][1], options);
  assert.equal(ownCalls[0][2], nav.credentials);  // called on the container, as the web view's own
  for (const credentials of ["empty", "none"]) {
    const { nav: n, calls: c } = page({ credentials });
    await assert.rejects(n.credentials.get({ password: true }),
      (e) => e instanceof DOMException && e.name === "NotSupportedError" && e.message === "Not supported");
    await assert.rejects(n.credentials.create(), { name: "NotSupportedError" });
    assert.equal(c.length, 0);
  }
});
