'use strict';
// The desktop server of the whole-process benchmarks (bench/system_bench.py): it keeps to the contract
// the shell relies on (banner on standard output, links at POST /api/protocol-handler, exit at the end
// of standard input) and reports to standard error, with process.hrtime (CLOCK_MONOTONIC, the clock the
// harness reads):
//   batch <tag> <count> <first ns> <last ns>   once all links "pellix://bench/<tag>/<i>/<count>" are in
//   eof <ns>                                   when its standard input has ended
//   exit <ns>                                  when it leaves, PELLIX_BENCH_EXIT_DELAY_MS after that
// With PELLIX_BENCH_LOG set, each line is appended to that file as well (for a server whose standard error
// nobody reads: one started by a program that the bus started).
const fs = require('node:fs');
const http = require('node:http');

const logFile = process.env.PELLIX_BENCH_LOG;
function report(line) {
  process.stderr.write(line);
  if (logFile) fs.appendFileSync(logFile, line);
}

const batches = new Map();

function received(link, now) {
  const parts = link.split('/'); // pellix: '' bench tag i count
  if (parts.length !== 6 || parts[2] !== 'bench') return;
  const tag = parts[3];
  const expected = Number(parts[5]);
  let batch = batches.get(tag);
  if (!batch) {
    batch = { count: 0, first: now, last: now };
    batches.set(tag, batch);
  }
  batch.count += 1;
  batch.last = now;
  if (batch.count === expected) {
    report(`batch ${tag} ${batch.count} ${batch.first} ${batch.last}\n`);
    batches.delete(tag);
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/api/protocol-handler') {
      const now = process.hrtime.bigint();
      try {
        received(String(JSON.parse(Buffer.concat(chunks).toString('utf8')).url), now);
      } catch {
        // not a link of the benchmark
      }
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 2 });
    res.end('{}');
  });
});
server.keepAliveTimeout = 600000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`Quorvane Desktop running successfully on http://127.0.0.1:${server.address().port}\n`);
});

const exitDelay = Number(process.env.PELLIX_BENCH_EXIT_DELAY_MS || 0);
function leave() {
  report(`exit ${process.hrtime.bigint()}\n`);
  process.exit(0);
}
process.stdin.on('end', () => {
  report(`eof ${process.hrtime.bigint()}\n`);
  setTimeout(leave, exitDelay);
});
process.stdin.resume();
process.on('SIGTERM', leave);
