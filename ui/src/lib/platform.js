// The desktop shell's command channel and event registry (window.__TORVANE__), installed into
// the page before any script of ours runs.

function channel() {
  return typeof window !== 'undefined' ? window.__TORVANE__ : undefined;
}

// Calls a named command; resolves with its JSON result, rejects with the core's error text.
export function invoke(cmd, args = {}) {
  const c = channel();
  if (!c || !c.core || typeof c.core.invoke !== 'function') {
    return Promise.reject('command channel unavailable');
  }
  try {
    return Promise.resolve(c.core.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes `handler` to the app event `name` from any source. Resolves, once the shell has
// registered the listener, with a function that ends the subscription. The handler receives
// {event, payload}.
export function listenEvent(name, handler) {
  const c = channel();
  if (!c || !c.event || typeof c.event.listen !== 'function') {
    return Promise.reject('command channel unavailable');
  }
  try {
    return Promise.resolve(c.event.listen(name, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The application's version text from the built-in configuration.
export function appVersion() {
  return invoke('shell_app_version', {});
}
