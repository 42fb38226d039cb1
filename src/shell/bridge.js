// The page side of the invoke bridge: window.__KAVRO__, injected at document start into the
// main frame of the app origin only. Each name between at signs is filled in with a JSON
// string: by the build from src/shell/include/kavro/shell/bridge_protocol.hpp (tools/gen/
// script_gen), and the key, this launch's own, by the program when it starts.
(function () {
  'use strict';
  if (window.__KAVRO__) return;
  var handler = window.webkit.messageHandlers[@HANDLER@];
  var post = handler.postMessage.bind(handler);
  var key = @KEY@;
  var answerMark = @ANSWER_MARK@;
  var fieldKey = @FIELD_KEY@;
  var fieldCommand = @FIELD_COMMAND@;
  var fieldArgs = @FIELD_ARGS@;
  var fieldBytes = @FIELD_BYTES@;
  var fieldCall = @FIELD_CALL@;
  var fieldDocument = @FIELD_DOCUMENT@;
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
    if (args === undefined || args === null) return { [fieldArgs]: {} };
    if (args instanceof ArrayBuffer) return { [fieldBytes]: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { [fieldBytes]: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { [fieldArgs]: args };
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message = encodeArgs(args);
      var id = nextCall++;
      message[fieldCall] = id;
      message[fieldDocument] = doc;
      message[fieldKey] = key;
      message[fieldCommand] = String(cmd);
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
      // The native side answers with a text: the answer's mark (a carriage return and a tab)
      // and the envelope. JSON skips the mark as white space, so the text is parsed whole, as
      // it came. Any other rejection is a refusal of the shell (its text) or of the engine.
      post(text).then(settle, function (e) {
        var m = String(e && e.message ? e.message : e);
        if (isAnswer(m)) settle(m);
        else if (waiting.delete(id)) reject(m);
      });
    });
  }

  function isAnswer(text) {
    for (var i = 0; i < answerMark.length; ++i) {
      if (text.charCodeAt(i) !== answerMark.charCodeAt(i)) return false;
    }
    return true;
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
