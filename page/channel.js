// The page's command channel. The shell injects this script first, at document start, into the
// top frame of every web view, in the page's main world. It replaces "@TORVANE_SECRET@" with a
// secret drawn for the web view; the secret lives only inside this closure, so a sub-frame that
// posts to the message handler directly is refused by the shell.
//
// What pages get:
//   window.__TORVANE_INTERNALS__.invoke(cmd, args) -> Promise of the command's JSON result;
//       a failure rejects with the command's error text (a string).
//   window.__TORVANE__.core.invoke(cmd, args)       the same function.
//   window.__TORVANE__.event.listen(name, handler)  -> Promise of an unlisten function; the
//       handler receives {event, payload} for every app event of that name.
//   window.__TORVANE_INTERNALS__.dispatch(name, payload): called by the shell to deliver an event.
//
// Wire form: the channel posts one JSON text {"secret","cmd","args"} to the message handler
// "torvane" and gets back the JSON text of the result.
(function () {
  'use strict';
  if (window.__TORVANE_INTERNALS__) return;
  const secret = '@TORVANE_SECRET@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.torvane;
  const post = handler && typeof handler.postMessage === 'function'
    ? handler.postMessage.bind(handler)
    : null;
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject('command channel unavailable');
    let text;
    try {
      text = stringify({ secret: secret, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve()
      .then(() => post(text))
      .then((reply) => (typeof reply === 'string' ? parse(reply) : reply === undefined ? null : reply),
            (e) => Promise.reject(errorText(e)));
  }

  const listeners = new Map(); // event name -> Map(local id -> handler)
  let nextLocal = 1;

  function dispatch(name, payload) {
    const byId = listeners.get(name);
    if (!byId) return;
    for (const fn of Array.from(byId.values())) {
      try {
        fn({ event: name, payload: payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  function listen(name, fn) {
    const local = nextLocal++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(local, fn);
    return invoke('shell_listen', { event: name }).then(
      (id) => () => {
        const byId = listeners.get(name);
        if (byId) byId.delete(local);
        return invoke('shell_unlisten', { event: name, id: id }).catch(() => null);
      },
      (e) => {
        const byId = listeners.get(name);
        if (byId) byId.delete(local);
        return Promise.reject(e);
      });
  }

  const internals = Object.freeze({ invoke: invoke, dispatch: dispatch });
  Object.defineProperty(window, '__TORVANE_INTERNALS__', { value: internals });
  Object.defineProperty(window, '__TORVANE__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen }) }),
  });
})();
