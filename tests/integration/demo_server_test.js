'use strict';
// The demo desktop server (demo/desktop.js) against its contract, with Node's own test runner.
// Run: node --test tests/integration/demo_server_test.js
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');

const SCRIPT = process.env.PELLIX_DEMO_SERVER || path.join(__dirname, '..', '..', 'demo', 'desktop.js');
const BANNER = /^Quorvane Desktop running successfully on http:\/\/127\.0\.0\.1:([0-9]+)\n$/;

// Starts the server for test `t`; resolves with the child, its port and what it wrote, once the banner
// line is complete. A server the test leaves behind is killed when the test ends.
function start(t, env = { PELLIX_DESKTOP_PORT: '0' }) {
  const child = spawn(process.execPath, [SCRIPT], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (data) => {
      output += data;
      const match = BANNER.exec(output);
      if (match) resolve({ child, port: Number(match[1]), output: () => output, exited });
    });
    child.on('exit', () => reject(new Error(`server exited before its banner: ${output}`)));
  });
}

function request(port, method, urlPath, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('prints the banner once it listens, and exits at the end of its input', { timeout: 15000 }, async (t) => {
  const server = await start(t);
  assert.ok(server.port > 0);
  const page = await request(server.port, 'GET', '/');
  assert.strictEqual(page.status, 200);
  assert.match(page.text, /running/);
  server.child.stdin.end();
  assert.deepStrictEqual(await server.exited, { code: 0, signal: null });
  assert.match(server.output(), BANNER); // the banner, once, and nothing else
});

test('exits on SIGTERM', { timeout: 15000 }, async (t) => {
  const server = await start(t);
  server.child.kill('SIGTERM');
  assert.deepStrictEqual(await server.exited, { code: 0, signal: null });
});

test('listens on the port it is given', { timeout: 15000 }, async (t) => {
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const port = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
  const server = await start(t, { PELLIX_DESKTOP_PORT: String(port) });
  assert.strictEqual(server.port, port);
  server.child.stdin.end();
  await server.exited;
});

test('refuses a port setting that is not a port', { timeout: 15000 }, async (t) => {
  for (const value of ['abc', '70000', '-1', '']) {
    const child = spawn(process.execPath, [SCRIPT], { env: { PELLIX_DESKTOP_PORT: value }, stdio: 'ignore' });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.strictEqual(code, 1, `PELLIX_DESKTOP_PORT=${value}`);
  }
});

test('answers link requests and lists the links, escaped, newest last', { timeout: 15000 }, async (t) => {
  const server = await start(t);
  const post = (body, headers) => request(server.port, 'POST', '/api/protocol-handler', body, headers);
  const cases = [
    // [body, expected status]
    ['{"url":"pellix://open/<b>&\\"q\'"}', 204],
    ['{"url":"pellix:\\/\\/second?z=1"}', 204],
    ['{"url":"pellix://x","extra":1}', 204],
    ['', 400],
    ['null', 400],
    ['[]', 400],
    ['"pellix://x"', 400],
    ['{"url":1}', 400],
    ['{"uri":"pellix://x"}', 400],
    ['{"url":"pellix://x"} trailing', 400],
    [Buffer.from([0x7b, 0x22, 0x75, 0x72, 0x6c, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]), 400], // not UTF-8
  ];
  for (const [body, status] of cases) {
    assert.strictEqual((await post(body)).status, status, `body ${body}`);
  }

  const exactly1MiB = JSON.stringify({ url: 'a'.repeat(1024 * 1024 - 10) });
  assert.strictEqual(Buffer.byteLength(exactly1MiB), 1024 * 1024);
  assert.strictEqual((await post(exactly1MiB)).status, 204);
  const over = exactly1MiB + ' ';
  assert.strictEqual((await post(over)).status, 413);
  assert.strictEqual((await post(over, { 'Transfer-Encoding': 'chunked' })).status, 413);

  const page = await request(server.port, 'GET', '/');
  const first = page.text.indexOf('pellix://open/&lt;b&gt;&amp;&quot;q&#39;');
  const second = page.text.indexOf('pellix://second?z=1');
  assert.ok(first > 0 && second > first, page.text.slice(0, 2000));
  assert.ok(!page.text.includes('<b>'));

  for (const [method, urlPath] of [['GET', '/nope'], ['GET', '/api/protocol-handler'], ['POST', '/']]) {
    assert.strictEqual((await request(server.port, method, urlPath)).status, 404, `${method} ${urlPath}`);
  }
  server.child.stdin.end();
  await server.exited;
});
