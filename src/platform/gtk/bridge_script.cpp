#include "platform/gtk/bridge_script.h"

#include <random>

#include <fmt/format.h>

namespace platform::gtk {
namespace {

constexpr std::string_view kKeyMark = "__CORVANTHIS_BRIDGE_KEY__";

constexpr std::string_view kScript = R"js((() => {
  if (window.__CORVANTHIS__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.corvanthis;
  const key = "__CORVANTHIS_BRIDGE_KEY__";
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return `__CHANNEL__:${this.id}`; }
  }

  // Posts the call that `body` writes for its id.
  function post(body) {
    return new Promise((resolve, reject) => {
      if (!handler) { reject("The native bridge is not available."); return; }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(body(id));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function invoke(cmd, args = {}) {
    return post((id) => JSON.stringify({ key, id, cmd, args }));
  }

  // The text the core holds for this page, sent ahead of the calls whose
  // arguments start with it: such a call sends only the rest. Shorter texts
  // are not worth it; longer ones than the core keeps are not staged.
  let staged = "";
  const STAGE_LEAST = 16384;
  const STAGE_MOST = 16 * 1024 * 1024;
  function stage(text) {
    if (!handler || typeof text !== "string" || text === staged) return;
    if (text.length < STAGE_LEAST || text.length > STAGE_MOST) return;
    // A cut inside a surrogate pair would not survive the text's conversion.
    const last = text.charCodeAt(text.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) return;
    staged = text;
    handler.postMessage(`#${JSON.stringify({ key, stage: true })}\n${text}`);
  }

  // A call whose arguments the caller serialised already: the same text as
  // invoke writes for them, without serialising them again.
  function invokeText(cmd, args) {
    if (typeof cmd !== "string" || typeof args !== "string")
      return Promise.reject("A call's name and arguments must be texts.");
    if (staged && args.length > staged.length && args.startsWith(staged)) {
      const rest = args.slice(staged.length);
      return post((id) => `#${JSON.stringify({ key, id, cmd, staged: true })}\n${rest}`);
    }
    return post((id) =>
      `{"key":${JSON.stringify(key)},"id":${id},"cmd":${JSON.stringify(cmd)},"args":${args}}`);
  }

  function frame(base64) {
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }

  // Every channel message is acknowledged to the core once its handler is
  // done with it: at once, or when the promise the handler returned settles.
  // The core holds a fast sender back while its channel has messages unread.
  let acks = null;
  function acknowledge(channel) {
    if (!acks) {
      acks = new Map();
      queueMicrotask(() => {
        const list = [...acks];
        acks = null;
        if (handler) handler.postMessage(JSON.stringify({ key, acks: list }));
      });
    }
    acks.set(channel, (acks.get(channel) || 0) + 1);
  }

  // Items in the order the core sent them: [0, id, ok, value] answers a call,
  // [1, channel, value] and [2, channel, base64] are channel messages,
  // [3, event, payload] is a window event.
  function deliver(items) {
    for (const item of items) {
      try {
        if (item[0] === 0) {
          const call = pending.get(item[1]);
          if (!call) continue;
          pending.delete(item[1]);
          (item[2] ? call.resolve : call.reject)(item[3]);
        } else if (item[0] === 1 || item[0] === 2) {
          const id = item[1];
          let done = null;
          try {
            const channel = channels.get(id);
            done = channel && channel.onmessage(item[0] === 1 ? item[2] : frame(item[2]));
          } finally {
            if (done && typeof done.then === "function")
              done.then(() => acknowledge(id), () => acknowledge(id));
            else acknowledge(id);
          }
        } else if (item[0] === 3) {
          for (const [id, fn] of listeners.get(item[1]) || [])
            fn({ event: item[1], id, payload: item[2] });
        }
      } catch (e) {
        console.error(e);
      }
    }
  }

  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    const local = {};
    listeners.get(event).set(local, fn);
    return invoke("plugin:event|listen", { event }).then((id) => {
      const map = listeners.get(event);
      map.delete(local);
      map.set(id, fn);
      return () => {
        map.delete(id);
        return invoke("plugin:event|unlisten", { event, eventId: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload });
  }

  Object.defineProperty(window, "__CORVANTHIS_IPC__", { value: Object.freeze({ deliver }) });
  Object.defineProperty(window, "__CORVANTHIS__", {
    value: Object.freeze({ invoke, invokeText, stage, Channel, listen, emit }),
  });

  // Links that target a new window, or are clicked with Control or Shift, go
  // to the opener when their scheme is one it handles.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    const url = new URL(a.href, location.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href });
  });
})();
)js";

} // namespace

std::string bridge_script(std::string_view key) {
  std::string script(kScript);
  script.replace(script.find(kKeyMark), kKeyMark.size(), key);
  return script;
}

std::string new_bridge_key() {
  std::random_device random; // the system's random source
  std::string key;
  for (int i = 0; i < 4; ++i)
    key += fmt::format("{:08x}", random());
  return key;
}

} // namespace platform::gtk
