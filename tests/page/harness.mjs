// Shared setup of the page tests: the fixture server, headless Chromium, and a page that runs the
// bridge script behind a fake command channel exactly as the shell installs it (channel first,
// then the debugging flag, then the bridge script, all before the page's own scripts). The script
// is the debug form that test builds embed, joined from page/src by page/build.mjs.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';
import { bundle } from '../../page/build.mjs';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const require = createRequire(here('../../page/package.json'));
const { chromium } = require('playwright-core');

export const BRIDGE = await bundle('debug');
const SERVER = here('../fixture/server.mjs');

export const CHROMIUM_ARGS = ['--headless=new', '--no-sandbox', '--disable-gpu',
  '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'];

export function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SERVER, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fixture server exited with ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\d+)$/m.exec(out);
      if (m) resolve({ port: Number(m[1]), stop: () => child.kill('SIGTERM') });
    });
  });
}

// One server and one browser per test file; `env.port` and `env.browser` are set before tests run.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.port = env.server.port;
    env.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) env.server.stop();
  });
  return env;
}

// Page set-up that runs before the bridge script in every document, with options taken from the
// "qx" query parameter (JSON), so one browser page can serve many tests:
// - every page timer runs `scale` times as long as asked (0.1 by default), so the bridge's fixed
//   waits (and the fixture's own delays, in the same proportion) do not slow the suite down;
// - a fake command channel keeps every call in window.__calls; like the real one it carries JSON
//   text, so a value that cannot be written as JSON is refused;
// - the debugging flag and the chat host, as the shell sets them.
function pageSetup() {
  let o = {};
  try {
    o = JSON.parse(new URLSearchParams(location.search).get('qx') || '{}');
  } catch (e) {
    o = {};
  }
  const scale = o.scale ?? 0.1;
  const st = window.setTimeout.bind(window);
  const si = window.setInterval.bind(window);
  window.setTimeout = (fn, ms, ...rest) => st(fn, (Number(ms) || 0) * scale, ...rest);
  window.setInterval = (fn, ms, ...rest) => si(fn, (Number(ms) || 0) * scale, ...rest);

  window.__calls = [];
  const invoke = (cmd, args) => {
    let copy;
    try {
      copy = JSON.parse(JSON.stringify(args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    window.__calls.push({ cmd: String(cmd), args: copy });
    return Promise.resolve(null);
  };
  const where = o.channel ?? 'internals';
  if (where === 'internals') window.__TORVANE_INTERNALS__ = { invoke };
  else if (where === 'public') window.__TORVANE__ = { core: { invoke } };

  window.__QX_DEBUG = !!o.debug;
  if (o.host) window.__QX_CHAT_HOST = o.host;
}

async function newPage(env, script = BRIDGE) {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  await page.addInitScript(pageSetup);
  await page.addInitScript(script);
  return page;
}

// Opens the fixture (or `path`) with the bridge installed. Options: query (string after "?"),
// scale (timer scale, 0.1 by default), debug (window.__QX_DEBUG), chatHost (default: the
// fixture's own host), channel ("internals", "public" or "none"), fresh (a page of its own, not
// shared with other tests), script (another bridge script's text; implies fresh).
// `page.closeAll()` gives the page back for the next test of the file.
export async function openPage(env, opts = {}) {
  env.pool ??= [];
  if (opts.script) opts = { ...opts, fresh: true };
  const page = (!opts.fresh && env.pool.pop()) || await newPage(env, opts.script);
  page.errors.length = 0;
  const qx = { scale: opts.scale, debug: opts.debug, channel: opts.channel, host: opts.chatHost ?? `127.0.0.1:${env.port}` };
  const query = (opts.query ? `${opts.query}&` : '') + 'qx=' + encodeURIComponent(JSON.stringify(qx));
  await page.goto(`http://127.0.0.1:${env.port}${opts.path ?? '/'}?${query}`);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'bridge_event' && c.args.kind === 'ready'));
  page.closeAll = async () => {
    if (opts.fresh) return page.context().close();
    await page.goto('about:blank');
    env.pool.push(page);
  };
  return page;
}

let nextId = 1;

// Runs one page method through window.__qx.__handle and returns the bridge_result arguments
// {id, ok, data}. Fails when no answer, or more than one, arrives.
export async function call(page, method, params, timeout = 30000) {
  const id = `call-${nextId++}-"q\\`;
  await page.evaluate(([i, m, p]) => window.__qx.__handle(i, m, p), [id, method, params]);
  await page.waitForFunction(
    (i) => window.__calls.some((c) => c.cmd === 'bridge_result' && c.args.id === i),
    id, { timeout, polling: 25 });
  const answers = await page.evaluate(
    (i) => window.__calls.filter((c) => c.cmd === 'bridge_result' && c.args.id === i).map((c) => c.args),
    id);
  if (answers.length !== 1) throw new Error(`expected one answer for ${id}, got ${answers.length}`);
  return answers[0];
}

// The answer's data on success; throws with the page's error text otherwise.
export async function ok(page, method, params, timeout) {
  const r = await call(page, method, params, timeout);
  if (!r.ok) throw new Error(`${method} failed: ${r.data}`);
  return r.data;
}

export const fixture = (page) => page.evaluate(() => ({ log: window.__fixture.log, sent: window.__fixture.sent }));
export const events = (page, kind) => page.evaluate(
  (k) => window.__calls.filter((c) => c.cmd === 'bridge_event' && c.args.kind === k).map((c) => c.args.payload), kind);

// Images as the core sends them: {name, mime, b64}.
export const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

export function bmp2x2() {
  const w = 2, hgt = 2, row = 8; // 2 pixels × 3 bytes, padded to 4
  const data = Buffer.alloc(54 + row * hgt);
  data.write('BM', 0, 'ascii');
  data.writeUInt32LE(data.length, 2);
  data.writeUInt32LE(54, 10);
  data.writeUInt32LE(40, 14);
  data.writeInt32LE(w, 18);
  data.writeInt32LE(hgt, 22);
  data.writeUInt16LE(1, 26);
  data.writeUInt16LE(24, 28);
  data.writeUInt32LE(row * hgt, 34);
  for (let i = 54; i < data.length; i++) data[i] = 0x80;
  return data.toString('base64');
}
