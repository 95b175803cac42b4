// Drives the built interface (ui/dist) in Debian's chromium with a stand-in for the desktop
// shell's channel. The stand-in answers commands from a small in-page state, records every call
// with its start and end time, and can emit app events.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const DIST = fileURLToPath(new URL('../../../ui/dist/', import.meta.url));

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves ui/dist the way the shell serves its asset table: unknown paths fall back to the page.
export async function startServer() {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error('ui/dist is missing: run `npm run build` in ui/ first');
  }
  const server = createServer(async (req, res) => {
    let path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (path === '/' || path.includes('..')) path = '/index.html';
    let body;
    try {
      body = await readFile(join(DIST, path));
    } catch {
      path = '/index.html';
      body = await readFile(join(DIST, path));
    }
    res.writeHead(200, { 'content-type': TYPES[extname(path)] || 'application/octet-stream' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
}

// Runs inside the page before any of its scripts.
function installMock(fixture) {
  const state = {
    accounts: fixture.accounts || [],
    statuses: fixture.statuses || {},
    contacts: fixture.contacts || [],
    dialog: fixture.dialog === undefined ? null : fixture.dialog,
    exportResult: fixture.exportResult || null,
    version: fixture.version === undefined ? '0.5.1' : fixture.version,
    trayHost: fixture.trayHost === undefined ? true : fixture.trayHost,
    fail: fixture.fail || {}, // cmd -> error text
    delay: fixture.delay || {}, // cmd -> ms, or a list of ms used call by call
    hang: fixture.hang || {}, // cmd -> true: never answers
    hold: fixture.hold || {}, // cmd -> true: answers only when the test releases it
    held: [],
    calls: [],
    listeners: [],
    nextId: 1,
  };
  const now = () => performance.now();
  const emit = (name, payload) => {
    for (const l of state.listeners.slice()) {
      if (l.name === name) l.handler({ event: name, payload });
    }
  };
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  const handlers = {
    shell_app_version: () => state.version,
    shell_tray_host: () => state.trayHost,
    shell_toast: () => null,
    list_accounts: () => state.accounts,
    add_account: ({ name }) => {
      const id = `acc${state.nextId++}`;
      const account = {
        id,
        name: name === null || String(name).trim() === '' ? `Tài khoản ${state.accounts.length + 1}` : name,
        zaloName: null,
        status: 'new',
        createdAt: 1700000000,
        lastSeen: null,
        avatar: null,
      };
      state.accounts.push(account);
      emit('accounts-changed', null);
      return account;
    },
    rename_account: ({ id, name }) => {
      const a = state.accounts.find((x) => x.id === id);
      if (a) a.name = name.trim();
      emit('accounts-changed', null);
      return null;
    },
    remove_account: ({ id }) => {
      state.accounts = state.accounts.filter((x) => x.id !== id);
      emit('accounts-changed', null);
      return null;
    },
    zalo_status: ({ accountId }) => state.statuses[accountId] || { windowOpen: false, loggedIn: false },
    set_zalo_viewport: () => null,
    sync_contacts: () => state.contacts,
    shell_open_url: () => null,
    shell_open_dialog: () => state.dialog,
    export_conversation: () => state.exportResult,
    zalo_call: () => null,
  };

  function invoke(cmd, args) {
    const rec = { cmd, args: clone(args), start: now(), end: null };
    state.calls.push(rec);
    let delay = state.delay[cmd] || 0;
    if (Array.isArray(delay)) {
      const n = state.calls.filter((c) => c.cmd === cmd).length - 1;
      delay = delay[n] || 0;
    }
    // Like the core, a command does its work when called; only its answer may come late.
    let outcome;
    if (state.fail[cmd] !== undefined) outcome = { ok: false, value: state.fail[cmd] };
    else if (!handlers[cmd]) outcome = { ok: false, value: `Command ${cmd} not found` };
    else {
      try {
        outcome = { ok: true, value: clone(handlers[cmd](clone(args) || {})) };
      } catch (e) {
        outcome = { ok: false, value: String(e) };
      }
    }
    return new Promise((resolve, reject) => {
      if (state.hang[cmd]) return;
      const answer = () => {
        rec.end = now();
        if (outcome.ok) resolve(outcome.value);
        else reject(outcome.value);
      };
      if (state.hold[cmd]) state.held.push({ cmd, answer });
      else if (delay) setTimeout(answer, delay);
      else Promise.resolve().then(answer);
    });
  }

  function listen(name, handler) {
    const l = { name, handler };
    state.listeners.push(l);
    return invoke('shell_listen', { event: name }).catch(() => null).then(() => () => {
      state.listeners = state.listeners.filter((x) => x !== l);
    });
  }
  handlers.shell_listen = () => state.listeners.length;

  const release = (cmd) => {
    delete state.hold[cmd];
    const now_ = state.held.filter((h) => h.cmd === cmd);
    state.held = state.held.filter((h) => h.cmd !== cmd);
    for (const h of now_) h.answer();
  };
  window.__mock = { state, emit, release };
  Object.defineProperty(window, '__TORVANE__', {
    value: Object.freeze({ core: { invoke }, event: { listen } }),
  });
}

// Opens the interface with the given fixture. `clock: true` installs a clock that stands still.
export async function openApp(browser, baseUrl, fixture = {}, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1440, height: 860 },
    timezoneId: 'America/New_York',
    locale: 'en-US',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (opts.clock) {
    // Time stands still from the start; tests move it with page.clock.runFor.
    await page.clock.install({ time: new Date('2025-06-01T03:00:00Z') });
    await page.clock.pauseAt(new Date('2025-06-01T03:00:10Z'));
  }
  await page.addInitScript(installMock, fixture);
  await page.goto(baseUrl);
  return { context, page, errors };
}

// Calls recorded so far, optionally only those of one command.
export function calls(page, cmd) {
  return page.evaluate(
    (c) => window.__mock.state.calls.filter((x) => !c || x.cmd === c),
    cmd || null,
  );
}

// Lets the answers of a command held with `hold` go.
export function release(page, cmd) {
  return page.evaluate((c) => window.__mock.release(c), cmd);
}

export function emit(page, name, payload = null) {
  return page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
}

// Changes the in-page state: `fn` gets the mock state.
export function mutate(page, fn, arg) {
  return page.evaluate(
    ([src, a]) => new Function('state', 'arg', `return (${src})(state, arg);`)(window.__mock.state, a),
    [fn.toString(), arg === undefined ? null : arg],
  );
}

// Registers hooks that start one browser and one server for the calling test file and close
// every page context after its test. Returns `open(fixture, opts)`.
export function useBrowser() {
  let browser;
  let server;
  let opened = [];
  beforeAll(async () => {
    [browser, server] = await Promise.all([launch(), startServer()]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    for (const o of opened) await o.context.close();
    opened = [];
  });
  return async (fixture, opts) => {
    const o = await openApp(browser, server.url, fixture, opts);
    opened.push(o);
    return o;
  };
}

// Answers the next prompt or confirmation; `answer` null dismisses it, true accepts it as it is.
// Resolves with what the dialog showed.
export function nextDialog(page, answer) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const seen = { type: d.type(), message: d.message(), defaultValue: d.defaultValue() };
      if (answer === null) await d.dismiss();
      else await d.accept(answer === true ? undefined : answer);
      resolve(seen);
    });
  });
}

export function account(id, name, status = 'new', extra = {}) {
  return { id, name, zaloName: null, status, createdAt: 1700000000, lastSeen: null, avatar: null, ...extra };
}
