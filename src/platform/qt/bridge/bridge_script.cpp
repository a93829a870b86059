/*
 * Builds the JavaScript injected into each web view. bridge_script wraps the web channel library,
 * the LABEL constant and BRIDGE_SCRIPT in one strict-mode function, which defines a frozen,
 * non-configurable window.__CVN_HOST__ with invoke, channel, listen and label. Calls made before
 * the web channel connects are queued and sent in order right after hello. The page keeps answers
 * and channel messages only when they carry its own 32-hex-digit token, and it delivers channel
 * messages in index order. link_interception_script is a separate script that sends new-window
 * link clicks to the opener command.
 */
#include "platform/qt/bridge/bridge_script.h"

#include "platform/json.h"

namespace cvn::platform::qt {
namespace {

// The bridge. Wire (web channel object "cvnHost"):
//   page -> host  hello(document)                                once per document, first
//                 call(document, id, name, argsJson, bytesBase64) argsJson "" = bytes payload
//   host -> page  answer(document, id, ok, kind, payload)        kind "json" | "bytes" | "error"
//                 channelMessage(document, channelId, index, json) index from 0 per channel
//                 event(name, json)
// A channel is kept until the page releases it (`release()` of the channel
// object); messages for a released channel are dropped.
// `document` is a random token each document makes for itself. Call and
// channel ids start at 1 in every document, so an answer or message is taken
// only when it carries this document's token: one meant for the document
// before a reload can never settle a call of the new one.
constexpr const char* BRIDGE_SCRIPT = R"JS(
  var CHANNEL_KEY = '__cvnChannel';
  var DOCUMENT = (function () {
    var words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (w) { return ('0000000' + w.toString(16)).slice(-8); }).join('');
  })();
  var host = null;
  var queued = [];
  var nextCallId = 1;
  var pending = new Map();
  var nextChannelId = 1;
  var channels = new Map();
  var listeners = new Map();

  function rethrowLater(error) { setTimeout(function () { throw error; }, 0); }

  function toBase64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function fromBase64(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function send(id, name, argsJson, bytes) {
    if (host) host.call(DOCUMENT, id, name, argsJson, bytes);
    else queued.push([id, name, argsJson, bytes]);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var argsJson;
      var bytes = '';
      try {
        if (args instanceof ArrayBuffer) {
          argsJson = '';
          bytes = toBase64(new Uint8Array(args));
        } else if (ArrayBuffer.isView(args)) {
          argsJson = '';
          bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        } else {
          argsJson = JSON.stringify(args === undefined ? {} : args);
          if (argsJson === undefined) argsJson = 'null';
        }
      } catch (error) {
        reject(String(error && error.message ? error.message : error));
        return;
      }
      var id = nextCallId++;
      pending.set(id, { resolve: resolve, reject: reject });
      send(id, String(name), argsJson, bytes);
    });
  }

  function onAnswer(document, id, ok, kind, payload) {
    if (document !== DOCUMENT) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === 'json') {
      var value;
      try { value = JSON.parse(payload); } catch (error) { call.reject('invalid answer from the host'); return; }
      call.resolve(value);
    } else if (kind === 'bytes') {
      call.resolve(fromBase64(payload));
    } else {
      call.reject(String(payload));
    }
  }

  function channel(onMessage) {
    if (typeof onMessage !== 'function') throw new TypeError('channel needs a message handler');
    var id = nextChannelId++;
    channels.set(id, { onMessage: onMessage, next: 0, held: new Map() });
    var reference = {};
    reference[CHANNEL_KEY] = id;
    // Once released, the channel's handler is dropped and its later messages with it.
    return Object.freeze({ id: id, toJSON: function () { return reference; }, release: function () { channels.delete(id); } });
  }

  function onChannelMessage(document, channelId, index, json) {
    if (document !== DOCUMENT) return;
    var state = channels.get(channelId);
    if (!state || index < state.next) return;
    state.held.set(index, json);
    while (state.held.has(state.next)) {
      var text = state.held.get(state.next);
      state.held.delete(state.next);
      state.next++;
      var message;
      try { message = JSON.parse(text); } catch (error) { continue; }
      try { state.onMessage(message); } catch (error) { rethrowLater(error); }
    }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler');
    event = String(event);
    var set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
      invoke('plugin:event|listen', { event: event }).catch(function () {});
    }
    var entry = { handler: handler };
    set.add(entry);
    var active = true;
    return function unlisten() {
      if (!active) return;
      active = false;
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) {
        listeners.delete(event);
        invoke('plugin:event|unlisten', { event: event }).catch(function () {});
      }
    };
  }

  function onEvent(name, json) {
    var set = listeners.get(name);
    if (!set) return;
    var payload = null;
    try { payload = JSON.parse(json); } catch (error) { payload = null; }
    Array.from(set).forEach(function (entry) {
      try { entry.handler(payload); } catch (error) { rethrowLater(error); }
    });
  }

  function connect(attempt) {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (attempt < 2000) setTimeout(function () { connect(attempt + 1); }, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (webChannel) {
      var h = webChannel.objects.cvnHost;
      if (!h) return;
      h.answer.connect(onAnswer);
      h.channelMessage.connect(onChannelMessage);
      h.event.connect(onEvent);
      h.hello(DOCUMENT);
      host = h;
      queued.splice(0).forEach(function (c) { h.call(DOCUMENT, c[0], c[1], c[2], c[3]); });
    });
  }

  Object.defineProperty(window, '__CVN_HOST__', {
    value: Object.freeze({ invoke: invoke, channel: channel, listen: listen, label: LABEL }),
    writable: false, configurable: false, enumerable: false
  });
  connect(0);
)JS";

// Handles a primary-button click on an <a> whose target is "_blank", or a click with Ctrl or Shift
// held, when the href resolves against the document's base URI to http, https, mailto or tel. Such
// a click is prevented and passed to plugin:opener|open_url, with errors swallowed. Clicks the
// page already prevented, clicks with Meta or Alt, and all other links keep their default.
constexpr const char* LINK_INTERCEPTION = R"JS(
(function () {
  'use strict';
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    var link = node && node.closest ? node.closest('a') : null;
    if (!link || !link.getAttribute('href')) return;
    // SVG links carry animated strings.
    var target = typeof link.target === 'string' ? link.target : link.target && link.target.baseVal;
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.getAttribute('href'), document.baseURI); } catch (error) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    var host = window.__CVN_HOST__;
    if (host) host.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

}  // namespace

// LABEL is declared before BRIDGE_SCRIPT, which reads it when it builds __CVN_HOST__. The web
// channel library comes first because connect() constructs a QWebChannel. All parts share one
// function scope, so only __CVN_HOST__ reaches window.
std::string bridge_script(const std::string& webchannel_js, const std::string& label) {
    std::string out;
    // The capacity covers the library plus 8192 bytes for the rest. If the rest is larger, the
    // only cost is a reallocation.
    out.reserve(webchannel_js.size() + 8192);
    // A second run in the same document returns here; otherwise it would throw when redefining the
    // non-configurable __CVN_HOST__.
    out += "(function () {\n'use strict';\nif (window.__CVN_HOST__) return;\n";
    out += webchannel_js;
    out += "\nvar LABEL = ";
    // The label becomes a JSON string literal, which is also a valid JavaScript literal. Quotes,
    // backslashes and non-ASCII are escaped, and invalid UTF-8 is replaced rather than thrown on;
    // "main" becomes "main" in quotes.
    out += Json(label).dump(-1, ' ', true, Json::error_handler_t::replace);
    out += ";\n";
    // The script polls for qt.webChannelTransport every 5 ms, for up to 2000 tries. Only the first
    // listener of an event sends plugin:event|listen, and removing the last one sends
    // plugin:event|unlisten. A channel message whose JSON does not parse is skipped but still
    // advances the expected index.
    out += BRIDGE_SCRIPT;
    out += "\n})();\n";
    return out;
}

// The script wraps itself in its own function and needs neither the library nor LABEL. It reads
// __CVN_HOST__ only when a click happens.
std::string link_interception_script() { return LINK_INTERCEPTION; }

}  // namespace cvn::platform::qt
