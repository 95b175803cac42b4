// Joins the modules of page/src into the one classic script the shell injects. Two forms:
//   release  what the application embeds (src/release.entry.js);
//   debug    what test builds and the page tests run (src/debug.entry.js): the release form plus
//            the debugging methods, added while window.__QX_DEBUG is true.
//
// Usage: node page/build.mjs release|debug OUT. Imported, bundle(form) gives the script's text.
//
// The output is a function run once, with the modules' code inside and strict like the modules:
// the shell puts other lines in front of the script, so a "use strict" above the function would
// not be a directive. It is not minified (stack traces in the logs stay readable) and carries no
// source map.
import { build } from 'esbuild';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const ENTRIES = {
  release: fileURLToPath(new URL('./src/release.entry.js', import.meta.url)),
  debug: fileURLToPath(new URL('./src/debug.entry.js', import.meta.url)),
};

export async function bundle(form) {
  const entry = ENTRIES[form];
  if (!entry) throw new Error(`unknown form ${form}: release or debug`);
  const result = await build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'esnext',
    charset: 'utf8',
    legalComments: 'none',
    logLevel: 'silent',
    write: false,
    absWorkingDir: fileURLToPath(new URL('.', import.meta.url)),
  });
  return `(function () {\n'use strict';\n${result.outputFiles[0].text}})();\n`;
}

async function main(argv) {
  const [form, out] = argv;
  if (!form || !out) throw new Error('usage: node build.mjs release|debug OUT');
  const text = await bundle(form);
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(`${out}.tmp`, text);
  renameSync(`${out}.tmp`, out);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(e && e.message ? e.message : e);
    process.exit(1);
  });
}
