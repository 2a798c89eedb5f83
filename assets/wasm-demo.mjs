// Loads a tiny WebAssembly module: proves the policy lets the page compile WebAssembly.
const out = document.getElementById("wasm");

async function load(url) {
  const response = await fetch(url);
  if (WebAssembly.instantiateStreaming) {
    try {
      return await WebAssembly.instantiateStreaming(response.clone());
    } catch (e) {
      // Falls back below when the content type is not application/wasm.
    }
  }
  return WebAssembly.instantiate(await response.arrayBuffer());
}

if (out) {
  load("/wasm/add.wasm")
    .then(({ instance }) => {
      out.textContent = "add(2, 3) = " + instance.exports.add(2, 3);
      out.dataset.state = "ok";
    })
    .catch((error) => {
      out.textContent = "unavailable: " + error.message;
      out.dataset.state = "error";
    });
}
