// Installed by bench/webkit_bench.py into both pages it compares (the interface and the bare
// list), so both sides are timed by the same code. Each timing starts an action and records the
// milliseconds until the page holds what `done` looks for and the frame that shows it has been
// painted (a task after the next animation frame). Results land in window.__bench.result, which
// the driver polls. Actions and checks are given as function texts.
(() => {
  if (window.__bench) return true;
  const fn = (src) => new Function(`return (${src})`)();
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const painted = () => frame().then(() => new Promise((resolve) => setTimeout(resolve, 0)));
  const holds = (done) => {
    try {
      return !!done();
    } catch (e) {
      return false;
    }
  };

  // Resolves with the milliseconds from now until `done` holds and is painted; checked after each
  // change to the page and at each frame (a scroll changes nothing that an observer sees).
  function until(action, done, timeoutMs) {
    return new Promise((resolve, reject) => {
      const t0 = performance.now();
      let settled = false;
      const finish = () => {
        settled = true;
        seen.disconnect();
        painted().then(() => resolve(performance.now() - t0));
      };
      const check = () => {
        if (!settled && holds(done)) finish();
      };
      const seen = new MutationObserver(check);
      seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      const tick = () => {
        if (settled) return;
        check();
        if (settled) return;
        if (performance.now() - t0 > timeoutMs) {
          settled = true;
          seen.disconnect();
          reject(new Error(`timed out after ${timeoutMs} ms`));
          return;
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      Promise.resolve()
        .then(action)
        .then(check, (e) => {
          settled = true;
          seen.disconnect();
          reject(e);
        });
    });
  }

  const bench = {
    result: null,
    run(promise) {
      bench.result = null;
      promise.then(
        (value) => {
          bench.result = { value };
        },
        (e) => {
          bench.result = { error: String(e && e.message ? e.message : e) };
        },
      );
      return true;
    },
    // One timed action.
    time(actionSrc, doneSrc, timeoutMs = 180000) {
      return bench.run(until(fn(actionSrc), fn(doneSrc), timeoutMs));
    },
    // Waits (untimed) until `done` holds, then until the page has been quiet for `quietMs`: no
    // long task and no change to the page.
    settle(doneSrc, quietMs = 300, timeoutMs = 180000) {
      const done = fn(doneSrc);
      return bench.run(
        (async () => {
          const t0 = performance.now();
          let changed = performance.now();
          const seen = new MutationObserver(() => {
            changed = performance.now();
          });
          seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
          try {
            for (;;) {
              const before = performance.now();
              await frame();
              const now = performance.now();
              if (now - before > 50) changed = now;
              if (holds(done) && now - changed >= quietMs) return now - t0;
              if (now - t0 > timeoutMs) throw new Error(`not settled after ${timeoutMs} ms`);
            }
          } finally {
            seen.disconnect();
          }
        })(),
      );
    },
    // Scrolls the element `boxSrc` gives by `step` pixels `steps` times, one step at a time; each
    // step is timed until the element at the middle of the box is a drawn row (`rowSrc` tells
    // a row from the space that stands in for rows not drawn) and painted. Gives every step's ms.
    scroll(boxSrc, rowSrc, steps, step, restMs = 250) {
      const box = fn(boxSrc)();
      const isRow = fn(rowSrc);
      return bench.run(
        (async () => {
          const times = [];
          for (let i = 0; i < steps; i++) {
            const r = box.getBoundingClientRect();
            const atMiddle = () => isRow(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
            const max = box.scrollHeight - box.clientHeight;
            const to = box.scrollTop + step > max ? 0 : box.scrollTop + step;
            times.push(
              await until(
                () => {
                  box.scrollTop = to;
                },
                () => Math.abs(box.scrollTop - to) < 2 && atMiddle(),
                10000,
              ),
            );
            await new Promise((resolve) => setTimeout(resolve, restMs));
          }
          return times;
        })(),
      );
    },
    // Sets an input's value as typing does (React reads the native setter's value).
    type(selector, text) {
      const el = document.querySelector(selector);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
  };
  window.__bench = bench;
  return true;
})();
