// The stand-in for the desktop shell's command channel, one per page and so one per test. It
// answers commands from one table: the shell's own commands over the opening fixture, and the
// commands of the screens that a test adds with `serve` once the page is open. Every call is
// recorded with its start and end time; a command can be made to fail, answer late, hold its
// answer until released, or never answer; the stand-in can emit app events. It needs a `window`
// only, so the unit tests install it on a bare object.

// Runs inside the page before any of its scripts (or on a bare `window` in node).
export function installStandIn(fixture) {
  const state = {
    accounts: fixture.accounts || [],
    statuses: fixture.statuses || {},
    contacts: fixture.contacts || [],
    dialog: fixture.dialog === undefined ? null : fixture.dialog,
    exportResult: fixture.exportResult || null,
    version: fixture.version === undefined ? '0.5.1' : fixture.version,
    trayHost: fixture.trayHost === undefined ? true : fixture.trayHost,
    data: {}, // what the commands added with `serve` read and change; tests fill and read it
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

  // A handler is (args, data, emit) => answer; it throws the core's error text.
  const handlers = {
    shell_app_version: () => state.version,
    shell_tray_host: () => state.trayHost,
    shell_toast: () => null,
    shell_listen: () => state.listeners.length,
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

  function delayOf(cmd) {
    const delay = state.delay[cmd] || 0;
    if (!Array.isArray(delay)) return delay;
    const n = state.calls.filter((c) => c.cmd === cmd).length - 1;
    return delay[n] || 0;
  }

  // Like the core, a command does its work when called; only its answer may come late.
  function run(cmd, args) {
    if (state.fail[cmd] !== undefined) return { ok: false, value: state.fail[cmd] };
    if (!handlers[cmd]) return { ok: false, value: `Command ${cmd} not found` };
    try {
      return { ok: true, value: clone(handlers[cmd](clone(args) || {}, state.data, emit)) };
    } catch (e) {
      return { ok: false, value: e instanceof Error ? String(e) : e };
    }
  }

  function invoke(cmd, args) {
    const rec = { cmd, args: clone(args), start: now(), end: null };
    state.calls.push(rec);
    const delay = delayOf(cmd);
    const outcome = run(cmd, args);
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

  // Adds commands given as source text, and merges `initial` into the data they read.
  const serve = (list, initial) => {
    Object.assign(state.data, initial);
    for (const [cmd, src] of list) handlers[cmd] = new Function(`return (${src});`)();
  };

  const release = (cmd) => {
    delete state.hold[cmd];
    const due = state.held.filter((h) => h.cmd === cmd);
    state.held = state.held.filter((h) => h.cmd !== cmd);
    for (const h of due) h.answer();
  };

  window.__mock = { state, handlers, emit, release, serve };
  Object.defineProperty(window, '__TORVANE__', {
    value: Object.freeze({ core: { invoke }, event: { listen } }),
  });
}

// Adds the commands of a screen, once the page is open and before the screen is shown. Each
// handler (args, data, emit) runs inside the page, so it may use only its arguments; `data` is
// window.__mock.state.data, into which `initial` is merged.
export function serve(page, commands, initial = {}) {
  const list = Object.entries(commands).map(([cmd, fn]) => [cmd, fn.toString()]);
  return page.evaluate(([l, i]) => window.__mock.serve(l, i), [list, initial]);
}

// The data the served commands read and change.
export function data(page) {
  return page.evaluate(() => window.__mock.state.data);
}

// Changes the in-page state: `fn` gets the stand-in's state.
export function mutate(page, fn, arg) {
  return page.evaluate(
    ([src, a]) => new Function('state', 'arg', `return (${src})(state, arg);`)(window.__mock.state, a),
    [fn.toString(), arg === undefined ? null : arg],
  );
}

// Calls recorded so far, optionally only those of one command.
export function calls(page, cmd) {
  return page.evaluate(
    (c) => window.__mock.state.calls.filter((x) => !c || x.cmd === c),
    cmd || null,
  );
}

export function emit(page, name, payload = null) {
  return page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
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

// Holds the answers of a command until `release` lets them go.
export function hold(page, cmd) {
  return mutate(page, (state, c) => {
    state.hold[c] = true;
  }, cmd);
}

// Lets the answers of a command held with `hold` go.
export function release(page, cmd) {
  return page.evaluate((c) => window.__mock.release(c), cmd);
}

// The answer the next open dialog gives (a path, or null for a cancelled dialog).
export function setDialog(page, answer) {
  return mutate(page, (state, a) => {
    state.dialog = a;
  }, answer);
}

export function account(id, name, status = 'new', extra = {}) {
  return { id, name, zaloName: null, status, createdAt: 1700000000, lastSeen: null, avatar: null, ...extra };
}

export const SHOP = account('a1', 'Shop A', 'logged_in', { zaloName: 'Ngọc Anh' });

// Two accounts: one signed in with a web avatar, one new with an avatar that must never load.
export const twoAccounts = () => [
  account('a1', 'Shop A', 'logged_in', { zaloName: 'Ngọc Anh', avatar: 'https://avatar.invalid/a.jpg' }),
  account('a2', 'Cá nhân', 'new', { avatar: 'javascript:alert(1)' }),
];

// A stored contact of account a1: a synced friend unless `extra` says otherwise.
export function contact(id, name, extra = {}) {
  return {
    accountId: 'a1',
    id,
    kind: 'friend',
    name,
    avatar: null,
    source: 'sync',
    hidden: false,
    raw: null,
    pinned: false,
    unread: 0,
    lastMsgAt: null,
    excluded: false,
    tags: [],
    ...extra,
  };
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

// The templates as the core keeps them in data.templates; a saved name is trimmed.
export const templateCommands = {
  list_templates: (_a, d) => d.templates,
  save_template: (t, d) => {
    const saved = { ...t, id: t.id || 't9', name: t.name.trim(), createdAt: 1, updatedAt: 1 };
    d.templates = [...d.templates.filter((x) => x.id !== saved.id), saved];
    return saved;
  },
};

// The account settings as the core keeps them: read and written whole.
export const settingsCommands = {
  account_settings: (_a, d) => d.settings,
  save_account_settings: ({ settings }, d) => {
    d.settings = settings;
    d.saves = (d.saves || 0) + 1;
    return settings;
  },
};
