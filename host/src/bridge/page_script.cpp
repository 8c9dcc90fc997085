/*
 * Produces the JavaScript that links the page to the Host. One script gives the page its bridge
 * object, which numbers each call, keeps its promise and sends it out as a DOM event; the relay
 * script, in another script world, passes the message to the native handler and returns the
 * outcome as an event with the same number. The relay must be listening before the first call,
 * because an event nobody hears leaves its promise pending. The drop and drag scripts use the same
 * means to announce files, from Host to page only.
 */
#include "bridge/page_script.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tovak::bridge {

namespace {

// Replaces the first occurrence only, so a placeholder may stand once in a script. If it is
// absent, find returns npos and replace throws std::out_of_range.
void fill_in(std::string& script, std::string_view placeholder, std::string_view value) {
    script.replace(script.find(placeholder), placeholder.size(), value);
}

// A JSON text as a JavaScript string literal. JSON is almost JavaScript: U+2028 and U+2029 end a
// line in older engines, and "<" is escaped so the text can never close a script element.
std::string js_string_literal(const std::string& text) {
    // File names need not be valid UTF-8; the replace handler puts U+FFFD for bad bytes where dump
    // would otherwise throw.
    const std::string json =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        // Both separators take three bytes in UTF-8 and differ only in the last, A8 or A9.
        // Skipping two here plus the loop's own step passes the whole character.
        if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (json[i] == '<') {
            out += "\\u003c";
        } else {
            out += json[i];
        }
    }
    return out;
}

}  // namespace

// The paths are encoded twice: first as a JSON array, then as a string literal holding it. One
// path /tmp/a.txt gives the detail "[\"/tmp/a.txt\"]", so the listener receives a text and has to
// parse it.
std::string files_dropped_script(const std::vector<std::string>& paths) {
    const std::string detail =
        nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "document.dispatchEvent(new CustomEvent('" + std::string(files_dropped_event) +
           "', { detail: " + js_string_literal(detail) + " }));";
}

// The detail is a plain word, "over" or "left", not JSON as for dropped files.
std::string files_dragging_script(bool over) {
    return "document.dispatchEvent(new CustomEvent('" + std::string(files_dragging_event) +
           "', { detail: '" + (over ? "over" : "left") + "' }));";
}

// The script does nothing in a document that already has the bridge, which keeps the pending calls
// and their numbers intact. Binary content is turned into characters 0x8000 bytes at a time
// because engines limit the arguments of one call: 70000 bytes go in pieces of 32768, 32768 and
// 4464.
std::string page_script(int server_port) {
    // Every operation returns a promise; a message the bridge cannot carry (args that do not
    // turn into JSON) rejects it instead of throwing at the caller. Only texts cross between the
    // script worlds: an event's detail object would not.
    std::string script = R"JS((() => {
  'use strict';
  if (window.__TOVAK__) return;
  const pending = new Map();
  let lastId = 0;
  document.addEventListener('tovak-bridge-reply', (event) => {
    if (typeof event.detail !== 'string') return;
    const reply = JSON.parse(event.detail);
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(new Error(reply.error));
  });
  const post = async (message) => {
    const id = ++lastId;
    const detail = JSON.stringify({ id, message: JSON.stringify(message) });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('tovak-bridge-call', { detail }));
    });
  };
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
})();
)JS";
    // Inserted as bare digits, so the page reads serverPort as a number, not a text.
    fill_in(script, "@SERVER_PORT@", std::to_string(server_port));
    return script;
}

// The relay works only in the top window and only when location.origin equals app_origin exactly,
// so app_origin must have no trailing slash. In the mouse handler, event.detail is the press
// count: the first press starts a drag and the second toggles the maximised state.
std::string relay_script(std::string_view app_origin) {
    std::string script = R"JS((() => {
  'use strict';
  if (window !== window.top || location.origin !== '@APP_ORIGIN@') return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const answer = (id, reply) =>
    document.dispatchEvent(new CustomEvent('tovak-bridge-reply', { detail: JSON.stringify({ id, ...reply }) }));
  document.addEventListener('tovak-bridge-call', (event) => {
    if (typeof event.detail !== 'string') return;
    const { id, message } = JSON.parse(event.detail);
    handler.postMessage(message).then(
      (value) => answer(id, { ok: true, value }),
      (error) => answer(id, { ok: false, error: error instanceof Error ? error.message : String(error) }),
    );
  });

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
    const op = event.detail === 2 ? 'window.toggleMaximize' : 'window.startDragging';
    handler.postMessage(JSON.stringify({ kind: 'builtin', op, args: {} })).catch(() => {});
  });
})();
)JS";
    fill_in(script, "@APP_ORIGIN@", app_origin);
    // The name follows a dot in the script, so it must be a valid JavaScript identifier.
    fill_in(script, "@HANDLER@", bridge_handler_name);
    return script;
}

}  // namespace tovak::bridge
