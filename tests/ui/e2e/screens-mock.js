// Adds commands to the stand-in channel of harness.js once the page is open (before a screen that
// needs them is shown). Each handler is a function (args, data, emit) that runs inside the page;
// `data` is window.__mock.state.data, which tests fill and read. Calls are recorded in the
// harness's call list and honour its `fail`, `hang` and `hold` settings.
import { mutate } from './harness.js';

export async function addCommands(page, handlers, data = {}) {
  const entries = Object.entries(handlers).map(([cmd, fn]) => [cmd, fn.toString()]);
  await page.evaluate(
    ([list, initial]) => {
      const mock = window.__mock;
      const state = mock.state;
      state.data = Object.assign(state.data || {}, initial);
      state.extra = state.extra || {};
      for (const [cmd, src] of list) state.extra[cmd] = new Function(`return (${src});`)();
      const core = window.__TORVANE__.core;
      if (core.__screens) return;
      const base = core.invoke;
      const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
      core.__screens = true;
      core.invoke = (cmd, args) => {
        const handler = state.extra[cmd];
        if (!handler || state.fail[cmd] !== undefined) return base(cmd, args);
        const rec = { cmd, args: clone(args), start: performance.now(), end: null };
        state.calls.push(rec);
        let outcome;
        try {
          outcome = { ok: true, value: clone(handler(clone(args) || {}, state.data, mock.emit)) };
        } catch (e) {
          outcome = { ok: false, value: e instanceof Error ? e.message : e };
        }
        return new Promise((resolve, reject) => {
          if (state.hang[cmd]) return;
          const answer = () => {
            rec.end = performance.now();
            if (outcome.ok) resolve(outcome.value);
            else reject(outcome.value);
          };
          if (state.hold[cmd]) state.held.push({ cmd, answer });
          else Promise.resolve().then(answer);
        });
      };
    },
    [entries, data],
  );
}

// Sets or clears failures of commands: {cmd: text} fails, {cmd: null} answers again.
export function setFailures(page, failures) {
  return mutate(
    page,
    (state, f) => {
      for (const [cmd, text] of Object.entries(f)) {
        if (text === null) delete state.fail[cmd];
        else state.fail[cmd] = text;
      }
    },
    failures,
  );
}

// Holds the answers of a command until `release` (harness.js) lets them go.
export function hold(page, cmd) {
  return mutate(page, (state, c) => {
    state.hold[c] = true;
  }, cmd);
}

// The answer the next open dialog gives (a path, or null for a cancelled dialog).
export function setDialog(page, answer) {
  return mutate(page, (state, a) => {
    state.dialog = a;
  }, answer);
}

export function readData(page) {
  return page.evaluate(() => window.__mock.state.data);
}
