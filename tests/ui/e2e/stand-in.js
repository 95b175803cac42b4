// Commands of the screens for the stand-in channel of harness.js, added once the page is open and
// before the screen that needs them is shown. A handler (args, data, emit) runs inside the page;
// `data` is window.__mock.state.screenData, which tests fill and read. Calls are recorded with the
// harness's own and honour its `fail` and `hold` settings.
import { account, mutate } from './harness.js';

export async function serve(page, handlers, data = {}) {
  const list = Object.entries(handlers).map(([cmd, fn]) => [cmd, fn.toString()]);
  await page.evaluate(
    ([entries, initial]) => {
      const mock = window.__mock;
      const state = mock.state;
      state.screenData = Object.assign(state.screenData || {}, initial);
      state.screenHandlers = state.screenHandlers || {};
      for (const [cmd, src] of entries) state.screenHandlers[cmd] = new Function(`return (${src});`)();
      const core = window.__TORVANE__.core;
      if (core.__standIn) return;
      core.__standIn = true;
      // Every text the toast shows, in order, so that a test still sees a toast that a busy
      // machine let come and go between two looks.
      const log = { texts: [], cursor: 0, shown: null };
      window.__toastLog = log;
      new MutationObserver(() => {
        const el = document.querySelector('.toast');
        const text = el ? el.textContent : null;
        if (text !== log.shown && text !== null) log.texts.push(text);
        log.shown = text;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      const base = core.invoke;
      const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
      core.invoke = (cmd, args) => {
        const handler = state.screenHandlers[cmd];
        if (!handler || state.fail[cmd] !== undefined) return base(cmd, args);
        const rec = { cmd, args: clone(args), start: performance.now(), end: null };
        state.calls.push(rec);
        let outcome;
        try {
          outcome = { ok: true, value: clone(handler(clone(args) || {}, state.screenData, mock.emit)) };
        } catch (e) {
          outcome = { ok: false, value: e instanceof Error ? e.message : e };
        }
        return new Promise((resolve, reject) => {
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
    [list, data],
  );
}

export function data(page) {
  return page.evaluate(() => window.__mock.state.screenData);
}

// Sets failures: {cmd: text} fails from now on, {cmd: null} answers again.
export function failures(page, map) {
  return mutate(
    page,
    (state, f) => {
      for (const [cmd, text] of Object.entries(f)) {
        if (text === null) delete state.fail[cmd];
        else state.fail[cmd] = text;
      }
    },
    map,
  );
}

// Waits until the toast has shown exactly `text` after the toasts already waited for.
export function toast(page, text) {
  return page.waitForFunction(
    (t) => {
      const log = window.__toastLog;
      const i = log.texts.indexOf(t, log.cursor);
      if (i < 0) return false;
      log.cursor = i + 1;
      return true;
    },
    text,
    { timeout: 30000 },
  );
}

export const SETTINGS = {
  schedulerPaused: false,
  quietEnabled: true,
  quietFrom: '22:00',
  quietTo: '07:00',
  dailyCap: 150,
  phoneDailyCap: 20,
  hiddenPin: '2468',
  autoReplyEnabled: false,
};

export const SHOP = account('a1', 'Shop A', 'logged_in', { zaloName: 'Ngọc Anh' });

// The account settings as the core keeps them: read and written whole.
export const settingsCommands = {
  account_settings: (_a, d) => d.settings,
  save_account_settings: ({ settings }, d) => {
    d.settings = settings;
    d.saves = (d.saves || 0) + 1;
    return settings;
  },
};
