#include "bridge/page_script.h"

#include <string>

namespace tovak::bridge {

std::string page_script(int server_port) {
    // Every operation returns a promise; a message the bridge cannot carry (args that do not
    // turn into JSON) rejects it instead of throwing at the caller.
    std::string script = R"JS((() => {
  'use strict';
  if (window.__TOVAK__) return;
  const handler = window.webkit.messageHandlers.tovak;
  const post = async (message) => handler.postMessage(JSON.stringify(message));
  const builtin = (op, args) => post({ kind: 'builtin', op, args });
  const toBase64 = (bytes) => {
    const view = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    let binary = '';
    for (let i = 0; i < view.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  };
  const bridge = Object.freeze({
    serverPort: @SERVER_PORT@,
    invoke: (name, args) => post({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args }),
    dialog: Object.freeze({
      save: (options) => builtin('dialog.save', options || {}),
    }),
    fs: Object.freeze({
      writeTextFile: (path, text) =>
        builtin('fs.writeTextFile', { path, text }).then(() => undefined),
      writeBinaryFile: async (path, bytes) =>
        builtin('fs.writeBinaryFile', { path, base64: toBase64(bytes) }).then(() => undefined),
    }),
    clipboard: Object.freeze({
      writeText: (text) => builtin('clipboard.writeText', { text }).then(() => undefined),
    }),
  });
  Object.defineProperty(window, '__TOVAK__', { value: bridge, enumerable: false });

  // A press on a drag region (not on a control inside it) moves the window; a double press
  // maximises or restores it, as a title bar does.
  const interactive = 'button, a[href], input, textarea, select, option, label, [contenteditable=""], [contenteditable="true"], [role="button"]';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-tovak-drag-region]');
    if (!region) return;
    const control = event.target.closest(interactive);
    if (control && region.contains(control)) return;
    event.preventDefault();
    builtin(event.detail === 2 ? 'window.toggleMaximize' : 'window.startDragging', {}).catch(() => {});
  });
})();
)JS";
    const std::string placeholder = "@SERVER_PORT@";
    script.replace(script.find(placeholder), placeholder.size(), std::to_string(server_port));
    return script;
}

}  // namespace tovak::bridge
