// The bridge object the host puts into the page before any page script
// runs (shell/bridge.cpp injects it as a user script, called with the
// bridge key and the page's origin). Embedded at build time without these
// leading comment lines (scripts/gen-bridge-script.mjs). Minimal on
// purpose: the page's own shell modules wrap this object. The key lives
// only in this closure; the handler and JSON.parse are taken before any
// page script runs.
(function (key, origin) {
  'use strict';
  if (window.top !== window || location.origin !== origin) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  if (!h) return;
  var post = h.postMessage.bind(h);
  var send = window.fetch.bind(window);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var encode = encodeURIComponent;
  var decode = decodeURIComponent;
  var keysOf = Object.keys;
  var hasOwn = Object.hasOwn;
  var AB = ArrayBuffer;
  var Err = Error;
  var isArray = Array.isArray;
  var isView = AB.isView;
  var wellFormed = String.prototype.isWellFormed || function () {
    return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(this);
  };
  // Every call is numbered so the host can run them in the order they
  // were made, whichever of the two ways each one travels; the numbers
  // start again with every page load.
  var page = (function () {
    var b = new Uint8Array(16);
    crypto.getRandomValues(b);
    var s = '';
    for (var i = 0; i < b.length; i++) s += (b[i] + 256).toString(16).slice(1);
    return s;
  })();
  var seq = 0;
  // What WebKit cannot carry to the host: an own "__proto__" key vanishes
  // on the way (the host would see a different call), nesting a few
  // thousand levels deep kills the web process while it copies the call,
  // and binary data either crawls (a typed array goes element by element)
  // or arrives empty (an ArrayBuffer). Bytes travel as the body of a
  // request instead, so they must be one ArrayBuffer at the top level.
  function unfit(args) {
    var stack = [args], depth = [0];
    while (stack.length) {
      var v = stack[stack.length - 1], d = depth[depth.length - 1];
      stack.length--; depth.length--;
      if (d > 1000) return '参数嵌套超过 1000 层，传不到宿主';
      if (isView(v)) return '参数里有类型化数组，传不到宿主：请传它的 ArrayBuffer';
      if (v instanceof AB) {
        if (d !== 1) return '字节数据只能作为参数的一个键传给宿主';
        continue;
      }
      if (hasOwn(v, '__proto__')) return '参数里有名为“__proto__”的键，传不到宿主';
      var keys = keysOf(v);
      for (var i = 0; i < keys.length; i++) {
        var x = v[keys[i]];
        if (x !== null && typeof x === 'object') { stack[stack.length] = x; depth[depth.length] = d + 1; }
      }
    }
    return null;
  }
  var listeners = new Map();
  function text(e) { return e && typeof e.message === 'string' ? e.message : String(e); }
  // A failure with kinds comes as the mark and JSON: it becomes an error
  // whose message is the sentence, unchanged, with `code` (its own kind)
  // and `kinds` beside it (and `keptCopy`, the path of a copy the failed
  // write kept, and `system`, the system errors it tells of, each a number
  // and its words). Any other failure stays the plain sentence.
  var MARK = 'kestrelane-failure:';
  // An answer comes as text on the reply's failure channel, behind its own
  // mark (shell/bridge.cpp says why): it is the call's value, JSON.
  var ANSWER = 'kestrelane-answer:';
  function failure(t) {
    if (typeof t !== 'string' || t.indexOf(MARK) !== 0) return t;
    var f;
    try { f = parse(t.slice(MARK.length)); } catch (e) { return t; }
    if (!f || typeof f.message !== 'string' || !isArray(f.kinds)) return t;
    var kinds = [];
    for (var i = 0; i < f.kinds.length; i++) if (typeof f.kinds[i] === 'string') kinds[kinds.length] = f.kinds[i];
    var system = [];
    var named = isArray(f.system) ? f.system : [];
    for (var j = 0; j < named.length; j++) {
      var s = named[j];
      if (s && typeof s.code === 'number' && typeof s.text === 'string') system[system.length] = { code: s.code, text: s.text };
    }
    /** @type {Error & { code?: string | null, kinds?: string[], keptCopy?: string | null, system?: { code: number, text: string }[] }} */
    var err = new Err(f.message);
    err.code = kinds.length ? kinds[0] : null;
    err.kinds = kinds;
    err.keptCopy = typeof f.keptCopy === 'string' ? f.keptCopy : null;
    err.system = system;
    return err;
  }
  function rejection(e) { return e instanceof Err && isArray(/** @type {{ kinds?: unknown }} */ (e).kinds) ? e : text(e); }
  // A call with bytes, or one asking for bytes back ("binary"), goes as a
  // POST to the program's own scheme: the call in a header, the bytes as
  // the body, the answer as the response.
  function bulk(cmd, args, n) {
    var rest = {}, body = null, field = null, notText = [];
    var keys = keysOf(args);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i], v = args[k];
      if (v instanceof AB) {
        if (field !== null) throw '一次调用只能带一份字节数据';
        field = k; body = v;
      } else if (typeof v === 'string' && !wellFormed.call(v)) {
        notText[notText.length] = k; rest[k] = null;
      } else {
        rest[k] = v;
      }
    }
    var call = encode(stringify({ cmd: cmd, args: rest, field: field, notText: notText }));
    // WebKit passes no Content-Length on: the length told apart lets the
    // host refuse too large a body unread and take the rest in one buffer.
    return send(origin + '/__bridge', {
      method: 'POST', cache: 'no-store', body: body,
      headers: { 'X-Kestrelane-Key': key, 'X-Kestrelane-Page': page, 'X-Kestrelane-Seq': String(n), 'X-Kestrelane-Call': call,
        'X-Kestrelane-Length': String(body === null ? 0 : body.byteLength) }
    }).then(function (r) {
      var type = r.headers.get('Content-Type') || '';
      if (r.status !== 200) return r.text().then(function (t) { throw failure(t); });
      if (type.indexOf('application/octet-stream') !== 0) return r.text().then(parse);
      // Bytes with facts beside them: the facts came in a header.
      var field = r.headers.get('X-Kestrelane-Field');
      if (field === null) return r.arrayBuffer();
      var rest = parse(decode(r.headers.get('X-Kestrelane-Answer') || '{}'));
      return r.arrayBuffer().then(function (b) { rest[field] = b; return rest; });
    }, function (e) {
      // It never reached the host: later calls must not wait for it.
      post({ key: key, page: page, skip: n }).catch(function () {});
      throw text(e);
    });
  }
  function invoke(cmd, args) {
    var message = { key: key, cmd: String(cmd), args: args && typeof args === 'object' ? args : {} };
    try {
      var why = unfit(message.args);
      if (why) return Promise.reject(why);
      var a = message.args, keys = keysOf(a), viaBody = a.binary === true;
      for (var i = 0; i < keys.length && !viaBody; i++) viaBody = a[keys[i]] instanceof AB;
      // A number is given back when the call could not be sent at all
      // (nothing else can have taken one in between).
      var n = ++seq, sent;
      try {
        if (viaBody) return bulk(message.cmd, a, n).catch(function (e) { throw rejection(e); });
        message.page = page;
        message.seq = n;
        sent = post(message);
      } catch (e) {
        if (seq === n) seq--;
        throw e;
      }
      return sent.then(function (v) { return parse(v); }, function (e) {
        var t = text(e);
        if (t.indexOf(ANSWER) === 0) return parse(t.slice(ANSWER.length));
        throw failure(t);
      });
    } catch (e) {
      return Promise.reject(text(e));
    }
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  function emit(k, name, payloadJson) {
    if (k !== key) return;
    var set = listeners.get(name);
    if (!set) return;
    var payload = parse(payloadJson);
    Array.from(set).forEach(function (entry) {
      try { entry(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__KESTRELANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, _emit: emit }),
    enumerable: false, configurable: false, writable: false
  });
})
