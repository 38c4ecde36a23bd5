// The peer of GET /api/version for run_wrk.sh: Node's plain http module
// answering the same JSON body on one thread. Prints the port, then serves
// until it is terminated.
'use strict';
const http = require('http');

const body = process.argv[2] || '{"version":"0.0.0"}';
const server = http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
