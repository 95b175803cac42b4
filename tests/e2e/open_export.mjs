// Opens an exported conversation page in headless Chromium with JavaScript switched off, as a
// reader would open the file, and prints what was shown as one JSON line:
//   {title, text, images: [{src, complete, width, height}], scripts, handlers, ran}
// `scripts` counts <script> elements, `handlers` elements with an on* attribute, and `ran` is true
// when anything in the page ran script (it would have set the marker the check looks for).
//
//   node open_export.mjs FILE.html
import { createRequire } from 'node:module';
import { pathToFileURL, fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const require = createRequire(here('../../page/package.json'));
const { chromium } = require('playwright-core');

const file = process.argv[2];
if (!file) {
  process.stderr.write('usage: node open_export.mjs FILE.html\n');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-sync',
    '--disable-background-networking', '--disable-component-update'],
});
try {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  const remote = [];
  page.on('request', (req) => {
    if (!req.url().startsWith('file:')) remote.push(req.url());
  });
  await page.goto(pathToFileURL(file).href, { waitUntil: 'load' });
  const shown = await page.evaluate(() => ({
    title: document.title,
    text: document.body ? document.body.innerText : '',
    images: Array.from(document.images, (img) => ({
      src: img.getAttribute('src'), complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
    })),
    scripts: document.querySelectorAll('script').length,
    handlers: Array.from(document.querySelectorAll('*'))
      .filter((el) => Array.from(el.attributes).some((a) => a.name.toLowerCase().startsWith('on'))).length,
    ran: document.documentElement.hasAttribute('data-ran'),
  }));
  process.stdout.write(JSON.stringify({ ...shown, remote }) + '\n');
} finally {
  await browser.close();
}
