// The page side of the invoke bridge: window.__KAVRO__, injected at document start into the
// main frame of the app origin only. Each name between at signs is filled in with a JSON
// string: by the build from src/shell/include/kavro/shell/bridge_protocol.hpp (tools/gen/
// script_gen), and the key, this launch's own, by the program when it starts.
(function () {
  'use strict';
  if (window.__KAVRO__) return;
  // Everything the bridge calls later is taken here, before any script of the page runs: the
  // messages carry the key and the document's token, and no later replacement of these
  // functions, of the prototypes' methods or of the globals sees them or what is answered.
  var apply = Reflect.apply;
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
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseOf = Promise;
  var then = Promise.prototype.then;
  var toText = String;
  var isView = ArrayBuffer.isView;
  var arrayFrom = Array.from;
  var Bytes = Uint8Array;
  var bufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  var charCodeAt = String.prototype.charCodeAt;
  var decode = TextDecoder.prototype.decode;
  var decoder = new TextDecoder();
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var consoleError = console.error;
  var nextCall = 1;
  var nextCallback = 1;
  // The tables are objects without a prototype, read and written as properties: no method of
  // a prototype takes part.
  var callbacks = { __proto__: null };
  // The calls waiting for their answers, each settled once, whichever way its answer comes.
  var waiting = { __proto__: null };
  // This document's token: a large answer handed over outside the reply settles a call only
  // with it, so neither a script of the page nor an answer meant for an earlier document can.
  var doc = (function () {
    var bytes = new Bytes(16);
    window.crypto.getRandomValues(bytes);
    return arrayFrom(bytes, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  })();

  function isArrayBuffer(value) {
    try {
      apply(bufferLength, value, []);
      return true;
    } catch (e) {
      return false;
    }
  }

  // The message of a call: an object without a prototype whose fields are defined where it is
  // written (no setter runs, and written out it has no toJSON of a prototype to call).
  function message(id, cmd, args) {
    var m = { __proto__: null, [fieldCall]: id, [fieldDocument]: doc, [fieldKey]: key, [fieldCommand]: toText(cmd) };
    if (args === undefined || args === null) m[fieldArgs] = {};
    else if (isArrayBuffer(args)) m[fieldBytes] = arrayFrom(new Bytes(args));
    else if (isView(args)) m[fieldBytes] = arrayFrom(new Bytes(args.buffer, args.byteOffset, args.byteLength));
    else m[fieldArgs] = args;
    return m;
  }

  function invoke(cmd, args) {
    return new PromiseOf(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = stringify(message(id, cmd, args));
      } catch (e) {
        reject(toText(e && e.message ? e.message : e));
        return;
      }
      waiting[id] = function (envelope) {
        if (envelope === null || typeof envelope !== 'object') reject('malformed reply of the native side');
        else if (envelope.ok) resolve(envelope.value);
        else reject(envelope.error);
      };
      function settle(reply) {
        var envelope;
        try {
          envelope = parse(reply);
        } catch (e) {
          if (take(id)) reject('malformed reply of the native side');
          return;
        }
        finish(id, envelope);
      }
      // The native side answers with a text: the answer's mark (a carriage return and a tab)
      // and the envelope. JSON skips the mark as white space, so the text is parsed whole, as
      // it came. Any other rejection is a refusal of the shell (its text) or of the engine.
      apply(then, post(text), [settle, function (e) {
        var m = toText(e && e.message ? e.message : e);
        if (isAnswer(m)) settle(m);
        else if (take(id)) reject(m);
      }]);
    });
  }

  function isAnswer(text) {
    for (var i = 0; i < answerMark.length; ++i) {
      if (apply(charCodeAt, text, [i]) !== apply(charCodeAt, answerMark, [i])) return false;
    }
    return true;
  }

  // The call's settling, taken out of the table: the call settles once.
  function take(id) {
    var settle = waiting[id];
    if (settle === undefined) return null;
    delete waiting[id];
    return settle;
  }

  function finish(id, envelope) {
    var settle = take(id);
    if (!settle) return false;
    settle(envelope);
    return true;
  }

  // Called by the program's module in the web process with a large answer: its text (the
  // marked envelope in UTF-8) as bytes, decoded and parsed here once, with the page's own
  // decoder and parser. Only with this document's token, which no script of
  // the page sees; true when the call was waiting (it is settled then, with the envelope or,
  // were the text not to parse, with the failure).
  function settleLarge(id, token, answer) {
    if (typeof token !== 'string' || token !== doc || typeof id !== 'number') return false;
    if (!isView(answer)) return false;
    var settle = take(id);
    if (!settle) return false;
    var envelope = null;
    try {
      envelope = parse(apply(decode, decoder, [answer]));
    } catch (e) {
      envelope = null;
    }
    settle(envelope);
    return true;
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks[id] = { __proto__: null, fn: fn, once: !!once };
    return id;
  }

  function unregisterCallback(id) {
    delete callbacks[id];
  }

  // Called by the native side with JSON data (events, channel messages).
  function run(id, payload) {
    var entry = callbacks[id];
    if (entry === undefined) return;
    if (entry.once) delete callbacks[id];
    try {
      if (typeof entry.fn === 'function') entry.fn(payload);
    } catch (e) {
      apply(consoleError, console, [e]);
    }
  }

  defineProperty(window, '__KAVRO__', {
    value: freeze({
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
