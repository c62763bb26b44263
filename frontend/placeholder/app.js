// Stand-in front end: shows the frame and asks the core for one setting.
const status = document.getElementById("status");
const bridge = window.__CORVANTHIS__;
if (!bridge) {
  status.textContent = "The native bridge is not available.";
} else {
  bridge
    .invoke("get_setting", { key: "default_model" })
    .then((model) => (status.textContent = `Default model: ${model ?? "none"}`))
    .catch((error) => (status.textContent = String(error)));
}
