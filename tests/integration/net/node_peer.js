// A plain Node.js http(s) server that the C++ client is tested against.
// Usage: node node_peer.js [--tls CERT KEY]. Listens on 127.0.0.1 on a port the system chooses,
// prints that port on the first line of standard output, and exits when standard input closes
// (the test process went away) or after two minutes at the latest.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');

const args = process.argv.slice(2);
const tlsIndex = args.indexOf('--tls');
const tls = tlsIndex >= 0 ? { cert: fs.readFileSync(args[tlsIndex + 1]), key: fs.readFileSync(args[tlsIndex + 2]) } : null;

const later = (ms, fn) => setTimeout(fn, ms);

const routes = {
  '/whole': (req, res) => {
    const body = JSON.stringify({ hello: 'world', method: req.method });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), 'X-Multi': ['a', 'b'] });
    res.end(body);
  },
  '/echo': (req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const body = JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(parts).toString() });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(body);
    });
  },
  '/chunked': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.write('one,');
    later(30, () => { res.write('two,'); later(30, () => res.end('three')); });
  },
  '/sse': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    // Framing cases, each written on its own, some split mid-line and between CR and LF.
    const pieces = [
      ': comment first\n\n',
      'event: greet\ndata: line one\ndata: line two\n\n',
      'id: 7\r\ndata: crlf\r',
      '\n\r\n',
      'data: split ', 'across writes\n\n',
      'retry: 2500\ndata: last without blank line',
    ];
    let i = 0;
    const next = () => {
      if (i === pieces.length) return res.end();
      res.write(pieces[i++]);
      later(10, next);
    };
    next();
  },
  '/ndjson': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
    res.write('{"n":1}\n{"n"');
    later(10, () => { res.write(':2}\n\n'); later(10, () => res.end('{"n":3}')); });
  },
  '/redirect': (req, res) => {
    const n = Number(new URL(req.url, 'http://x').searchParams.get('n') || '0');
    if (n > 0) {
      res.writeHead(302, { Location: `/redirect?n=${n - 1}` });
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('arrived');
  },
  '/slow': (req, res) => {
    later(3000, () => { res.writeHead(200); res.end('late'); });
  },
  '/stall': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.write('first');
  },
  '/cut': (req, res) => {
    res.writeHead(200, { 'Content-Length': '100' });
    res.write('only ten b');
    later(20, () => res.socket.destroy());
  },
  '/cut-chunked': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: one\n\n');
    later(20, () => res.socket.destroy());
  },
};

const handler = (req, res) => {
  const path = req.url.split('?')[0];
  const route = routes[path];
  if (!route) {
    res.writeHead(404);
    return res.end('no such route');
  }
  route(req, res);
};

const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 120000).unref();
