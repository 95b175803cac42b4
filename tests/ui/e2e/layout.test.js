// The tables and long texts at the window sizes people use, measured in the engine: every column
// wide enough to read, the message preview on one line, no sideways scrolling from 1280 px, and
// words wrapped at spaces. With TORVANE_UI_SHOTS set to a folder, each screen is also saved there
// as a picture for a person to look at.
import { join } from 'node:path';
import { useBrowser } from './harness.js';
import { SETTINGS, SHOP, serve, settingsCommands, templateCommands } from '../stand-in.js';

const open = useBrowser();

const SIZES = [
  [1024, 640],
  [1280, 800],
  [1366, 768],
  [1920, 1080],
];
// Narrower than this a column no longer shows a name or a few words.
const READABLE_PX = 90;

const NOW = Math.floor(Date.now() / 1000);
const LONG_TEXT =
  'Chào {anh/chị|mình} {name}, shop vừa về hàng mới: áo khoác gió, giày thể thao và túi xách. ' +
  'Giảm 20% cho đơn từ 300k đến hết Chủ nhật, nhắn shop để được tư vấn nhé!';

const job = (id, status, extra = {}) => ({
  id, accountId: 'a1', targetId: `u-${id}`, targetName: 'Nguyễn Thị Thanh Hương', text: LONG_TEXT,
  runAt: NOW - 600, status, result: null, sentText: null, error: null, attempts: 0, createdAt: NOW - 900,
  images: [], splitImages: false, batchId: 'b1', sentAt: null, viaGroupId: null, viaGroupName: null,
  phone: null, ...extra,
});
const batch = (id, name, counts) => ({
  id, accountId: 'a1', name, createdAt: NOW - 1000, total: 0, pending: 0, running: 0, done: 0,
  failed: 0, cancelled: 0, nextRunAt: null, ...counts,
});
const request = (id, name, status, extra = {}) => ({
  id, accountId: 'a1', uid: `uid-${id}`, name, groupId: 'g1', groupName: 'Hội những người yêu cây cảnh Sài Gòn',
  status, message: null, error: null, createdAt: NOW - 3 * 86400, sentAt: null, recalledAt: null,
  updatedAt: NOW - 3600, phone: null, ...extra,
});

const fixture = () => ({
  settings: { ...SETTINGS },
  jobs: [
    job('j1', 'pending', { images: ['/p/a.png'], error: 'Không mở được hội thoại', attempts: 1 }),
    job('j2', 'done', { images: ['/p/a.png', '/p/b.png'], sentAt: NOW - 100 }),
    job('j3', 'failed', { error: 'Hết thời gian chờ trang Zalo trả lời khi mở hội thoại', attempts: 2 }),
    job('j4', 'cancelled', { text: 'Ngắn' }),
    job('j5', 'pending', { viaGroupName: 'Nhóm Sỉ Lẻ Quần Áo', phone: '0901234567' }),
    // Enough rows for the box to scroll, so that its scroll bar takes its width too.
    ...Array.from({ length: 25 }, (_, i) => job(`k${i}`, 'done', { text: 'Chào {name}' })),
  ],
  batches: [
    batch('b1', 'Khuyến mãi cuối tuần tháng Sáu', {
      total: 8, done: 3, failed: 1, cancelled: 1, pending: 3, nextRunAt: NOW + 3600,
    }),
    batch('b2', 'Tết', { total: 2, done: 2 }),
  ],
  requests: [
    request('r1', 'Trần Văn Phúc Hậu', 'queued'),
    request('r2', 'Lê Thị Minh Khai', 'sent', { sentAt: NOW - 600 }),
    request('r3', 'Phạm Quốc Bảo', 'recalled', { sentAt: NOW - 7200, recalledAt: NOW - 600 }),
    request('r4', 'Đỗ Hoàng Yến', 'failed', { error: 'Không tìm thấy người này' }),
    request('r5', 'Vũ Thanh Tâm', 'accepted'),
    request('r6', 'Khách theo số', 'queued', { phone: '0912345678', groupId: '', groupName: '' }),
  ],
  friendSettings: {
    enabled: true, autoRecall: true, perDay: 20, gapSecs: 90, recallDays: 7,
    message: 'Xin chào {name}', phoneMessage: 'Chào bạn', sentToday: 2,
  },
  templates: [
    { id: 't1', accountId: 'a1', name: 'Chào khách mới', text: LONG_TEXT, images: [], splitImages: false, createdAt: NOW, updatedAt: NOW },
  ],
  rules: [
    {
      id: 'r1', accountId: 'a1', keywords: 'giá, bảng giá, ship', matchMode: 'contains', scope: 'all',
      reply: LONG_TEXT, cooldownSecs: 0, enabled: true, createdAt: NOW, updatedAt: NOW,
    },
  ],
});

const commands = {
  ...settingsCommands,
  ...templateCommands,
  list_jobs: (_a, d) => d.jobs,
  list_batches: (_a, d) => d.batches,
  scheduler_info: () => ({
    accountId: 'a1', paused: false, quietNow: false, quietEnabled: false, quietFrom: '22:00', quietTo: '07:00',
    dailyCap: 150, sentToday: 12, capped: false, phoneDailyCap: 20, phoneSentToday: 0, phoneCapped: false,
  }),
  friend_list: (_a, d) => d.requests,
  friend_settings: (_a, d) => d.friendSettings,
  list_contacts: () => [],
  friend_preview_message: (a) => a.template,
  list_auto_replies: (_a, d) => d.rules,
  auto_reply_log: () => [],
  list_thread_autoreply: () => [],
  app_settings: () => ({ notifications: true, preventSleep: false, closeToTray: true, autostart: false }),
  account_overview: () => ({ sentToday: 0, dailyCap: 150, syncedAt: null, quietNow: false, paused: false }),
};

async function openTab(size, tab, ready) {
  const [width, height] = size;
  const o = await open({ accounts: [SHOP] }, { viewport: { width, height } });
  await o.page.locator('.tabs button', { hasText: tab }).waitFor();
  await serve(o.page, commands, fixture());
  await o.page.locator('.tabs button', { hasText: tab }).click();
  await o.page.locator(ready).first().waitFor();
  return o;
}

async function shot(page, name, size) {
  const dir = process.env.TORVANE_UI_SHOTS;
  if (dir) await page.screenshot({ path: join(dir, `${name}-${size[0]}x${size[1]}.png`) });
}

// Whether the text of a cell fits inside its padding, to the fraction of a pixel.
function textFits(cell) {
  const range = document.createRange();
  range.selectNodeContents(cell);
  const s = getComputedStyle(cell);
  const room = cell.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  return range.getBoundingClientRect().width <= room + 0.01;
}

// Per header cell of the table in `box`: its text, its width and whether its text fits.
function headers(page, box) {
  return page.locator(`${box} table th`).evaluateAll(
    (ths, fits) => {
      const textFits = new Function(`return ${fits}`)();
      return ths.map((th) => ({ text: th.textContent, width: th.getBoundingClientRect().width, fits: textFits(th) }));
    },
    textFits.toString(),
  );
}

// Texts of the cells of a locator that do not fit.
function cutCells(cells) {
  return cells.evaluateAll(
    (cells, fits) => {
      const textFits = new Function(`return ${fits}`)();
      return cells.filter((c) => !textFits(c)).map((c) => c.textContent);
    },
    textFits.toString(),
  );
}

// Whether the box scrolls sideways.
const scrollsSideways = (page, box) => page.locator(box).evaluate((el) => el.scrollWidth > el.clientWidth + 1);

// Words (runs of letters and digits) of the elements' texts that the layout splits over two
// lines: pieces of one word on the same line overlap vertically, those on two lines do not.
function splitWords(page, selector) {
  return page.locator(selector).evaluateAll((els) => {
    const out = [];
    for (const el of els) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const re = /[\p{L}\p{M}\p{N}]+/gu;
        for (let m = re.exec(node.data); m; m = re.exec(node.data)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const rects = [...range.getClientRects()].filter((r) => r.width > 0);
          if (rects.some((a) => rects.some((b) => b.top >= a.bottom - 1))) out.push(m[0]);
        }
      }
    }
    return out;
  });
}

describe.each(SIZES)('at %i×%i', (width, height) => {
  const size = [width, height];

  test('jobs table: readable columns, the message on one line, rows one line tall', async () => {
    const { page } = await openTab(size, 'Lịch gửi', '.job-row');
    await shot(page, 'jobs', size);
    const cols = await headers(page, '.jobs');
    expect(cols.map((c) => c.text)).toEqual(['', 'Thời gian', 'Người nhận', 'Nội dung', 'Trạng thái', 'Kết quả', '']);
    for (const c of cols.slice(1, 6)) {
      expect(c.fits, `header "${c.text}" fits`).toBe(true);
      expect(c.width, `column "${c.text}"`).toBeGreaterThanOrEqual(READABLE_PX);
    }
    if (width >= 1280) expect(await scrollsSideways(page, '.jobs')).toBe(false);
    // A campaign's long state does not squeeze its name away.
    const names = await page
      .locator('.batch-name')
      .evaluateAll((els) => els.map((e) => [e.textContent, e.clientWidth, Math.min(120, e.scrollWidth)]));
    for (const [name, shown, wanted] of names) expect(shown, name).toBeGreaterThanOrEqual(wanted);

    expect(await cutCells(page.locator('.job-row td:nth-child(2)')), 'times shown whole').toEqual([]);
    expect(await cutCells(page.locator('.job-row td:nth-child(5)')), 'statuses shown whole').toEqual([]);
    const first = page.locator('.job-row').first();
    expect(await cutCells(first.locator('td').nth(3)), 'the long message is cut').toHaveLength(1);
    const preview = await first.locator('td').nth(3).evaluate((td) => {
      const s = getComputedStyle(td);
      return { whiteSpace: s.whiteSpace, overflow: s.textOverflow };
    });
    expect(preview).toEqual({ whiteSpace: 'nowrap', overflow: 'ellipsis' });
    // A row without lines under the name is one line of text and the row buttons.
    const rowHeights = await page.locator('.job-row').evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height));
    for (const h of rowHeights.slice(0, 4)) expect(h).toBeLessThan(40);
    expect(await splitWords(page, '.job-row td:nth-child(3)')).toEqual([]);

    // The detail row still shows the whole text, wrapped at spaces.
    await first.locator('td').nth(2).click();
    await page.locator('.job-detail pre').first().waitFor();
    await shot(page, 'jobs-detail', size);
    expect(await page.locator('.job-detail pre').first().innerText()).toBe(LONG_TEXT);
    expect(await splitWords(page, '.job-detail pre')).toEqual([]);
  });

  test('friends table: readable columns, the time whole, no sideways scrolling', async () => {
    const { page } = await openTab(size, 'Kết bạn', '.friends-table tbody tr');
    await shot(page, 'friends', size);
    const cols = await headers(page, '.friends-table');
    expect(cols.map((c) => c.text)).toEqual(['Tên', 'Nhóm', 'Trạng thái', 'Thời gian', '']);
    for (const c of cols.slice(0, 4)) {
      expect(c.fits, `header "${c.text}" fits`).toBe(true);
      expect(c.width, `column "${c.text}"`).toBeGreaterThanOrEqual(READABLE_PX);
    }
    if (width >= 1280) expect(await scrollsSideways(page, '.friends-table')).toBe(false);
    expect(await cutCells(page.locator('.friends-table tbody td:nth-child(4)')), 'times shown whole').toEqual([]);
    // Rows are one line tall but for the error under a failed status, and every cell is a real
    // cell of its row (its borders line up with the others).
    const rows = await page.locator('.friends-table tbody tr[data-index]').evaluateAll((trs) =>
      trs.map((tr) => ({
        height: tr.getBoundingClientRect().height,
        failed: tr.textContent.includes('Lỗi'),
        cellsFill: [...tr.cells].every((td) => Math.abs(td.getBoundingClientRect().height - tr.getBoundingClientRect().height) < 1),
      })),
    );
    for (const r of rows) {
      expect(r.cellsFill).toBe(true);
      if (!r.failed) expect(r.height).toBeLessThan(34);
    }
    // Every row button is inside its cell.
    const outside = await page.locator('.friends-table tbody td:last-child').evaluateAll((tds) =>
      tds.filter((td) => [...td.querySelectorAll('button')].some(
        (b) => b.getBoundingClientRect().right > td.getBoundingClientRect().right + 1,
      )).length,
    );
    expect(outside).toBe(0);
    expect(await splitWords(page, '.friends-table tbody td')).toEqual([]);
  });

  test('templates and auto-reply rules wrap their words at spaces', async () => {
    const { page } = await openTab(size, 'Cài đặt', '.settings-seg');
    await page.locator('.settings-seg button', { hasText: 'Mẫu tin nhắn' }).click();
    await page.locator('.tpl-list pre').waitFor();
    await shot(page, 'templates', size);
    expect(await splitWords(page, '.tpl-list pre')).toEqual([]);

    await page.locator('.tabs button', { hasText: 'Trả lời tự động' }).click();
    await page.locator('.reply-rules .tpl-list pre').waitFor();
    await shot(page, 'rules', size);
    expect(await splitWords(page, '.reply-rules .tpl-list pre')).toEqual([]);
  });
});
