// Node's http client against our server: keep-alive requests and a streamed event body.
// Usage: node node_client.js BASE_URL. Prints one JSON object with what it saw.
'use strict';
const http = require('http');
const base = process.argv[2];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

const get = (path) => new Promise((resolve, reject) => {
  const req = http.get(base + path, { agent }, (res) => {
    const parts = [];
    res.on('data', (d) => parts.push(d.toString()));
    res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], pieces: parts, reused: req.reusedSocket }));
    res.on('error', reject);
  });
  req.on('error', reject);
  req.setTimeout(10000, () => req.destroy(new Error('timeout')));
});

(async () => {
  const results = [];
  for (let i = 0; i < 3; i++) results.push(await get('/json'));
  const events = await get('/events');
  process.stdout.write(JSON.stringify({
    statuses: results.map((r) => r.status),
    reused: results.map((r) => r.reused),
    body: results[0].pieces.join(''),
    eventsType: events.type,
    eventsPieces: events.pieces.length,
    events: events.pieces.join(''),
  }) + '\n');
  agent.destroy();
})().catch((e) => { process.stderr.write(String(e) + '\n'); process.exit(1); });
setTimeout(() => process.exit(2), 20000).unref();
