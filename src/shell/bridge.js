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
  // The longest message handed over (UTF-16 units of its JSON text), and how deep its arrays
  // and objects nest (the message object being one level); a longer or deeper one is refused
  // before it is handed over.
  var maxMessageLength = constants.maxMessageLength;
  var maxMessageDepth = constants.maxMessageDepth;
  // Messages at least this long (in UTF-16 units) go through the module, handed to it in
  // pieces of pieceLength units (a binary payload bytesPieceLength bytes), each piece in a task
  // of its own so that the page keeps drawing.
  var largeMessageLength = constants.largeMessageLength;
  var pieceLength = constants.pieceLength;
  var bytesPieceLength = constants.bytesPieceLength;
  // How many large messages go to the module at once; the others wait their turn.
  var largeMessagesAtOnce = constants.largeMessagesAtOnce;
  // A text at least this long is scanned this many units a step, and written where the
  // message is handed over; a task of the page's spends at most writeSlice ms writing a
  // message before it lets the page draw and goes on in a task of its own.
  var textStep = constants.textStep;
  var writeSlice = constants.writeSlice;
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
  var keys = Object.keys;
  var getPrototypeOf = Object.getPrototypeOf;
  var objectPrototype = Object.prototype;
  var isArray = Array.isArray;
  var join = Array.prototype.join;
  var subarray = Bytes.prototype.subarray;
  var typedSet = Bytes.prototype.set;
  var setPrototypeOf = Object.setPrototypeOf;
  var typedLength = Object.getOwnPropertyDescriptor(getPrototypeOf(Bytes.prototype), 'length').get;
  var numberValue = Number.prototype.valueOf;
  var stringValue = String.prototype.valueOf;
  var booleanValue = Boolean.prototype.valueOf;
  var exec = RegExp.prototype.exec;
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

  // A list of the bridge's own: an array without a prototype, so that no index setter a page
  // script defines on the arrays' prototype sees what is put in it.
  function list() {
    var a = [];
    setPrototypeOf(a, null);
    return a;
  }

  // The head of a call's message, its arguments left for the writer: an object without a
  // prototype whose fields are defined where it is written (no setter runs, and written out it
  // has no toJSON of a prototype to call).
  function message(id, cmd) {
    return { __proto__: null, [fieldCall]: id, [fieldDocument]: doc, [fieldKey]: key, [fieldCommand]: toText(cmd) };
  }

  // A copy of the bytes of a binary payload (an ArrayBuffer or a view of one), or null: the
  // page's own buffer may change after the call is made.
  function binaryOf(args) {
    if (args === null || typeof args !== 'object') return null;
    var view;
    if (isArrayBuffer(args)) view = new Bytes(args);
    else if (isView(args)) view = new Bytes(args.buffer, args.byteOffset, args.byteLength);
    else return null;
    var copy = new Bytes(apply(typedLength, view, []));
    apply(typedSet, copy, [view]);
    return copy;
  }

  // --- writing a message: one walk reads the arguments once and writes what it reads --------
  //
  // The arguments are written as JSON.stringify writes them (toJSON given its key, boxed
  // primitives, typed arrays as the objects of index keys JSON makes of them, members left
  // out, cycles refused), a step at a time, each value read once: a getter, a Proxy's trap or a
  // toJSON runs once, as in one JSON.stringify, and what is handed over is what was written
  // and counted. The walk stops as soon as the text is over the bound or nested deeper than
  // the program reads, and it runs in tasks of at most writeSlice ms each. A long text (a
  // file's content) is not copied: it is scanned for the characters JSON escapes, counted, and
  // written out where the message is handed over; so is a binary payload's copy, whose numbers
  // are counted by their digits.

  // Characters JSON writes as escapes: runs of the quote, the backslash and the controls, and
  // each surrogate (one of a pair stands as it is).
  var escaped = /["\\\u0000-\u001f]+|[\ud800-\udfff]/g;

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
  var TYPED = 3;
  var TEXT = 4;
  var BYTES = 5;
  // A value JSON leaves out (undefined, a function, a symbol).
  var LEFT_OUT = { __proto__: null };

  // A frame of the walk: an array, object or typed array open (`names` the object's keys), or
  // a long text or binary payload being scanned; [at, end) is what is left of it. A walk keeps
  // its frames and takes them again, level by level: a walk over many small objects makes no
  // frame for each.
  function Frame() {
    this.kind = 0;
    this.value = null;
    this.names = null;
    this.at = 0;
    this.end = 0;
    this.written = 0;  // an object's members written
  }
  Frame.prototype = { __proto__: null };

  // The digits of an integer that is exact as a number (n >= 0).
  function digits(n) {
    var d = 1;
    while (n >= 10) {
      n = (n - n % 10) / 10;
      d++;
    }
    return d;
  }

  // The text of an array of `n` slots, which the JSON parser makes as the array's own (no index
  // setter or getter a page script defines on the prototypes runs when one is written). Short
  // texts are joined into one piece runSize at a time at most (a small message's first fewer).
  function slotsText(n) {
    var text = '[""';
    for (var i = 1; i < n; i++) text += ',""';
    return text + ']';
  }
  var runSize = 4096;
  var runSlots = slotsText(runSize);
  var firstRunSlots = slotsText(64);

  // A number as JSON writes it.
  function numberText(v) {
    return v === v && v !== Infinity && v !== -Infinity ? toText(v) : 'null';
  }

  // One message's text as it is written: `pieces` (count of them) are texts, and long texts
  // and a binary payload ({ long } and { bytes }) written out where the message is handed over;
  // `length` counts every unit of it, those included. `refusal` is set once a bound is passed.
  function Writer() {
    this.length = 0;
    this.pieces = list();
    this.count = 0;
    this.run = parse(firstRunSlots);  // short texts (and integers) not joined into a piece yet
    this.runCount = 0;
    this.runLength = 0;
    this.stack = list();  // the arrays and objects open, and the long texts being scanned
    this.top = 0;
    this.frames = 0;  // frames made, the open ones and those to take again
    this.levels = 1;  // the message object
    this.skipped = false;  // a text left unscanned: the length is a lower bound
    this.refusal = null;
  }

  Writer.prototype = {
    __proto__: null,
    put: function (text) {
      if (this.run === null) this.run = parse(runSlots);
      this.run[this.runCount++] = text;
      this.runLength += text.length;
      this.length += text.length;
      if (this.runLength >= textStep || this.runCount === this.run.length) this.flush();
    },
    flush: function () {
      if (this.runCount === 0) return;
      var run = this.run;
      for (var k = this.runCount; k < run.length; k++) run[k] = '';
      this.pieces[this.count++] = apply(join, run, ['']);
      // The full-sized run only when more follows: a small message is written with its first.
      if (run.length < runSize) this.run = null;
      this.runCount = 0;
      this.runLength = 0;
    },
    piece: function (p) {
      this.flush();
      this.pieces[this.count++] = p;
    },
    frame: function (kind, value, names, end) {
      var f = this.top < this.frames ? this.stack[this.top] : (this.stack[this.frames++] = new Frame());
      this.top++;
      f.kind = kind;
      f.value = value;
      f.names = names;
      f.at = 0;
      f.end = end;
      f.written = 0;
    },
    // A number as JSON writes it: an integer as itself, which the join writes out as its digits
    // (no text made for each), any other as its text.
    number: function (v) {
      if (v % 1 === 0 && v < 9007199254740992 && v > -9007199254740992) {
        if (this.run === null) this.run = parse(runSlots);
        this.run[this.runCount++] = v;
        var n = (v < 0 ? 1 : 0) + digits(v < 0 ? -v : v);
        this.runLength += n;
        this.length += n;
        if (this.runLength >= textStep || this.runCount === this.run.length) this.flush();
      } else {
        this.put(numberText(v));
      }
    },
    // The value of member `key` of its holder as JSON takes it: after its toJSON and unboxed,
    // or LEFT_OUT.
    resolve: function (value, key) {
      if (value !== null && (typeof value === 'object' || typeof value === 'function' || typeof value === 'bigint')) {
        var toJSON = value.toJSON;
        if (typeof toJSON === 'function') value = apply(toJSON, value, [key]);
      }
      if (value !== null && typeof value === 'object' && !isArray(value)) {
        var proto = getPrototypeOf(value);
        if (proto !== objectPrototype && proto !== null) value = unboxed(value);
      }
      var type = typeof value;
      return type === 'undefined' || type === 'function' || type === 'symbol' ? LEFT_OUT : value;
    },
    // A resolved value: written at once, or its frame opened.
    value: function (value) {
      switch (typeof value) {
        case 'string':
          return this.text(value);
        case 'number':
          return this.number(value);
        case 'boolean':
          return this.put(value ? 'true' : 'false');
        case 'bigint':
          throw new TypeErrorOf('JSON.stringify cannot serialize BigInt.');
      }
      if (value === null) return this.put('null');
      for (var k = 0; k < this.top; k++) {
        if (this.stack[k].value === value && this.stack[k].kind <= TYPED) {
          throw new TypeErrorOf('JSON.stringify cannot serialize cyclic structures.');
        }
      }
      if (this.levels >= maxMessageDepth) {
        this.refusal = tooDeep();
        return;
      }
      this.levels++;
      var length = typedLengthOf(value);
      if (length >= 0) {
        this.frame(TYPED, value, null, length);
        this.put('{');
      } else if (isArray(value)) {
        this.frame(ARRAY, value, null, value.length);
        this.put('[');
      } else {
        var names = keys(value);
        this.frame(OBJECT, value, names, names.length);
        this.put('{');
      }
    },
    // A text: written at once when short, else counted, scanned by a frame of its own and
    // written where the message is handed over (at once over the bound when its length alone is).
    text: function (value) {
      if (value.length < textStep) {
        escaped.lastIndex = 0;
        if (apply(exec, escaped, [value]) !== null) return this.put(stringify(value));
        // Nothing escaped: the text as it is, between quotes, with no text made for it.
        this.put('"');
        this.put(value);
        return this.put('"');
      }
      this.piece({ __proto__: null, long: value });
      this.length += value.length + 2;
      if (this.length <= maxMessageLength) this.frame(TEXT, value, null, value.length);
      else this.skipped = true;
    },
    // A binary payload: a digit and a comma for each byte at once (a payload that is over the
    // bound with one digit a byte is refused before any is read), the other digits as counted.
    bytes: function (bytes) {
      this.put('[');
      this.piece({ __proto__: null, bytes: bytes });
      this.length += bytes.length > 0 ? 2 * bytes.length - 1 : 0;
      if (this.length <= maxMessageLength) this.frame(BYTES, bytes, null, bytes.length);
      else this.skipped = true;
      this.put(']');
    },
    // Whether the walk is over: all written, or a bound passed.
    done: function () {
      return this.top === 0 || this.refusal !== null || this.length > maxMessageLength;
    },
    // Some of the walk, until the clock reads `until`; true when it is over.
    step: function (until) {
      // Work done since the clock was last read: a member or element counts one, a step of a
      // text or of a binary payload as many as it reads in 64 characters or 16 bytes.
      var work = 0;
      while (!this.done()) {
        if (work >= 1024) {
          if (now() >= until) return false;
          work = 0;
        }
        work++;
        var f = this.stack[this.top - 1];
        var kind = f.kind;
        if (f.at >= f.end) {
          this.top--;
          f.value = null;
          f.names = null;
          if (kind <= TYPED) {
            this.levels--;
            this.put(kind === ARRAY ? ']' : '}');
          }
          continue;
        }
        var i = f.at++;
        var v;
        if (kind === ARRAY) {
          if (i > 0) this.put(',');
          v = f.value[i];
          if (typeof v === 'number') {
            this.number(v);
          } else {
            v = this.resolve(v, toText(i));
            if (v === LEFT_OUT) this.put('null');
            else this.value(v);
          }
        } else if (kind === OBJECT) {
          var name = f.names[i];
          v = this.resolve(f.value[name], name);
          if (v === LEFT_OUT) continue;
          this.put(f.written++ > 0 ? ',' : '');
          // (A long name is scanned by a frame of its own, below its value's.)
          this.text(name);
          this.put(':');
          this.value(v);
        } else if (kind === TYPED) {
          v = f.value[i];
          if (typeof v !== 'number') throw new TypeErrorOf('JSON.stringify cannot serialize BigInt.');
          this.put((i > 0 ? ',"' : '"') + i + '":' + numberText(v));
        } else if (kind === TEXT) {
          var to = i + textStep < f.end ? i + textStep : f.end;
          if (to < f.end) {
            var unit = apply(charCodeAt, f.value, [to - 1]);
            if (unit >= 0xd800 && unit <= 0xdbff) to++;
          }
          this.length += escapesIn(f.value, i, to);
          f.at = to;
          work += 1024;
        } else {
          // Many at once: one more digit from 10, and one more from 100.
          var end = i + 4096 < f.end ? i + 4096 : f.end;
          var bytes = f.value;
          var sum = 0;
          for (var b = i; b < end; b++) sum += (bytes[b] >= 10 ? 1 : 0) + (bytes[b] >= 100 ? 1 : 0);
          this.length += sum;
          f.at = end;
          work += 256;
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

  // Writes the message of a call (`args` as JSON.stringify writes them, or the binary
  // payload's numbers) and gives `then` the writer once the whole is written, or `refuse` the
  // refusal's text once a bound is passed. The first slice runs at once: a message that is
  // written in it goes on in the same task.
  function write(id, cmd, args, bytes, then, refuse, fail) {
    var w = new Writer();
    var head = stringify(message(id, cmd));
    w.put(apply(slice, head, [0, head.length - 1]));
    if (bytes !== null) {
      w.put(',' + stringify(fieldBytes) + ':');
      w.bytes(bytes);
    } else if (args === undefined || args === null) {
      w.put(',' + stringify(fieldArgs) + ':{}');
    } else {
      var value = w.resolve(args, fieldArgs);
      if (value !== LEFT_OUT) {
        w.put(',' + stringify(fieldArgs) + ':');
        w.value(value);
      }
    }
    function go() {
      try {
        if (!w.step(now() + writeSlice)) return later(go, 0);
      } catch (e) {
        w = null;
        return fail(textOf(e));
      }
      if (w.refusal === null && w.length <= maxMessageLength) {
        w.put('}');
        w.flush();
      }
      var refusal = w.refusal !== null ? w.refusal
        : w.length > maxMessageLength ? tooLarge(w.length, w.top === 0 && !w.skipped) : null;
      var written = w;
      w = null;
      if (refusal !== null) return refuse(refusal);
      then(written.pieces, written.count, written.length);
    }
    go();
  }

  function tooLarge(length, exact) {
    return 'bridge refused: message too large (' + (exact ? '' : 'at least ') + length + ' characters, at most ' +
      maxMessageLength + ')';
  }

  function tooDeep() {
    return 'bridge refused: message too large (at least ' + (maxMessageDepth + 1) + ' levels, at most ' +
      maxMessageDepth + ')';
  }

  // Part [at, end) of a long text written out as JSON: its characters escaped, the quotes at
  // its start and end only. A part never ends between the two halves of a pair of surrogates,
  // so the parts written out one after the other are the text written out whole.
  function jsonPart(text, at, end) {
    var part = stringify(apply(slice, text, [at, end]));
    return apply(slice, part, [at === 0 ? 0 : 1, end === text.length ? part.length : part.length - 1]);
  }

  // The numbers of bytes [at, end) of a binary payload, as JSON writes them in an array.
  function bytesPart(bytes, at, end) {
    return (at === 0 ? '' : ',') + apply(join, arrayFrom(apply(subarray, bytes, [at, end])), [',']);
  }

  // The message's text, whole.
  function joined(pieces, count) {
    var texts = list();
    for (var i = 0; i < count; i++) {
      var p = pieces[i];
      texts[i] = typeof p === 'string' ? p : p.long !== undefined ? stringify(p.long)
        : p.bytes.length === 0 ? '' : bytesPart(p.bytes, 0, p.bytes.length);
    }
    return apply(join, texts, ['']);
  }

  // The large messages on their way to the module, and those waiting for their turn.
  var largeUnderWay = { __proto__: null };
  var largeCount = 0;
  var largeQueue = list();
  var largeQueueAt = 0;
  var largeQueueEnd = 0;

  function startLarge() {
    while (largeCount < largeMessagesAtOnce && largeQueueAt < largeQueueEnd) {
      var next = largeQueue[largeQueueAt];
      largeQueue[largeQueueAt++] = undefined;
      if (largeQueueAt === largeQueueEnd) {
        largeQueue = list();
        largeQueueAt = 0;
        largeQueueEnd = 0;
      }
      if (waiting[next.id] === undefined) continue;
      largeUnderWay[next.id] = true;
      largeCount++;
      next.start();
    }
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
      // Handed over once written whole, and let go once it is, not kept until the answer comes.
      function written(pieces, count, length) {
        try {
          if (largeMessages === null || length < largeMessageLength) return send(joined(pieces, count));
          // A large message waits its turn: the module takes a few at once.
          largeQueue[largeQueueEnd++] = { __proto__: null, id: id, start: function () {
            var p = pieces;
            pieces = null;
            try {
              stage(p, count, send, fail);
            } catch (e) {
              fail(textOf(e));
            }
          } };
          startLarge();
        } catch (e) {
          fail(textOf(e));
        }
      }
      try {
        write(id, cmd, args, binaryOf(args), written, fail, fail);
      } catch (e) {
        fail(textOf(e));
      }
    });
  }

  // A large message's text goes to the module part by part, each in a task of its own; once
  // the module has sealed it and sent it to the program, the message's stand-in names it. When
  // the module cannot take it (too many at once), the message goes as any other; a failure on
  // the way (no memory for a part included) rejects the call.
  function stage(pieces, count, send, fail) {
    var handle = apply(largeMessages.begin, largeMessages.fns, []);
    if (typeof handle !== 'number' || handle < 0) return send(joined(pieces, count));
    var piece = 0;
    var at = 0;
    // About pieceLength units a task: short texts together, a long text or a binary payload
    // a part at a time.
    function next() {
      var batch = list();
      var n = 0;
      var size = 0;
      while (piece < count && size < pieceLength) {
        var p = pieces[piece];
        if (typeof p === 'string') {
          batch[n++] = p;
          size += p.length;
          piece++;
          continue;
        }
        var long = p.long !== undefined;
        var whole = long ? p.long : p.bytes;
        var end = at + (long ? pieceLength - size : bytesPieceLength);
        if (end < whole.length) {
          // No pair of surrogates cut in two.
          var unit = long ? apply(charCodeAt, whole, [end - 1]) : 0;
          if (unit >= 0xd800 && unit <= 0xdbff) end++;
        } else {
          end = whole.length;
        }
        var part = long ? jsonPart(whole, at, end) : end > at ? bytesPart(whole, at, end) : '';
        batch[n++] = part;
        size += long ? part.length : pieceLength;
        at = end;
        if (at === whole.length) {
          piece++;
          at = 0;
        }
      }
      var text = n === 1 ? batch[0] : apply(join, batch, ['']);
      batch = null;
      if (text.length > 0 && !apply(largeMessages.append, largeMessages.fns, [handle, text])) {
        pieces = null;
        return fail('bridge refused: the message could not be handed over');
      }
      if (piece < count) return later(step, 0);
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
