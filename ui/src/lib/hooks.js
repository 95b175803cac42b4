import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

// These functions are hooks: call them at the top level of a component.

// Subscribes through an event entry of `api` while the calling component is shown. The latest
// `handler` is called; a new handler never makes a new subscription. Events that arrive after
// the component went are dropped, and the subscription is ended as soon as it was in place.
export function watchEvent(entry, handler) {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let active = true;
    let end = null;
    entry((...a) => {
      if (active) latest.current(...a);
    }).then(
      (unlisten) => {
        if (active) end = unlisten;
        else unlisten();
      },
      () => {},
    );
    return () => {
      active = false;
      if (end) end();
    };
  }, [entry]);
}

// Calls `fn` at once and then every `ms` milliseconds while the component is shown; a new
// function or period restarts it.
export function pollEvery(fn, ms) {
  useEffect(() => {
    fn();
    const timer = setInterval(fn, ms);
    return () => clearInterval(timer);
  }, [fn, ms]);
}

// One call at a time for a button that creates, saves, imports or sends. `guard(handler)` gives
// a handler that calls `handler` and, while the promise it returns is pending, ignores further
// calls (they answer undefined), also a second click that arrives before the screen has drawn
// again. `busy` is true while a call runs, for the button's `disabled`.
export function useSubmit() {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const guard = useCallback(
    (handler) =>
      async (...args) => {
        if (running.current) return undefined;
        running.current = true;
        setBusy(true);
        try {
          return await handler(...args);
        } finally {
          running.current = false;
          setBusy(false);
        }
      },
    [],
  );
  return [guard, busy];
}
