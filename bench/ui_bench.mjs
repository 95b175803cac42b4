#!/usr/bin/env node
// How fast the interface draws long lists: the shipped build (ui/dist) in Debian's chromium with
// the browser tests' stand-in command channel, 50,000 contacts and a campaign of 5,000 jobs.
// Each figure is set beside a minimal windowed list of the same rows, fetched through the same
// channel and drawn in the same page; the two run alternately, and the medians are compared.
//
//   node bench/ui_bench.mjs [--reps N] [--contacts N] [--jobs N] [--soak-ms MS]
//                                            (after `npm ci && npm run build` in ui/)
//
// Prints `ratio NAME VALUE` (ours / baseline) for each figure, and the longest task while the
// campaign reloads once a second.
import { register } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const UI = fileURLToPath(new URL('../ui/', import.meta.url));
// The test helpers import playwright-core by name; it is installed in ui/.
const playwright = pathToFileURL(`${UI}node_modules/playwright-core/index.mjs`).href;
register(
  `data:text/javascript,${encodeURIComponent(
    `export async function resolve(s, c, next) {
       if (s === 'playwright-core') return { url: ${JSON.stringify(playwright)}, shortCircuit: true };
       return next(s, c);
     }`,
  )}`,
);
const { launch, openApp, startServer } = await import('../tests/ui/e2e/harness.js');
const { account, serve } = await import('../tests/ui/stand-in.js');

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const REPS = option('--reps', 9);
const CONTACTS = option('--contacts', 50000);
const JOBS = option('--jobs', 5000);
const SOAK_MS = option('--soak-ms', 10000);

// The core's answers, over data made in the page.
const COMMANDS = {
  list_contacts: (_a, d) => d.contacts,
  refresh_threads: (_a, d) => d.contacts,
  account_overview: () => ({ syncedAt: 1748746800 }),
  list_templates: () => [],
  list_jobs: ({ batchId, limit }, d) =>
    (batchId === null ? d.jobs : d.jobs.filter((j) => j.batchId === batchId)).slice(0, limit),
  list_batches: (_a, d) => d.batches,
  scheduler_info: () => ({
    accountId: 'a1', paused: false, quietNow: false, quietEnabled: false, quietFrom: '22:00',
    quietTo: '07:00', dailyCap: 0, sentToday: 0, capped: false, phoneDailyCap: 20,
    phoneSentToday: 0, phoneCapped: false,
  }),
};

// Runs in the page: contacts with Vietnamese names, times, pins, tags and groups; one campaign.
function makeData([contactCount, jobCount]) {
  let seed = 7;
  const rnd = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const family = ['Nguyễn', 'Trần', 'Lê', 'Phạm', 'Hoàng', 'Huỳnh', 'Phan', 'Vũ', 'Võ', 'Đặng', 'Bùi', 'Đỗ'];
  const middle = ['Văn', 'Thị', 'Hữu', 'Minh', 'Ngọc', 'Thanh', 'Đức', 'Quang'];
  const given = ['An', 'Bình', 'Chi', 'Dũng', 'Giang', 'Hà', 'Hải', 'Hoa', 'Khánh', 'Lan', 'Long', 'Mai', 'Nam', 'Phúc', 'Quân', 'Sơn', 'Tâm', 'Thảo', 'Trang', 'Tuấn', 'Vy', 'Yến'];
  const tags = ['VIP', 'Khách quen', 'Sỉ', 'Đã mua', 'Hỏi giá'];
  const now = Math.floor(Date.now() / 1000);
  const contacts = [];
  for (let i = 0; i < contactCount; i++) {
    const group = i % 10 === 0;
    contacts.push({
      accountId: 'a1',
      id: group ? `g${i}` : `u${i}`,
      kind: group ? 'group' : 'friend',
      name: group ? `Nhóm ${pick(given)} ${i}` : `${pick(family)} ${pick(middle)} ${pick(given)}`,
      avatar: null,
      source: 'sync',
      hidden: i % 97 === 0,
      raw: null,
      pinned: i % 500 === 0,
      unread: i % 13 === 0 ? Math.floor(rnd() * 150) : 0,
      lastMsgAt: rnd() < 0.6 ? now - Math.floor(rnd() * 60 * 86400) : null,
      excluded: i % 211 === 0,
      tags: rnd() < 0.1 ? [pick(tags)] : [],
    });
  }
  // In the core's order: by name, ignoring the case of ASCII letters.
  const nocase = (c) => c.name.replace(/[A-Z]/g, (x) => x.toLowerCase());
  contacts.sort((a, b) => (nocase(a) < nocase(b) ? -1 : nocase(a) > nocase(b) ? 1 : 0));
  const jobs = [];
  for (let i = 0; i < jobCount; i++) {
    const status = i < jobCount * 0.3 ? 'done' : i < jobCount * 0.35 ? 'failed' : 'pending';
    jobs.push({
      id: `job-${i}`, accountId: 'a1', targetId: `u${i}`, targetName: contacts[i % contactCount].name,
      text: `{Chào|Xin chào} {name}, shop có hàng mới ${i}`, runAt: now + i * 60, status,
      result: null, sentText: status === 'done' ? `Chào bạn, shop có hàng mới ${i}` : null,
      error: status === 'failed' ? 'Không mở được hội thoại\nchi tiết' : null, attempts: status === 'failed' ? 2 : 0,
      createdAt: now - 600, images: i % 4 === 0 ? ['/home/u/a.png'] : [], splitImages: false,
      batchId: 'b1', sentAt: status === 'done' ? now - 60 : null, viaGroupId: null,
      viaGroupName: i % 7 === 0 ? 'Nhóm Bán Hàng' : null, phone: null,
    });
  }
  const d = window.__mock.state.data;
  d.contacts = contacts;
  d.jobs = jobs;
  d.batches = [{
    id: 'b1', accountId: 'a1', name: 'Khuyến mãi', createdAt: now - 600, total: jobCount,
    pending: jobCount - Math.round(jobCount * 0.35), running: 0, done: Math.round(jobCount * 0.3),
    failed: Math.round(jobCount * 0.05), cancelled: 0, nextRunAt: now + 60,
  }];
}

// Runs in the page: the baseline, a minimal windowed list (fixed rows, only those in view drawn)
// over rows asked for through the same channel, with a search box over names normalised once.
function installBaseline() {
  const ROW = 44;
  const norm = (s) => String(s ?? '').replace(/\s+/g, ' ').trim().toLowerCase();
  const dateTime = new Intl.DateTimeFormat('vi-VN', {
    timeZone: 'Asia/Ho_Chi_Minh', hour12: false, year: 'numeric', month: 'numeric',
    day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
  });
  const box = document.createElement('div');
  box.id = 'baseline';
  box.style.cssText = 'position:fixed;left:0;top:0;width:700px;height:640px;background:#fff;z-index:99;display:none;flex-direction:column';
  box.innerHTML = '<input id="b-search"><div id="b-count"></div><div id="b-scroll" style="flex:1;overflow:auto"><div id="b-inner" style="position:relative"></div></div>';
  document.body.append(box);
  const scroll = box.querySelector('#b-scroll');
  const inner = box.querySelector('#b-inner');
  const count = box.querySelector('#b-count');
  const search = box.querySelector('#b-search');
  const state = { rows: [], keys: null, shown: [], text: null };
  function draw() {
    const first = Math.floor(scroll.scrollTop / ROW);
    const last = Math.min(state.shown.length, first + Math.ceil(scroll.clientHeight / ROW) + 1);
    inner.style.height = `${state.shown.length * ROW}px`;
    const parts = [];
    for (let i = first; i < last; i++) {
      const row = document.createElement('div');
      row.style.cssText = `position:absolute;left:0;right:0;height:${ROW}px;top:${i * ROW}px`;
      row.textContent = state.text(state.shown[i]);
      parts.push(row);
    }
    inner.replaceChildren(...parts);
  }
  function filter() {
    const needle = norm(search.value);
    // Names are normalised on the first search of a list, as the contacts screen does.
    if (needle !== '' && state.keys === null) state.keys = state.rows.map((r) => norm(r.name));
    state.shown = needle === '' ? state.rows : state.rows.filter((_r, i) => state.keys[i].includes(needle));
    count.textContent = String(state.shown.length);
    draw();
  }
  scroll.addEventListener('scroll', draw);
  search.addEventListener('input', filter);
  window.__baseline = {
    async open(cmd, args, kind) {
      box.style.display = 'flex';
      const rows = await window.__TORVANE__.core.invoke(cmd, args);
      state.rows = rows;
      state.keys = null;
      if (kind === 'contacts') {
        state.text = (r) => r.name;
      } else {
        state.text = (r) => `${dateTime.format(new Date(r.runAt * 1000))} ${r.targetName} ${r.text} ${r.status}`;
        const n = { pending: 0, done: 0, failed: 0 };
        for (const r of rows) if (n[r.status] !== undefined) n[r.status] += 1;
        count.dataset.counts = `${n.pending} chờ · ${n.done} xong · ${n.failed} lỗi`;
      }
      filter();
    },
    close() {
      box.style.display = 'none';
      state.rows = [];
      state.shown = [];
      search.value = '';
      inner.replaceChildren();
      count.textContent = '';
      delete count.dataset.counts;
    },
  };
}

// Runs in the page: starts `action` and gives the milliseconds until the page holds what `done`
// looks for (checked after each change to the page, so both sides are timed to the change that
// completes them, not to the next frame). Both are function texts.
function timeUntil([action, done]) {
  const act = new Function(`return (${action})`)();
  const ok = new Function(`return (${done})`)();
  return new Promise((resolve) => {
    const t0 = performance.now();
    let settled = false;
    const check = () => {
      if (settled || !ok()) return;
      settled = true;
      seen.disconnect();
      resolve(performance.now() - t0);
    };
    const seen = new MutationObserver(check);
    seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    Promise.resolve(act()).then(check);
  });
}

// Function texts are made functions in the page, so each side runs exactly the code given.
const timed = (page, action, done) => page.evaluate(timeUntil, [action.toString(), done.toString()]);
const run = (page, action) =>
  page.evaluate((src) => new Function(`return (${src})`)()(), action.toString());
const waitIn = (page, done) =>
  page.waitForFunction((src) => new Function(`return (${src})`)()(), done.toString(), {
    timeout: 120000,
    polling: 'raf',
  });

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Runs `ours` and `base` alternately (after one round unmeasured) and prints the ratio of medians.
async function compare(name, ours, base) {
  const a = [];
  const b = [];
  for (let i = 0; i <= REPS; i++) {
    const x = await ours();
    const y = await base();
    if (i > 0) {
      a.push(x);
      b.push(y);
    }
  }
  const ma = median(a);
  const mb = median(b);
  console.log(`# ${name}: ours ${ma.toFixed(1)} ms, baseline ${mb.toFixed(1)} ms (medians of ${REPS})`);
  console.log(`ratio ${name} ${(ma / mb).toFixed(2)}`);
}

const tab = (page, label) => page.locator('.tabs button', { hasText: label }).click();

async function contactsFigures(page) {
  const visibleButton = `Chọn ${CONTACTS} đang hiện`;
  await compare(
    'contacts_open_50k_vs_baseline',
    async () => {
      await tab(page, 'Zalo');
      await page.locator('.list').waitFor({ state: 'detached' });
      return timed(
        page,
        () => [...document.querySelectorAll('.tabs button')].find((b) => b.textContent.includes('Danh bạ')).click(),
        `() => document.querySelector('.list li .name') && [...document.querySelectorAll('.list .seg button')].some((b) => b.textContent === ${JSON.stringify(visibleButton)})`,
      );
    },
    async () => {
      const ms = await timed(
        page,
        () => window.__baseline.open('list_contacts', { accountId: 'a1', kind: null }, 'contacts'),
        `() => document.querySelector('#b-count').textContent === '${CONTACTS}' && document.querySelector('#b-inner').firstChild`,
      );
      await page.evaluate(() => window.__baseline.close());
      return ms;
    },
  );

  // One key into an empty search box.
  const key = 'h';
  const want = await page.evaluate(
    (k) => window.__mock.state.data.contacts.filter((c) => c.name.replace(/\s+/g, ' ').trim().toLowerCase().includes(k)).length,
    key,
  );
  const type = (selector, text) =>
    `() => { const el = document.querySelector(${JSON.stringify(selector)}); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, ${JSON.stringify(text)}); el.dispatchEvent(new Event('input', { bubbles: true })); }`;
  const ourCount = (n) =>
    `() => [...document.querySelectorAll('.list .seg button')].some((b) => b.textContent === 'Chọn ${n} đang hiện') && document.querySelector('.list li .name')`;
  const searchBox = '.list .toolbar input.grow';
  await tab(page, 'Danh bạ');
  await waitIn(page, ourCount(CONTACTS));
  await page.evaluate(() => window.__baseline.open('list_contacts', { accountId: 'a1', kind: null }, 'contacts'));
  await compare(
    'contacts_filter_key_50k_vs_baseline',
    async () => {
      const ms = await timed(page, type(searchBox, key), ourCount(want));
      await run(page, type(searchBox, ''));
      await waitIn(page, ourCount(CONTACTS));
      return ms;
    },
    async () => {
      const ms = await timed(page, type('#b-search', key), `() => document.querySelector('#b-count').textContent === '${want}'`);
      await run(page, type('#b-search', ''));
      await waitIn(page, `() => document.querySelector('#b-count').textContent === '${CONTACTS}'`);
      return ms;
    },
  );
  await page.evaluate(() => window.__baseline.close());
}

// Runs in the page: the campaign moves on by one job (the next pending one is sent).
function sendOne() {
  const d = window.__mock.state.data;
  const j = d.jobs.find((x) => x.status === 'pending');
  if (!j) return;
  j.status = 'done';
  j.sentAt = Math.floor(Date.now() / 1000);
  j.sentText = 'Chào bạn';
  d.batches[0].pending -= 1;
  d.batches[0].done += 1;
}

function countsText() {
  const n = { pending: 0, done: 0, failed: 0 };
  for (const j of window.__mock.state.data.jobs) if (n[j.status] !== undefined) n[j.status] += 1;
  return `${n.pending} chờ · ${n.done} xong · ${n.failed} lỗi`;
}

async function jobsFigures(page) {
  const summary = `() => (document.querySelector('.jobs > .muted.small') || {}).textContent || ''`;
  const campaignShown = (counts) =>
    `() => (${summary})() === 'Chiến dịch "Khuyến mãi": ' + ${JSON.stringify(counts)} && document.querySelector('.job-row')`;
  const campaignArgs = { accountId: 'a1', batchId: 'b1', limit: JOBS };
  await tab(page, 'Lịch gửi');
  await page.locator('.batch:not(.batch-all)').first().waitFor();
  await compare(
    'jobs_campaign_open_5k_vs_baseline',
    async () => {
      const counts = await page.evaluate(countsText);
      const ms = await timed(page, () => document.querySelector('.batch:not(.batch-all)').click(), campaignShown(counts));
      await page.locator('.batch.batch-all').click();
      await waitIn(page, `() => !(${summary})().startsWith('Chiến dịch')`);
      return ms;
    },
    async () => {
      const ms = await timed(
        page,
        `() => window.__baseline.open('list_jobs', ${JSON.stringify(campaignArgs)}, 'jobs')`,
        `() => document.querySelector('#b-count').textContent === '${JOBS}' && document.querySelector('#b-inner').firstChild`,
      );
      await page.evaluate(() => window.__baseline.close());
      return ms;
    },
  );

  // A reload after one job was sent, a second apart (as "jobs-changed" loads at most once a second).
  await page.locator('.batch:not(.batch-all)').first().click();
  await waitIn(page, campaignShown(await page.evaluate(countsText)));
  await run(page, `() => window.__baseline.open('list_jobs', ${JSON.stringify(campaignArgs)}, 'jobs')`);
  await compare(
    'jobs_campaign_reload_5k_vs_baseline',
    async () => {
      await page.waitForTimeout(1100);
      await page.evaluate(sendOne);
      const counts = await page.evaluate(countsText);
      return timed(page, () => window.__mock.emit('jobs-changed', null), campaignShown(counts));
    },
    async () => {
      await page.waitForTimeout(1100);
      await page.evaluate(sendOne);
      const counts = await page.evaluate(countsText);
      return timed(
        page,
        `() => window.__baseline.open('list_jobs', ${JSON.stringify(campaignArgs)}, 'jobs')`,
        `() => document.querySelector('#b-count').dataset.counts === ${JSON.stringify(counts)} && document.querySelector('#b-inner').firstChild`,
      );
    },
  );
  // The campaign runs: several "jobs-changed" a second for SOAK_MS, the list scrolled meanwhile;
  // the baseline reloads once a second under the same load, for the share of the channel.
  const soak = (kind) =>
    page.evaluate(
      ([ms, send, which, args]) =>
        new Promise((resolve) => {
          const step = new Function(`return (${send})`)();
          let max = 0;
          const seen = new PerformanceObserver((list) => {
            for (const e of list.getEntries()) max = Math.max(max, e.duration);
          });
          seen.observe({ type: 'longtask' });
          const box = document.querySelector(which === 'ours' ? '.jobs' : '#b-scroll');
          const t0 = performance.now();
          let ticks = 0;
          const timer = setInterval(() => {
            step();
            if (which === 'ours') window.__mock.emit('jobs-changed', null);
            else if (ticks % 4 === 0) window.__baseline.open('list_jobs', args, 'jobs');
            ticks += 1;
            box.scrollTop = (box.scrollTop + 400) % Math.max(1, box.scrollHeight - box.clientHeight);
            if (performance.now() - t0 > ms) {
              clearInterval(timer);
              setTimeout(() => {
                seen.disconnect();
                resolve(max);
              }, 1500);
            }
          }, 250);
        }),
      [SOAK_MS, sendOne.toString(), kind, campaignArgs],
    );
  await page.evaluate(() => window.__baseline.close());
  const longest = await soak('ours');
  await page.evaluate((args) => window.__baseline.open('list_jobs', args, 'jobs'), campaignArgs);
  const baseLongest = await soak('baseline');
  await page.evaluate(() => window.__baseline.close());
  console.log(`# longest task of the baseline reloading the same list once a second: ${baseLongest.toFixed(0)} ms`);
  console.log(`# longest task while a ${JOBS}-job campaign reloads once a second (0: none over 50 ms)`);
  console.log(`longest_task_ms jobs_campaign_reload_5k ${longest.toFixed(0)}`);
}

const [browser, server] = await Promise.all([launch(), startServer()]);
try {
  const { page, errors } = await openApp(
    browser,
    server.url,
    { accounts: [account('a1', 'Shop A', 'logged_in')], statuses: { a1: { windowOpen: true, loggedIn: true } } },
    { viewport: { width: 1440, height: 860 } },
  );
  await page.locator('.tabs button').first().waitFor();
  await serve(page, COMMANDS, {});
  await page.evaluate(makeData, [CONTACTS, JOBS]);
  await page.evaluate(installBaseline);
  await contactsFigures(page);
  await jobsFigures(page);
  if (errors.length) console.log(`# page errors: ${errors.join(' | ')}`);
} finally {
  await browser.close();
  await server.close();
}
