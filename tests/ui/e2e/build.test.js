import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { DIST } from './harness.js';

// The shell embeds exactly three files: the page, one script and one style sheet.
test('the build holds the page, one script and one style sheet, named by content', () => {
  const top = readdirSync(DIST).sort();
  expect(top).toEqual(['assets', 'index.html']);
  const assets = readdirSync(join(DIST, 'assets'));
  expect(assets).toHaveLength(2);
  const js = assets.find((f) => f.endsWith('.js'));
  const css = assets.find((f) => f.endsWith('.css'));
  expect(js).toMatch(/^index-[A-Za-z0-9_-]{8}\.js$/);
  expect(css).toMatch(/^index-[A-Za-z0-9_-]{8}\.css$/);

  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  expect(html).toMatch(/^<!doctype html>/i);
  expect(html).toMatch(/<html lang="vi">/);
  expect(html).toMatch(/<meta charset="UTF-8"\s*\/?>/);
  expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"\s*\/?>/);
  expect(html).toMatch(/<title>Torvane<\/title>/);
  const scripts = html.match(/<script[^>]*>/g);
  expect(scripts).toEqual([`<script type="module" crossorigin src="/assets/${js}">`]);
  const links = html.match(/<link[^>]*>/g);
  expect(links).toEqual([`<link rel="stylesheet" crossorigin href="/assets/${css}">`]);
  expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  expect(html).not.toMatch(/<style|\son[a-z]+=/i);
  expect(html).toMatch(/^[\x00-\x7f]*$/);

  const sheet = readFileSync(join(DIST, 'assets', css), 'utf8');
  expect(sheet).toMatch(/^[\x00-\x7f]*$/);
  expect(sheet).not.toMatch(/url\(|@import|@font-face/);
  const script = readFileSync(join(DIST, 'assets', js), 'utf8');
  expect(script).not.toMatch(/\bimport\(|dangerouslySetInnerHTML:/);
});
