// Passkeys in the app. The web view's own WebAuthn would run for the app origin, which can never
// claim the product's relying party, so public-key calls of navigator.credentials go to the
// native side ("passkey_create", "passkey_get") as WebAuthn JSON, and the answer is rebuilt
// into the objects a page expects. Every other credential call stays with the web view.
(() => {
  "use strict";
  window.__MORVA_NATIVE_PASSKEYS__ = true;

  // --- base64url, over ArrayBuffers and the viewed range of a view
  const toBase64url = (value) => {
    const bytes = value instanceof ArrayBuffer
      ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    let binary = "";
    for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  };
  const fromBase64url = (text) => {
    let s = String(text).replace(/-/g, "+").replace(/_/g, "/");
    while (s.length % 4) s += "=";
    const binary = atob(s);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  };
  const isBinary = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  // Options as WebAuthn JSON: binary values become base64url text, undefined members go.
  const toJSONValue = (value) => {
    if (isBinary(value)) return toBase64url(value);
    if (Array.isArray(value)) return value.map(toJSONValue);
    if (value !== null && typeof value === "object") {
      const out = {};
      for (const key of Object.keys(value)) {
        if (value[key] !== undefined) out[key] = toJSONValue(value[key]);
      }
      return out;
    }
    return value;
  };

  // --- the interface objects: not constructible, but instanceof holds for what is built here
  const illegal = () => {
    throw new TypeError("Illegal constructor");
  };
  const PublicKeyCredential = function PublicKeyCredential() { illegal(); };
  const AuthenticatorResponse = function AuthenticatorResponse() { illegal(); };
  const AuthenticatorAttestationResponse = function AuthenticatorAttestationResponse() { illegal(); };
  const AuthenticatorAssertionResponse = function AuthenticatorAssertionResponse() { illegal(); };
  for (const kind of [AuthenticatorAttestationResponse, AuthenticatorAssertionResponse]) {
    kind.prototype = Object.create(AuthenticatorResponse.prototype, {
      constructor: { value: kind, writable: true, configurable: true },
    });
  }
  PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable = () => Promise.resolve(true);
  PublicKeyCredential.isConditionalMediationAvailable = () => Promise.resolve(false);
  PublicKeyCredential.getClientCapabilities = () => Promise.resolve({
    conditionalGet: false,
    hybridTransport: true,
    passkeyPlatformAuthenticator: true,
    userVerifyingPlatformAuthenticator: true,
    "extension:prf": true,
  });

  // Built once per credential: the page may wipe the PRF buffers, and no other copy shows.
  const extensionResults = (native) => {
    const source = native.clientExtensionResults || {};
    const out = {};
    if (source.credProps !== undefined) out.credProps = source.credProps;
    if (source.prf !== undefined) {
      const prf = {};
      if (source.prf.enabled !== undefined) prf.enabled = source.prf.enabled;
      if (source.prf.results !== undefined) {
        const results = {};
        if (source.prf.results.first !== undefined) results.first = fromBase64url(source.prf.results.first);
        if (source.prf.results.second !== undefined) results.second = fromBase64url(source.prf.results.second);
        prf.results = results;
      }
      out.prf = prf;
    }
    return out;
  };

  const bufferOrNull = (text) => (text === undefined || text === null || text === "" ? null : fromBase64url(text));

  // The response kind follows the command: a registration without an attestation object is
  // still a registration.
  const attestationResponse = (r) => {
    const response = Object.create(AuthenticatorAttestationResponse.prototype);
    response.clientDataJSON = fromBase64url(r.clientDataJSON);
    response.attestationObject = fromBase64url(r.attestationObject || "");
    response.getTransports = () => (Array.isArray(r.transports) ? r.transports.slice() : []);
    response.getAuthenticatorData = () => bufferOrNull(r.authenticatorData);
    response.getPublicKey = () => bufferOrNull(r.publicKey);
    response.getPublicKeyAlgorithm = () => r.publicKeyAlgorithm;
    return response;
  };
  const assertionResponse = (r) => {
    const response = Object.create(AuthenticatorAssertionResponse.prototype);
    response.clientDataJSON = fromBase64url(r.clientDataJSON);
    response.authenticatorData = fromBase64url(r.authenticatorData);
    response.signature = fromBase64url(r.signature);
    response.userHandle = bufferOrNull(r.userHandle);
    return response;
  };

  const credentialFrom = (command, native) => {
    const r = native.response || {};
    const credential = Object.create(PublicKeyCredential.prototype);
    const extensions = extensionResults(native);
    credential.id = native.id;
    credential.rawId = fromBase64url(native.rawId !== undefined ? native.rawId : native.id);
    credential.type = "public-key";
    credential.authenticatorAttachment =
      native.authenticatorAttachment !== undefined ? native.authenticatorAttachment : "platform";
    credential.response = command === "passkey_create" ? attestationResponse(r) : assertionResponse(r);
    credential.getClientExtensionResults = () => extensions;
    // PRF outputs are secrets: they stay out of every serialised form.
    credential.toJSON = () => {
      const copy = JSON.parse(JSON.stringify(native));
      const prf = copy.clientExtensionResults && copy.clientExtensionResults.prf;
      if (prf && typeof prf === "object") delete prf.results;
      return copy;
    };
    return credential;
  };

  const toDOMException = (error) => {
    const name = error && typeof error.name === "string" && error.name ? error.name : "UnknownError";
    const message = error && typeof error.message === "string" && error.message ? error.message : String(error);
    const exception = new DOMException(message, name);
    // The structured cause, which the page prefers to the platform's wording.
    if (error && typeof error.reason === "string") exception.reason = error.reason;
    return exception;
  };

  const ceremony = (command, publicKey, signal) => {
    if (signal && signal.aborted) {
      return Promise.reject(new DOMException("The operation was aborted.", "AbortError"));
    }
    const bridge = window.__MORVA__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject(new DOMException("Passkeys are unavailable here.", "NotSupportedError"));
    }
    let requestJson;
    try {
      requestJson = JSON.stringify(toJSONValue(publicKey));
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.resolve(bridge.invoke(command, { requestJson })).then(
      (text) => credentialFrom(command, JSON.parse(text)),
      (error) => {
        throw toDOMException(error);
      },
    );
  };

  // --- navigator.credentials: public-key calls here, the rest to the web view's own functions
  let container = navigator.credentials;
  const own = {};
  if (container) {
    if (typeof container.create === "function") own.create = container.create.bind(container);
    if (typeof container.get === "function") own.get = container.get.bind(container);
  } else {
    container = {};
    Object.defineProperty(navigator, "credentials", { value: container, configurable: true });
  }
  const forward = (method, command) => function (options) {
    if (options !== null && typeof options === "object" && options.publicKey !== undefined) {
      return ceremony(command, options.publicKey, options.signal);
    }
    if (own[method]) return own[method](options);
    return Promise.reject(new DOMException("Not supported", "NotSupportedError"));
  };
  Object.defineProperty(container, "create", {
    value: forward("create", "passkey_create"), configurable: true, writable: true,
  });
  Object.defineProperty(container, "get", {
    value: forward("get", "passkey_get"), configurable: true, writable: true,
  });

  window.PublicKeyCredential = PublicKeyCredential;
  window.AuthenticatorResponse = AuthenticatorResponse;
  window.AuthenticatorAttestationResponse = AuthenticatorAttestationResponse;
  window.AuthenticatorAssertionResponse = AuthenticatorAssertionResponse;
})();
