// A keep-alive HTTP server standing in for the desktop server: reads each request body and answers 200.
// Prints its port on the first line of standard output; when standard input closes, prints how many
// connections it accepted and ends.
'use strict';
const http = require('http');

const server = http.createServer((request, response) => {
  request.resume();
  request.on('end', () => {
    response.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': 2});
    response.end('{}');
  });
});
let connections = 0;
server.on('connection', () => ++connections);
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.stdout.write(`${connections}\n`, () => process.exit(0)));
process.stdin.resume();
