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
  // Bytes of a binary payload written out in a task, as their numbers.
  var bytesPieceLength = 512 * 1024;
  // Elements of a long array among the arguments written out in a task; an array at least this
  // long is written a part at a time.
  var arrayPieceLength = 64 * 1024;
  // How many large messages go to the module at once; the others wait their turn.
  var largeMessagesAtOnce = constants.largeMessagesAtOnce;
  // A task of the page's spends at most this long (ms) measuring a message before it lets the
  // page draw and goes on in a task of its own.
  var measureSlice = 8;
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
  var arrayPrototype = Array.prototype;
  var isArray = Array.isArray;
  var join = Array.prototype.join;
  var arraySlice = Array.prototype.slice;
  var subarray = Bytes.prototype.subarray;
  var typedLength = Object.getOwnPropertyDescriptor(getPrototypeOf(Bytes.prototype), 'length').get;
  var numberValue = Number.prototype.valueOf;
  var stringValue = String.prototype.valueOf;
  var booleanValue = Boolean.prototype.valueOf;
  var exec = RegExp.prototype.exec;
  var SetOf = Set;
  var setAdd = Set.prototype.add;
  var setHas = Set.prototype.has;
  var setDelete = Set.prototype.delete;
  var now = Date.now;
  var TypeErrorOf = TypeError;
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
    else if (binaryOf(args) !== null) m[fieldBytes] = [];  // its numbers are written where it is handed over
    else m[fieldArgs] = args;
    return m;
  }

  // The bytes of a binary payload (an ArrayBuffer or a view of one), or null.
  function binaryOf(args) {
    if (args === null || typeof args !== 'object') return null;
    if (isArrayBuffer(args)) return new Bytes(args);
    if (isView(args)) return new Bytes(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  // The message's text, in pieces: JSON texts, and long texts among the arguments (a file's
  // content), each as { long: text }, written out as JSON a part at a time where the message is
  // handed over. Written out whole, inside the message or alone, a large manual's content held
  // the page for a tenth to a quarter of a second.
  function messagePieces(id, cmd, args, bytes) {
    if (bytes !== null) {
      // The payload's numbers between the brackets of the empty array the message holds.
      var head = stringify(message(id, cmd, args));
      var open = apply(lastIndexOf, head, ['[]']);
      return [apply(slice, head, [0, open + 1]), { __proto__: null, bytes: bytes }, apply(slice, head, [open + 1])];
    }
    if (args === null || typeof args !== 'object' ||
        getPrototypeOf(args) !== objectPrototype || typeof args.toJSON === 'function') {
      return [stringify(message(id, cmd, args))];
    }
    var names = keys(args);
    var values = [];
    var long = false;
    for (var i = 0; i < names.length; i++) {
      var v = args[names[i]];
      if (isLongArray(v) || (typeof v === 'string' && v.length >= largeMessageLength)) long = true;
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
        : isLongArray(value) ? { __proto__: null, array: value } : memberText(names[j], value);
      if (written === undefined) continue;
      pieces[n] = (n > 1 ? ',' : '') + stringify(names[j]) + ':';
      pieces[n + 1] = written;
      n += 2;
    }
    pieces[n] = apply(slice, text, [at + 1]);
    return pieces;
  }

  // A member's value as JSON writes it within its object (its toJSON given the member's name),
  // or undefined when it is left out.
  function memberText(name, value) {
    var one = stringify({ __proto__: null, [name]: value });
    return one === '{}' ? undefined : apply(slice, one, [stringify(name).length + 2, one.length - 1]);
  }

  // A long array among the arguments, written a part at a time: an array of its own kind,
  // without a toJSON of its own.
  function isLongArray(v) {
    return v !== null && typeof v === 'object' && isArray(v) && getPrototypeOf(v) === arrayPrototype &&
      typeof v.toJSON !== 'function' && v.length >= arrayPieceLength;
  }

  // The pieces' length as written, the long texts and arrays counted by what their JSON takes
  // at least: what was measured, unless the arguments changed meanwhile.
  function lengthOf(pieces) {
    var length = 0;
    for (var i = 0; i < pieces.length; i++) {
      var p = pieces[i];
      if (typeof p === 'string') length += p.length;
      else if (p.long !== undefined) length += p.long.length + 2;
      else if (p.array !== undefined) length += p.array.length * 2 + 1;
      else length += p.bytes.length * 2 - 1;
    }
    return length;
  }

  // Elements [at, end) of a long array as JSON writes them within it: the brackets at its start
  // and end only. Each element that has a toJSON of its own is written alone, with its index as
  // the key that toJSON is given, as when the array is written whole.
  function arrayPart(array, at, end) {
    var part = apply(arraySlice, array, [at, end]);
    var text = '';
    var run = 0;  // the start of the elements not written yet, none of them with a toJSON
    function flush(to) {
      if (to === run) return;
      var written = stringify(run === 0 && to === part.length ? part : apply(arraySlice, part, [run, to]));
      text += (text.length > 0 ? ',' : '') + apply(slice, written, [1, written.length - 1]);
    }
    for (var k = 0; k < part.length; k++) {
      var el = part[k];
      if (el !== null && typeof el === 'object' && typeof el.toJSON === 'function') {
        flush(k);
        var one = memberText(toText(at + k), el);
        text += (text.length > 0 ? ',' : '') + (one === undefined ? 'null' : one);
        run = k + 1;
      }
    }
    flush(part.length);
    return (at === 0 ? '[' : ',') + text + (end === array.length ? ']' : '');
  }

  // The numbers of bytes [at, end) of a binary payload, as JSON writes them in an array.
  function bytesPart(bytes, at, end) {
    return (at === 0 ? '' : ',') + apply(join, arrayFrom(apply(subarray, bytes, [at, end])), [',']);
  }

  function joined(pieces) {
    var text = '';
    for (var i = 0; i < pieces.length; i++) {
      var p = pieces[i];
      if (typeof p === 'string') text += p;
      else if (p.long !== undefined) text += stringify(p.long);
      else if (p.array !== undefined) text += arrayPart(p.array, 0, p.array.length);
      else text += p.bytes.length === 0 ? '' : bytesPart(p.bytes, 0, p.bytes.length);
    }
    return text;
  }

  // --- measuring a message: the length of its JSON text, without writing it ------------------
  //
  // The arguments are walked as JSON.stringify walks them (toJSON, boxed primitives, members
  // left out, cycles), a step at a time, so that a message of any shape is measured (or found
  // over the bound, which stops the walk) in tasks of at most measureSlice ms each. Long texts
  // are scanned for the characters JSON escapes; typed arrays are counted as the objects of
  // index keys JSON makes of them, a binary payload as its numbers.

  // Characters JSON writes as escapes: runs of the quote, the backslash and the controls, and
  // each surrogate (one of a pair stands as it is).
  var escaped = /["\\\u0000-\u001f]+|[\ud800-\udfff]/g;
  var textStep = 64 * 1024;

  function digits(n) {
    var d = 1;
    while (n >= 10) {
      n = (n - n % 10) / 10;
      d++;
    }
    return d;
  }

  function numberLength(v) {
    if (v !== v || v === Infinity || v === -Infinity) return 4;  // null
    if (v === 0) return 1;
    if (v % 1 === 0 && v < 9007199254740992 && v > -9007199254740992) return (v < 0 ? 1 : 0) + digits(v < 0 ? -v : v);
    return toText(v).length;
  }

  // The extra characters the escapes of text[at, end) take (end not between a pair's halves).
  // The part is scanned alone, so that no scan goes past it.
  function escapesIn(text, at, end) {
    var part = at === 0 && end === text.length ? text : apply(slice, text, [at, end]);
    var extra = 0;
    escaped.lastIndex = 0;
    for (;;) {
      var m = apply(exec, escaped, [part]);
      if (m === null) break;
      var from = m.index;
      var to = from + m[0].length;
      var first = apply(charCodeAt, part, [from]);
      if (first >= 0xd800 && first <= 0xdfff) {
        var next = from + 1 < part.length ? apply(charCodeAt, part, [from + 1]) : 0;
        if (first <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) escaped.lastIndex = from + 2;
        else extra += 5;
        continue;
      }
      for (var i = from; i < to; i++) {
        var c = apply(charCodeAt, part, [i]);
        extra += c === 0x22 || c === 0x5c || c === 8 || c === 9 || c === 10 || c === 12 || c === 13 ? 1 : c < 0x20 ? 5 : 0;
      }
    }
    return extra;
  }

  var ARRAY = 1;
  var OBJECT = 2;
  var TEXT = 3;
  var TYPED = 4;
  var BYTES = 5;

  // A walk over one value: `length` counts what was measured; done() once the whole is, or
  // once it is over `bound`.
  function Measure(bound) {
    this.length = 0;
    this.bound = bound;
    this.stack = [];
    this.open = new SetOf();
    this.skipped = false;  // a text left unscanned: the length is a lower bound
  }

  // Frames are added and taken by index: no method of the page's arrays takes part.
  function push(stack, frame) {
    stack[stack.length] = frame;
  }

  // The value of a member (`key` of its holder) as JSON writes it: the text's length for a
  // value written at once, -1 for one left out (undefined, a function, a symbol), or 0 once a
  // frame for it is on the stack (its length counted as the walk goes).
  Measure.prototype = {
    __proto__: null,
    member: function (value, key) {
      if (value !== null && (typeof value === 'object' || typeof value === 'bigint')) {
        var toJSON = value.toJSON;
        if (typeof toJSON === 'function') value = apply(toJSON, value, [toText(key)]);
      }
      if (value !== null && typeof value === 'object') {
        var proto = getPrototypeOf(value);
        if (proto !== objectPrototype && proto !== arrayPrototype && proto !== null) value = unboxed(value);
      }
      switch (typeof value) {
        case 'string':
          return this.text(value);
        case 'number':
          return numberLength(value);
        case 'boolean':
          return value ? 4 : 5;
        case 'bigint':
          throw new TypeErrorOf('JSON.stringify cannot serialize BigInt.');
        case 'object':
          break;
        default:
          return -1;
      }
      if (value === null) return 4;
      if (apply(setHas, this.open, [value])) throw new TypeErrorOf('JSON.stringify cannot serialize cyclic structures.');
      apply(setAdd, this.open, [value]);
      var length = typedLengthOf(value);
      if (length >= 0) {
        push(this.stack, { __proto__: null, kind: TYPED, value: value, at: 0, end: length });
      } else if (isArray(value)) {
        push(this.stack, { __proto__: null, kind: ARRAY, value: value, at: 0, end: value.length });
      } else {
        var names = keys(value);
        push(this.stack, { __proto__: null, kind: OBJECT, value: value, names: names, at: 0, end: names.length, written: 0 });
      }
      this.length += 2;  // the brackets
      return 0;
    },
    // A text: its length at once when short, else a frame that scans it; over the bound at
    // once when even its length alone is.
    text: function (value) {
      if (value.length < textStep) return value.length + 2 + escapesIn(value, 0, value.length);
      this.length += value.length + 2;
      if (this.length <= this.bound) push(this.stack, { __proto__: null, kind: TEXT, value: value, at: 0, end: value.length });
      else this.skipped = true;
      return 0;
    },
    // A binary payload: a digit and a comma for each byte at once (a payload that is over the
    // bound with one digit a byte is refused before any is read), the other digits as counted.
    bytes: function (bytes) {
      this.length += bytes.length > 0 ? 2 * bytes.length - 1 : 0;
      if (this.length <= this.bound) push(this.stack, { __proto__: null, kind: BYTES, value: bytes, at: 0, end: bytes.length });
      else this.skipped = true;
    },
    // Whether the length is the whole message's, not a lower bound of it.
    exact: function () {
      return this.stack.length === 0 && !this.skipped;
    },
    // Some of the walk; true when it has ended.
    step: function (until) {
      var stack = this.stack;
      // Work done since the clock was last read: a member or element counts one, a step of a
      // text or of a binary payload as many as it reads in 256 characters or 16 bytes.
      var work = 0;
      while (stack.length > 0 && this.length <= this.bound) {
        if (work >= 1024) {
          if (now() >= until) return false;
          work = 0;
        }
        work++;
        var f = stack[stack.length - 1];
        if (f.at >= f.end) {
          stack.length--;
          if (f.kind !== TEXT && f.kind !== BYTES) apply(setDelete, this.open, [f.value]);
          continue;
        }
        var i = f.at++;
        var v;
        var n;
        if (f.kind === BYTES) {
          // Many at once: one more digit from 10, and one more from 100.
          var end = i + 4096 < f.end ? i + 4096 : f.end;
          var bytes = f.value;
          var sum = 0;
          for (var b = i; b < end; b++) sum += (bytes[b] >= 10 ? 1 : 0) + (bytes[b] >= 100 ? 1 : 0);
          this.length += sum;
          f.at = end;
          work += 256;
        } else if (f.kind === TEXT) {
          var to = i + textStep < f.end ? i + textStep : f.end;
          if (to < f.end) {
            var unit = apply(charCodeAt, f.value, [to - 1]);
            if (unit >= 0xd800 && unit <= 0xdbff) to++;
          }
          this.length += escapesIn(f.value, i, to);
          f.at = to;
          work += 1024;
        } else if (f.kind === TYPED) {
          v = f.value[i];
          if (typeof v !== 'number') throw new TypeErrorOf('JSON.stringify cannot serialize BigInt.');
          // "i":v and a comma before all but the first.
          this.length += (i > 0 ? 1 : 0) + digits(i) + 3 + numberLength(v);
        } else if (f.kind === ARRAY) {
          v = f.value[i];
          n = typeof v === 'number' ? numberLength(v) : this.member(v, i);
          this.length += (i > 0 ? 1 : 0) + (n < 0 ? 4 : n);
        } else {
          var name = f.names[i];
          v = f.value[name];
          n = typeof v === 'number' ? numberLength(v) : this.member(v, name);
          if (n < 0) continue;
          // The member's name and colon, and a comma before all but the first written.
          // (A long name is scanned by a frame of its own, above its value's.)
          this.length += (f.written++ > 0 ? 1 : 0) + this.text(name) + 1 + n;
        }
      }
      return true;
    }
  };

  // A boxed number, text or boolean as its value; any other object as it is.
  function unboxed(value) {
    var unboxes = [numberValue, stringValue, booleanValue];
    for (var i = 0; i < unboxes.length; i++) {
      try {
        return apply(unboxes[i], value, []);
      } catch (e) {
        // not of that kind
      }
    }
    return value;
  }

  // The length of a typed array, or -1 for any other value.
  function typedLengthOf(value) {
    if (!isView(value)) return -1;
    try {
      return apply(typedLength, value, []);
    } catch (e) {
      return -1;
    }
  }

  // Measures the message of a call (`args` written out as JSON.stringify writes them, or the
  // binary payload's numbers) and gives `then` its length, and whether that is exact (not when
  // the walk stopped once over the bound). The first slice runs at once: a message that is
  // measured in it goes on in the same task.
  function measure(id, cmd, args, bytes, then, fail) {
    var head = stringify(message(id, cmd, bytes !== null ? args : {}));
    var m = new Measure(maxMessageLength);
    var simple = bytes === null && (args === undefined || args === null || typeof args === 'boolean' ||
      typeof args === 'number' || typeof args === 'function' || typeof args === 'symbol');
    if (simple) {
      // Written at once: small whatever it is.
      head = stringify(message(id, cmd, args));
      return then(head.length, true);
    }
    // The head's empty arguments ("{}" or "[]") stand where the arguments are measured.
    m.length = head.length - 2;
    if (bytes !== null) {
      m.length += 2;
      m.bytes(bytes);
    } else {
      var n = m.member(args, fieldArgs);
      if (n < 0) {
        // Left out, as JSON leaves it out.
        return then(stringify(message(id, cmd, args)).length, true);
      }
      m.length += n;
    }
    function go() {
      try {
        if (!m.step(now() + measureSlice)) return later(go, 0);
      } catch (e) {
        return fail(textOf(e));
      }
      then(m.length, m.exact());
    }
    go();
  }

  function tooLarge(length, exact) {
    return 'bridge refused: message too large (' + (exact ? '' : 'at least ') + length + ' characters, at most ' +
      maxMessageLength + ')';
  }

  // The large messages on their way to the module, and those waiting for their turn.
  var largeUnderWay = { __proto__: null };
  var largeCount = 0;
  var largeQueue = [];
  var largeQueueAt = 0;

  function startLarge() {
    while (largeCount < largeMessagesAtOnce && largeQueueAt < largeQueue.length) {
      var next = largeQueue[largeQueueAt];
      largeQueue[largeQueueAt++] = undefined;
      if (largeQueueAt === largeQueue.length) {
        largeQueue = [];
        largeQueueAt = 0;
      }
      if (waiting[next.id] === undefined) continue;
      largeUnderWay[next.id] = true;
      largeCount++;
      next.start();
    }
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
      // Written out only once measured, and the text let go once it is handed over, not kept
      // until the answer comes.
      function write(bytes) {
        var pieces = messagePieces(id, cmd, args, bytes);
        var length = lengthOf(pieces);
        if (length > maxMessageLength) {
          pieces = null;
          return fail(tooLarge(length, false));
        }
        send(joined(pieces));
      }
      function measured(length, exact, bytes) {
        try {
          if (length > maxMessageLength) return fail(tooLarge(length, exact));
          if (largeMessages === null || length < largeMessageLength) return write(bytes);
          // A large message waits its turn: the module takes a few at once.
          push(largeQueue, { __proto__: null, id: id, start: function () {
            try {
              var pieces = messagePieces(id, cmd, args, bytes);
              stage(pieces, send, fail);
            } catch (e) {
              fail(textOf(e));
            }
          } });
          startLarge();
        } catch (e) {
          fail(textOf(e));
        }
      }
      try {
        var bytes = binaryOf(args);
        measure(id, cmd, args, bytes, function (length, exact) { measured(length, exact, bytes); }, fail);
      } catch (e) {
        fail(textOf(e));
      }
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
      var p = pieces[piece];
      var binary = typeof p !== 'string' && p.bytes !== undefined;
      var array = typeof p !== 'string' && p.array !== undefined;
      var long = typeof p !== 'string' && !binary && !array;
      var text = binary ? p.bytes : array ? p.array : long ? p.long : p;
      var end = at + (binary ? bytesPieceLength : array ? arrayPieceLength : pieceLength);
      if (end < text.length) {
        // No pair of surrogates cut in two.
        var unit = binary || array ? 0 : apply(charCodeAt, text, [end - 1]);
        if (unit >= 0xd800 && unit <= 0xdbff) end++;
      } else {
        end = text.length;
      }
      var part = binary ? bytesPart(text, at, end) : array ? arrayPart(text, at, end) : long ? jsonPart(text, at, end)
        : at === 0 && end === text.length ? text : apply(slice, text, [at, end]);
      if (part.length > 0 && !apply(largeMessages.append, largeMessages.fns, [handle, part])) {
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
    if (largeUnderWay[id] === true) {
      // Its place goes to the next large message waiting.
      delete largeUnderWay[id];
      largeCount--;
      later(startLarge, 0);
    }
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
