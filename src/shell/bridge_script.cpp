// The page side of the invoke bridge: window.__KAVRO__, injected at document start into the
// main frame of the app origin only.
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

namespace {

constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__KAVRO__) return;
  var handler = window.webkit.messageHandlers[@HANDLER@];
  var post = handler.postMessage.bind(handler);
  var key = @KEY@;
  // Taken before any script of the page runs: the messages carry the key and the document's
  // token, and no later replacement of these functions sees them.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var nextCall = 1;
  var nextCallback = 1;
  var callbacks = new Map();
  // The calls waiting for their answers, each settled once, whichever way its answer comes.
  var waiting = new Map();
  // This document's token: a large answer handed over outside the reply settles a call only
  // with it, so neither a script of the page nor an answer meant for an earlier document can.
  var doc = (function () {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.from(bytes, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  })();

  function encodeArgs(args) {
    if (args === undefined || args === null) return { args: {} };
    if (args instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { args: args };
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message = encodeArgs(args);
      var id = nextCall++;
      message.id = id;
      message.doc = doc;
      message.key = key;
      message.cmd = String(cmd);
      var text;
      try {
        text = stringify(message);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      waiting.set(id, function (envelope) {
        if (envelope === null || typeof envelope !== 'object') reject('malformed reply of the native side');
        else if (envelope.ok) resolve(envelope.value);
        else reject(envelope.error);
      });
      function settle(reply) {
        var envelope;
        try {
          envelope = parse(reply);
        } catch (e) {
          if (waiting.delete(id)) reject('malformed reply of the native side');
          return;
        }
        finish(id, envelope);
      }
      // The native side answers with a text: a carriage return, a tab and the envelope. JSON
      // skips the two as white space, so the text is parsed whole, as it came. Any other
      // rejection is a refusal of the shell (its text) or of the engine.
      post(text).then(settle, function (e) {
        var m = String(e && e.message ? e.message : e);
        if (m.charCodeAt(0) === 13 && m.charCodeAt(1) === 9) settle(m);
        else if (waiting.delete(id)) reject(m);
      });
    });
  }

  function finish(id, envelope) {
    var settle = waiting.get(id);
    if (!settle) return false;
    waiting.delete(id);
    settle(envelope);
    return true;
  }

  // Called by the program's module in the web process with a large answer's envelope.
  function settleLarge(id, token, envelope) {
    if (token !== doc || typeof id !== 'number' || envelope === null || typeof envelope !== 'object') return false;
    return finish(id, envelope);
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the native side with JSON data (events, channel messages).
  function run(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      if (typeof entry.fn === 'function') entry.fn(payload);
    } catch (e) {
      console.error(e);
    }
  }

  Object.defineProperty(window, '__KAVRO__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      __run: run,
      __settleLarge: settleLarge
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

void replace(std::string& s, std::string_view from, const std::string& to) {
    auto pos = s.find(from);
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

std::string bridge_script(std::string_view handler, std::string_view key) {
    std::string s(kScript);
    replace(s, "@HANDLER@", Json(std::string(handler)).dump());
    replace(s, "@KEY@", Json(std::string(key)).dump());
    return s;
}

}  // namespace kavro::shell
