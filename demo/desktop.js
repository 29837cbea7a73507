'use strict';
// The demo desktop server that the Pellix bundle starts by default. Node.js only, no packages.
//
// It listens on 127.0.0.1 at PELLIX_DESKTOP_PORT ("0": any free port), announces itself on standard
// output with the readiness banner, serves a page at "/" that lists the links it has received, takes
// links at POST /api/protocol-handler as JSON {"url": "..."}, and exits when its standard input ends
// (the shell's request to stop) or on SIGTERM.
//
// Any web page in the user's browser can send requests to a loopback port, so the server answers only
// requests meant for itself: the Host header must name 127.0.0.1 or localhost at its own port (a page on
// another site that rebinds its name to 127.0.0.1 still sends its own name), and a link must come as
// application/json (which a page can only send to another origin after a CORS preflight, which this
// server never grants) from no origin or from the server's own page.
const http = require('node:http');

const MAX_BODY = 1024 * 1024;
const MAX_LINKS = 100; // the page shows the latest ones; older links are dropped
const links = [];

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function page(port) {
  const items = links.map((link) => `      <li><code>${escapeHtml(link)}</code></li>`).join('\n');
  return `<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Quorvane Desktop</title>
</head>
<body>
  <h1>Quorvane Desktop is running</h1>
  <p>Listening on http://127.0.0.1:${port}</p>
  <h2>Links received</h2>
  ${links.length === 0 ? '<p>None yet.</p>' : `<ol>\n${items}\n  </ol>`}
</body>
</html>
`;
}

// The link in a request body, or null when the body is not UTF-8 JSON of an object with a string "url".
function linkFromBody(body) {
  let value;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(body));
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  return typeof value.url === 'string' ? value.url : null;
}

// The Host values that name this server at `port`. Browsers leave the default port out.
function ownHosts(port) {
  const hosts = [`127.0.0.1:${port}`, `localhost:${port}`];
  if (port === 80) hosts.push('127.0.0.1', 'localhost');
  return hosts;
}

function isOwnHost(host, port) {
  return typeof host === 'string' && ownHosts(port).includes(host.toLowerCase());
}

// A request without an Origin header (the shell, a command-line client) or from the server's own page.
function isOwnOrigin(origin, port) {
  return origin === undefined || ownHosts(port).some((host) => origin.toLowerCase() === `http://${host}`);
}

// application/json, optionally with charset=utf-8; nothing else.
function isJsonContentType(value) {
  if (typeof value !== 'string') return false;
  const [type, ...parameters] = value.split(';').map((part) => part.trim().toLowerCase());
  if (type !== 'application/json') return false;
  return parameters.every((parameter) => {
    if (parameter === '') return true;
    const [name, setting = ''] = parameter.split('=').map((part) => part.trim());
    return name === 'charset' && ['utf-8', '"utf-8"'].includes(setting);
  });
}

function reply(res, status, headers = {}, body = undefined) {
  res.writeHead(status, headers);
  res.end(body);
}

function receiveLink(req, res) {
  const chunks = [];
  let size = 0;
  let tooLarge = false;
  req.on('data', (chunk) => {
    if (tooLarge) return; // the rest is read and dropped
    size += chunk.length;
    if (size > MAX_BODY) {
      tooLarge = true;
      chunks.length = 0;
      reply(res, 413, { Connection: 'close' });
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    if (tooLarge) return;
    const link = linkFromBody(Buffer.concat(chunks));
    if (link === null) {
      reply(res, 400, { 'Content-Type': 'text/plain; charset=utf-8' }, 'expected JSON {"url": string}\n');
      return;
    }
    links.push(link);
    if (links.length > MAX_LINKS) links.shift();
    reply(res, 204);
  });
}

const portText = process.env.PELLIX_DESKTOP_PORT ?? '0';
if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) > 65535) {
  process.stderr.write(`desktop: PELLIX_DESKTOP_PORT is not a port: ${portText}\n`);
  process.exit(1);
}

const server = http.createServer((req, res) => {
  const port = server.address().port;
  if (!isOwnHost(req.headers.host, port)) {
    reply(res, 421, { 'Content-Type': 'text/plain; charset=utf-8' }, 'this server answers only its own name\n');
    req.resume();
    return;
  }
  const path = req.url.split('?')[0];
  if (path === '/' && (req.method === 'GET' || req.method === 'HEAD')) {
    const headers = {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Security-Policy': "default-src 'none'",
      'Cache-Control': 'no-store',
    };
    reply(res, 200, headers, page(port));
  } else if (path === '/api/protocol-handler' && req.method === 'POST') {
    if (!isOwnOrigin(req.headers.origin, port)) {
      reply(res, 403, { 'Content-Type': 'text/plain; charset=utf-8' }, 'links come from the desktop shell only\n');
      req.resume();
      return;
    }
    if (!isJsonContentType(req.headers['content-type'])) {
      reply(res, 415, { 'Content-Type': 'text/plain; charset=utf-8' }, 'expected application/json\n');
      req.resume();
      return;
    }
    const length = Number(req.headers['content-length']);
    if (length > MAX_BODY) {
      reply(res, 413, { Connection: 'close' });
      req.resume();
      return;
    }
    receiveLink(req, res);
  } else {
    reply(res, 404, { 'Content-Type': 'text/plain; charset=utf-8' }, 'not found\n');
    req.resume();
  }
});

server.on('error', (error) => {
  process.stderr.write(`desktop: cannot listen: ${error.message}\n`);
  process.exit(1);
});

server.listen(Number(portText), '127.0.0.1', () => {
  process.stdout.write(`Quorvane Desktop running successfully on http://127.0.0.1:${server.address().port}\n`);
});

// The end of standard input is the shell's request to exit.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
