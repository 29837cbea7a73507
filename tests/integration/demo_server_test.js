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

// Node sends Host 127.0.0.1:port unless `headers` name a host (as it is, even empty; null: none at all).
function request(port, method, urlPath, body, headers = {}) {
  const options = { host: '127.0.0.1', port, method, path: urlPath, headers };
  if ('host' in headers) {
    options.setHost = false;
    if (headers.host === null) {
      options.headers = { ...headers };
      delete options.headers.host;
    }
  }
  return new Promise((resolve, reject) => {
    let answered = null;
    const req = http.request(options, (res) => {
      let text = '';
      answered = { status: res.statusCode, headers: res.headers, text };
      res.setEncoding('utf8');
      res.on('data', (chunk) => (answered.text = text += chunk));
      res.on('end', () => resolve(answered));
    });
    // A server may answer before it has read the whole body (413) and close the connection: the rest of the
    // body then meets a closed socket. The answer it gave is what counts.
    req.on('error', (error) => {
      if (answered !== null && (error.code === 'EPIPE' || error.code === 'ECONNRESET')) resolve(answered);
      else reject(error);
    });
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
  const post = (body, headers) =>
    request(server.port, 'POST', '/api/protocol-handler', body, { 'Content-Type': 'application/json', ...headers });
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

// Posts `link` as the shell does: JSON, Host 127.0.0.1:port, no Origin; `headers` add to or replace those.
function postLink(port, link, headers = {}) {
  return request(port, 'POST', '/api/protocol-handler', JSON.stringify({ url: link }),
    { 'content-type': 'application/json', ...headers });
}

test('answers only requests that name it as 127.0.0.1 or localhost at its port', { timeout: 15000 }, async (t) => {
  const server = await start(t);
  const port = server.port;
  assert.strictEqual((await postLink(port, 'pellix://secret-token')).status, 204);
  // [Host header, expected status]; null: no Host header at all.
  const cases = [
    [`127.0.0.1:${port}`, 200],
    [`localhost:${port}`, 200],
    [`LocalHost:${port}`, 200],
    ['evil.example', 421],
    [`evil.example:${port}`, 421],
    [`127.0.0.1.evil.example:${port}`, 421],
    [`127.0.0.1:${port}.evil.example`, 421],
    [`127.0.0.1:${port + 1}`, 421],
    ['127.0.0.1', 421],
    ['localhost', 421],
    [`[::1]:${port}`, 421],
    [`0.0.0.0:${port}`, 421],
    ['', 421],
    [null, 400], // refused by Node's HTTP/1.1 parser before it reaches the server
  ];
  for (const [host, status] of cases) {
    const page = await request(port, 'GET', '/', undefined, { host });
    assert.strictEqual(page.status, status, `GET / with Host ${host}`);
    assert.strictEqual(page.text.includes('secret-token'), status === 200, `GET / with Host ${host}`);
    if (status === 200) continue;
    const posted = await postLink(port, `pellix://via-host/${host}`, { host });
    assert.strictEqual(posted.status, status, `POST with Host ${host}`);
  }
  const page = await request(port, 'GET', '/');
  assert.ok(!page.text.includes('via-host'), 'a link sent under another name was taken');
  server.child.stdin.end();
  await server.exited;
});

test('takes links only as JSON, from no origin or from its own page', { timeout: 15000 }, async (t) => {
  const server = await start(t);
  const port = server.port;
  // [headers added to the shell's own request, expected status]
  const cases = [
    [{}, 204],
    [{ 'content-type': 'application/json; charset=utf-8' }, 204],
    [{ 'content-type': 'Application/JSON;Charset="UTF-8"' }, 204],
    [{ origin: `http://127.0.0.1:${port}` }, 204],
    [{ origin: `http://localhost:${port}` }, 204],
    [{ 'content-type': 'text/plain' }, 415],
    [{ 'content-type': 'text/plain; charset=utf-8' }, 415],
    [{ 'content-type': 'application/x-www-form-urlencoded' }, 415],
    [{ 'content-type': 'multipart/form-data; boundary=x' }, 415],
    [{ 'content-type': 'application/json; charset=iso-8859-1' }, 415],
    [{ 'content-type': 'application/json; boundary=x' }, 415],
    [{ 'content-type': 'application/jsonp' }, 415],
    [{ 'content-type': 'text/plain, application/json' }, 415],
    [{ 'content-type': '' }, 415],
    [{ 'content-type': undefined }, 415], // no Content-Type header at all
    [{ origin: 'https://evil.example' }, 403],
    [{ origin: 'null' }, 403],
    [{ origin: `http://127.0.0.1:${port + 1}` }, 403],
    [{ origin: `https://127.0.0.1:${port}` }, 403],
    [{ origin: `http://127.0.0.1:${port}.evil.example` }, 403],
    [{ origin: 'https://evil.example', 'content-type': 'text/plain' }, 403],
  ];
  const accepted = [];
  for (const [index, [headers, status]] of cases.entries()) {
    const link = `pellix://case/${index}`;
    const sent = { ...headers };
    for (const name of Object.keys(sent)) if (sent[name] === undefined) delete sent[name];
    const options = { 'content-type': 'application/json', ...sent };
    if ('content-type' in headers && headers['content-type'] === undefined) delete options['content-type'];
    const answer = await request(port, 'POST', '/api/protocol-handler', JSON.stringify({ url: link }), options);
    assert.strictEqual(answer.status, status, `headers ${JSON.stringify(headers)}`);
    if (status === 204) accepted.push(link);
  }
  const page = await request(port, 'GET', '/');
  const listed = [...page.text.matchAll(/<code>(pellix:\/\/case\/[0-9]+)<\/code>/g)].map((match) => match[1]);
  assert.deepStrictEqual(listed, accepted);
  server.child.stdin.end();
  await server.exited;
});

test('shows received links as text, never as markup', { timeout: 15000 }, async (t) => {
  const server = await start(t);
  const hostile = [
    ['pellix://x/</code><script>alert(1)</script>', 'pellix://x/&lt;/code&gt;&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['pellix://x/"><img src=x onerror=alert(1)>', 'pellix://x/&quot;&gt;&lt;img src=x onerror=alert(1)&gt;'],
    ["pellix://x/'&amp;", 'pellix://x/&#39;&amp;amp;'],
    ['pellix://x/<!--', 'pellix://x/&lt;!--'],
  ];
  for (const [link] of hostile) assert.strictEqual((await postLink(server.port, link)).status, 204, link);
  const page = await request(server.port, 'GET', '/');
  assert.strictEqual(page.headers['content-security-policy'], "default-src 'none'");
  const listed = [...page.text.matchAll(/<li><code>(.*)<\/code><\/li>/g)].map((match) => match[1]);
  assert.deepStrictEqual(listed, hostile.map(([, shown]) => shown));
  for (const markup of ['<script', '<img', '<!--']) assert.ok(!page.text.includes(markup), markup);
  server.child.stdin.end();
  await server.exited;
});
