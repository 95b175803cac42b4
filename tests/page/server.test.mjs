// The fixture server: HTTP by default, HTTPS with a given certificate, nothing outside its folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { get as httpGet } from 'node:http';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SERVER = fileURLToPath(new URL('../fixture/server.mjs', import.meta.url));

function start(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.on('exit', (code) => reject(new Error(`exited with ${code}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\d+)\n/.exec(out);
      if (m) resolve({ port: Number(m[1]), child });
    });
  });
}

test('plain HTTP: files, content types, and no way out of the folder', async () => {
  const { port, child } = await start(['0']);
  try {
    const get = (path) => fetch(`http://127.0.0.1:${port}${path}`);
    let r = await get('/');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.match(await r.text(), /app\.js/);
    r = await get('/avatar.svg?key=1&t=2');
    assert.deepEqual([r.status, r.headers.get('content-type')], [200, 'image/svg+xml']);
    // Sent as written: fetch() would tidy the dots away before the server sees them.
    const raw = (path) => new Promise((resolve, reject) => {
      httpGet({ host: '127.0.0.1', port, path }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
    for (const path of ['/../server.mjs', '/%2e%2e/server.mjs', '/..%2fserver.mjs', '/%00', '/%zz']) {
      assert.equal(await raw(path), 400, path);
    }
    assert.equal((await get('/nope.js')).status, 404);
    assert.equal((await fetch(`http://127.0.0.1:${port}/`, { method: 'POST' })).status, 405);
  } finally {
    child.kill();
  }
});

test('HTTPS with a throw-away certificate', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'fixture-cert-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  const { port, child } = await start(['--cert', cert, '--key', key]);
  try {
    const status = await new Promise((resolve, reject) => {
      request({ host: '127.0.0.1', port, path: '/app.js', rejectUnauthorized: false }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject).end();
    });
    assert.equal(status, 200);
  } finally {
    child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
