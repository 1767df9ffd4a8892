// The yardstick for the HTTP server benchmark: a plain Node.js http server answering the same
// small JSON route. Prints its port on the first line; exits after the given number of seconds.
'use strict';
const http = require('http');
const lifetime = Number(process.argv[2] || '60');
const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/json') {
    const body = JSON.stringify({ message: 'Hello, World!' });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
    return;
  }
  res.writeHead(404);
  res.end('Not Found');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
setTimeout(() => process.exit(0), lifetime * 1000).unref();
