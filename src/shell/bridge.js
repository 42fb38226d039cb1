// The page side of the invoke bridge: window.__KAVRO__, injected at document start into the
// main frame of the app origin only (docs/bridge.md). Its constants are one object, which the
// build writes in where the last line names it, from
// src/shell/include/kavro/shell/bridge_protocol.hpp (tools/gen/script_gen); its key, this
// launch's own, is filled in by the program when it starts.
(function (constants) {
  'use strict';
  var bridgeGlobal = constants.bridgeGlobal;
  if (window[bridgeGlobal]) return;
  // Everything the bridge calls later is taken here, before any script of the page runs: the
  // messages carry the key and the document's token, and no later replacement of these
  // functions, of the prototypes' methods or of the globals sees them or what is answered.
  var apply = Reflect.apply;
  var handler = window.webkit.messageHandlers[constants.handler];
  var post = handler.postMessage.bind(handler);
  var key = constants.key;
  var answerMark = constants.answerMark;
  var fieldKey = constants.fieldKey;
  var fieldCommand = constants.fieldCommand;
  var fieldArgs = constants.fieldArgs;
  var fieldBytes = constants.fieldBytes;
  var fieldCall = constants.fieldCall;
  var fieldDocument = constants.fieldDocument;
  var fieldStaged = constants.fieldStaged;
  // The longest message handed over (UTF-16 units of its JSON text); a longer one is refused
  // before any copy of it is made.
  var maxMessageLength = constants.maxMessageLength;
  // Messages at least this long (in UTF-16 units) go through the module, handed to it in
  // pieces of pieceLength, each piece in a task of its own so that the page keeps drawing.
  var largeMessageLength = constants.largeMessageLength;
  var pieceLength = 4 * 1024 * 1024;
  var runCallback = constants.runCallback;
  var settleLargeName = constants.settleLarge;
  var largeMessageGlobal = constants.largeMessageGlobal;
  // The program's module in the web process leaves the functions that carry a large message to
  // the program in a memory file on the window for this script alone: it takes them away
  // before any script of the page runs. Without them, large messages go as any other.
  var largeMessages = (function () {
    var name = largeMessageGlobal;
    var fns = window[name];
    delete window[name];
    if (!fns || typeof fns.begin !== 'function') return null;
    return { __proto__: null, fns: fns, begin: fns.begin, append: fns.append, finish: fns.finish };
  })();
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
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var consoleError = console.error;
  var slice = String.prototype.slice;
  var lastIndexOf = String.prototype.lastIndexOf;
  var keys = Object.keys;
  var getPrototypeOf = Object.getPrototypeOf;
  var objectPrototype = Object.prototype;
  var later = window.setTimeout.bind(window);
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

  // The message's text, in pieces: JSON texts, and long texts among the arguments (a file's
  // content), each as { long: text }, written out as JSON a part at a time where the message is
  // handed over. Written out whole, inside the message or alone, a large manual's content held
  // the page for a tenth to a quarter of a second.
  function messagePieces(id, cmd, args) {
    if (args === null || typeof args !== 'object' || isArrayBuffer(args) || isView(args) ||
        getPrototypeOf(args) !== objectPrototype || typeof args.toJSON === 'function') {
      return [stringify(message(id, cmd, args))];
    }
    var names = keys(args);
    var values = [];
    var long = false;
    for (var i = 0; i < names.length; i++) {
      var v = args[names[i]];
      if (v !== null && typeof v === 'object') return [stringify(message(id, cmd, args))];
      if (typeof v === 'string' && v.length >= largeMessageLength) long = true;
      values[i] = v;
    }
    if (!long) return [stringify(message(id, cmd, args))];
    var text = stringify(message(id, cmd, {}));
    // The empty arguments' "{}" closes the text but for its last brace.
    var at = apply(lastIndexOf, text, ['{}']);
    var pieces = [apply(slice, text, [0, at + 1])];
    var n = 1;
    for (var j = 0; j < names.length; j++) {
      var value = values[j];
      var written = typeof value === 'string' && value.length >= largeMessageLength ? { __proto__: null, long: value }
        : stringify(value);
      if (written === undefined) continue;
      pieces[n] = (n > 1 ? ',' : '') + stringify(names[j]) + ':';
      pieces[n + 1] = written;
      n += 2;
    }
    pieces[n] = apply(slice, text, [at + 1]);
    return pieces;
  }

  function lengthOf(pieces) {
    var length = 0;
    for (var i = 0; i < pieces.length; i++) length += typeof pieces[i] === 'string' ? pieces[i].length : pieces[i].long.length;
    return length;
  }

  function joined(pieces) {
    var text = '';
    for (var i = 0; i < pieces.length; i++) text += typeof pieces[i] === 'string' ? pieces[i] : stringify(pieces[i].long);
    return text;
  }

  // Part [at, end) of a long text written out as JSON: its characters escaped, the quotes at
  // its start and end only. A part never ends between the two halves of a pair of surrogates,
  // so the parts written out one after the other are the text written out whole.
  function jsonPart(text, at, end) {
    var part = stringify(apply(slice, text, [at, end]));
    part = apply(slice, part, [at === 0 ? 0 : 1, end === text.length ? part.length : part.length - 1]);
    return part;
  }

  function textOf(e) {
    try {
      return toText(e && e.message ? e.message : e);
    } catch (e2) {
      return 'bridge refused: the message could not be prepared';
    }
  }

  function invoke(cmd, args) {
    return new PromiseOf(function (resolve, reject) {
      var id = nextCall++;
      waiting[id] = function (envelope) {
        if (envelope === null || typeof envelope !== 'object') reject('malformed reply of the native side');
        else if (envelope.ok) resolve(envelope.value);
        else reject(envelope.error);
      };
      // The call rejected with a text, once, whichever way it fails.
      function fail(text) {
        if (take(id)) reject(text);
      }
      function settle(reply) {
        var envelope;
        try {
          envelope = parse(reply);
        } catch (e) {
          fail('malformed reply of the native side');
          return;
        }
        finish(id, envelope);
      }
      // The native side answers with a text: the answer's mark (a carriage return and a tab)
      // and the envelope. JSON skips the mark as white space, so the text is parsed whole, as
      // it came. Any other rejection is a refusal of the shell (its text) or of the engine.
      function send(text) {
        apply(then, post(text), [settle, function (e) {
          var m = textOf(e);
          if (isAnswer(m)) settle(m);
          else fail(m);
        }]);
      }
      var pieces;
      try {
        pieces = messagePieces(id, cmd, args);
        var length = lengthOf(pieces);
        if (length > maxMessageLength) {
          pieces = null;
          fail('bridge refused: message too large (' + length + ' characters, at most ' + maxMessageLength + ')');
          return;
        }
        if (largeMessages !== null && length >= largeMessageLength) stage(pieces, send, fail);
        else send(joined(pieces));
      } catch (e) {
        fail(textOf(e));
      }
      // The text is let go once it is handed over, not kept until the answer comes.
      pieces = null;
    });
  }

  // A large message's text goes to the module part by part, each in a task of its own; once
  // the module has sealed it and sent it to the program, the message's stand-in names it. When
  // the module cannot take it (too many at once), the message goes as any other; a failure on
  // the way (no memory for a part included) rejects the call.
  function stage(pieces, send, fail) {
    var handle = apply(largeMessages.begin, largeMessages.fns, []);
    if (typeof handle !== 'number' || handle < 0) return send(joined(pieces));
    var piece = 0;
    var at = 0;
    function next() {
      var long = typeof pieces[piece] !== 'string';
      var text = long ? pieces[piece].long : pieces[piece];
      var end = at + pieceLength;
      if (end < text.length) {
        // No pair of surrogates cut in two.
        var unit = apply(charCodeAt, text, [end - 1]);
        if (unit >= 0xd800 && unit <= 0xdbff) end++;
      } else {
        end = text.length;
      }
      var part = long ? jsonPart(text, at, end) : at === 0 && end === text.length ? text : apply(slice, text, [at, end]);
      if (!apply(largeMessages.append, largeMessages.fns, [handle, part])) {
        pieces = null;
        return fail('bridge refused: the message could not be handed over');
      }
      at = end;
      if (at === text.length) {
        piece++;
        at = 0;
      }
      if (piece < pieces.length) return later(step, 0);
      var ticket = apply(largeMessages.finish, largeMessages.fns, [handle]);
      pieces = null;
      if (typeof ticket !== 'string') return fail('bridge refused: the message could not be handed over');
      send(stringify({ __proto__: null, [fieldKey]: key, [fieldStaged]: ticket }));
    }
    function step() {
      try {
        next();
      } catch (e) {
        pieces = null;
        fail(textOf(e));
      }
    }
    later(step, 0);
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

  // Called by the program's module in the web process with a large answer's envelope, parsed
  // there from the text the program sent (null when it did not parse). Only with this
  // document's token, which no script of the page sees; true when the call was waiting (it is
  // settled then, with the envelope or, were it not one, with the failure).
  function settleLarge(id, token, envelope) {
    if (typeof token !== 'string' || token !== doc || typeof id !== 'number') return false;
    var settle = take(id);
    if (!settle) return false;
    settle(envelope === undefined ? null : envelope);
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

  // Called by the native side with JSON data (events, channel messages), and only with this
  // document's token, which no script of the page sees: a call without it runs nothing.
  function run(id, token, payload) {
    if (typeof token !== 'string' || token !== doc) return;
    var entry = callbacks[id];
    if (entry === undefined) return;
    if (entry.once) delete callbacks[id];
    try {
      if (typeof entry.fn === 'function') entry.fn(payload);
    } catch (e) {
      apply(consoleError, console, [e]);
    }
  }

  defineProperty(window, bridgeGlobal, {
    value: freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      [runCallback]: run,
      [settleLargeName]: settleLarge
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})(KAVRO_BRIDGE_CONSTANTS);
