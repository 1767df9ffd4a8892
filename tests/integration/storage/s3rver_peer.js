// Starts the s3rver test peer on 127.0.0.1 on a port the system chooses, in a fresh directory,
// prints {"port": N} on one line, and stops when its standard input closes (the test ended) or
// after a time limit, whichever comes first.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { createRequire } = require('module');

const peers = process.argv[2] || path.join(__dirname, '..', 'peers');
const S3rver = createRequire(path.join(peers, 'package.json'))('s3rver');
const directory = fs.mkdtempSync(path.join(os.tmpdir(), 's3rver-'));
const limitSeconds = Number(process.argv[3] || 120);

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  resetOnClose: true,
  vhostBuckets: false,
});

let stopping = false;
function stop(code) {
  if (stopping) return;
  stopping = true;
  server.close(() => {
    fs.rmSync(directory, { recursive: true, force: true });
    process.exit(code);
  });
  setTimeout(() => process.exit(code), 2000).unref();
}

server.run((err, address) => {
  if (err) {
    console.error(String(err));
    process.exit(1);
  }
  process.stdout.write(JSON.stringify({ port: address.port }) + '\n');
});
process.stdin.on('end', () => stop(0));
process.stdin.on('error', () => stop(0));
process.stdin.resume();
setTimeout(() => stop(2), limitSeconds * 1000);
