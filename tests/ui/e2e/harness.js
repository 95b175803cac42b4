// Drives the built interface (ui/dist) in Debian's chromium, each page with the stand-in for the
// desktop shell's channel (../stand-in.js) and a log of the texts its toast shows.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installStandIn } from '../stand-in.js';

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

// Runs inside the page before any of its scripts: keeps every text the toast shows, in order, so
// that a test still sees a toast that a busy machine let come and go between two looks.
function watchToasts() {
  const toasts = { texts: [], cursor: 0, shown: null };
  window.__toasts = toasts;
  new MutationObserver(() => {
    const el = document.querySelector('.toast');
    const text = el ? el.textContent : null;
    if (text !== toasts.shown && text !== null) toasts.texts.push(text);
    toasts.shown = text;
  }).observe(document, { subtree: true, childList: true, characterData: true });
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
  await page.addInitScript(installStandIn, fixture);
  await page.addInitScript(watchToasts);
  await page.goto(baseUrl);
  return { context, page, errors };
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

export const text = (page, sel) => page.locator(sel).innerText();

// Waits until a button shows `label` and the given disabled state.
export async function waitForButton(locator, label, disabled) {
  const button = locator.filter({ hasText: label });
  await button.waitFor();
  expect(await button.isDisabled()).toBe(disabled);
}

// Waits until the toast has shown `text` after the toasts already waited for: the whole text,
// or with `within` a text that contains it.
function waitForToast(page, text, within) {
  return page.waitForFunction(
    ([t, w]) => {
      const log = window.__toasts;
      const i = log.texts.findIndex((x, k) => k >= log.cursor && (w ? x.includes(t) : x === t));
      if (i < 0) return false;
      log.cursor = i + 1;
      return true;
    },
    [text, within],
    { timeout: 30000 },
  );
}

export const toast = (page, text) => waitForToast(page, text, false);
export const toastWithin = (page, text) => waitForToast(page, text, true);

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
