/*
 * Holds the JavaScript that forms the page's end of the bridge, and the helper that makes it
 * runnable. Requests leave as JSON text of a command and its arguments through the `zz` message
 * handler; a reply starting with '1' resolves the promise with the JSON after it, and any other
 * first character rejects it. Events come in whole through `_event` or in parts through `_piece`,
 * and both paths end in `dispatch`. Once the DOM is ready, `__ready` is posted along the same path
 * as any command.
 */
#include "shell/bridge_script.hpp"

#include "shell/page_bridge.hpp"

namespace zz::shell {

// The script's own copy of the message cap: a message over it is refused in
// the page, before it is posted (and copied into this process).
static_assert(kMaxPageMessageBytes == 33554432);

// A function expression that does nothing until called. The check for `__ZZ__` makes a second run
// return before the handler is wrapped again, and `send` is bound before `postMessage` is
// redefined, so `post` skips the wrapper. With 256 early events held, further ones without a
// listener are dropped. If pieces 0 and 2 of 3 arrive, piece 2 finds one part gathered and clears
// it, and a late piece 1 is ignored.
const std::string_view kBridgeScript = R"JS(((quotesEveryMs) => {
  if (window.__ZZ__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zz;
  if (!handler) return;
  // Every message is text. WebKit never delivers a value it cannot copy
  // (an object holding a function), so its promise would never settle:
  // anything but text is answered here, as the program answers a bad message.
  const send = handler.postMessage.bind(handler);
  Object.defineProperty(handler, 'postMessage', {
    value: (message) => typeof message === 'string'
      ? send(message)
      : Promise.resolve('0' + JSON.stringify('Malformed bridge message: a message is a JSON text, not ' + typeof message)),
  });
  const listeners = new Map();
  // Events that arrive before the page listens for them are kept (a bounded
  // number) and handed to the first listener of their name.
  const early = [];
  let nextId = 1;
  let pieces = null;
  const dispatch = (event, payload) => {
    const l = listeners.get(event);
    if (!l || l.size === 0) {
      if (early.length < 256) early.push([event, payload]);
      return;
    }
    for (const cb of l.values()) {
      try { cb(payload); } catch (e) { console.error(e); }
    }
  };
  const post = (cmd, args) => {
    const text = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    // Its length in UTF-16 units never exceeds its UTF-8 bytes.
    if (text.length > 33554432)
      return Promise.reject('Malformed bridge message: more than the limit of 33554432 bytes');
    return send(text).then((reply) => {
      const value = JSON.parse(reply.slice(1));
      if (reply[0] === '1') return value;
      throw value;
    });
  };
  Object.defineProperty(window, '__ZZ__', {
    value: Object.freeze({
      invoke: (cmd, args) => post(String(cmd), args),
      listen: (event, callback) => {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, callback);
        for (let i = 0; i < early.length; ) {
          if (early[i][0] === event) {
            const [, payload] = early.splice(i, 1)[0];
            setTimeout(() => { try { callback(payload); } catch (e) { console.error(e); } }, 0);
          } else i++;
        }
        return post('plugin:event|listen', { event, handler: id }).then(() => () => {
          const l = listeners.get(event);
          if (l) l.delete(id);
          return post('plugin:event|unlisten', { event, eventId: id });
        });
      },
      // The pieces of one long event, in order; its text is read when the
      // last has come. A piece out of order drops what was gathered.
      _piece: (event, index, count, piece) => {
        if (index === 0) pieces = { event, count, parts: [] };
        if (!pieces || pieces.event !== event || pieces.count !== count || pieces.parts.length !== index) {
          pieces = null;
          return;
        }
        pieces.parts.push(piece);
        if (index + 1 < count) return;
        const text = pieces.parts.join('');
        pieces = null;
        dispatch(event, JSON.parse(text));
      },
      _event: dispatch,
      // How often at most the page is handed a quote batch, in ms.
      quotesEveryMs,
    }),
  });
  const ready = () => post('__ready', {});
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready, { once: true });
  else ready();
}))JS";

// Appends the argument list that turns the function expression into a call: 16 ms ends the script
// with "(16);". The count is an integer, so it needs no quoting.
std::string bridge_script(std::chrono::milliseconds quotes_every) {
    return std::string(kBridgeScript) + "(" + std::to_string(quotes_every.count()) + ");";
}

}  // namespace zz::shell
