// Node's fetch making the same chat-completion calls as net_model_calls_bench, for comparison.
// Usage: node net_model_calls_node.mjs <url> <concurrent calls> <seconds>; prints "<calls> <seconds>".
// A self-signed server certificate is trusted through NODE_EXTRA_CA_CERTS.
const [url, concurrency, seconds] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const request = JSON.stringify({
  model: 'bench-model',
  messages: [
    { role: 'system', content: 'You are a helpful assistant.' },
    { role: 'user', content: 'What is the weather in Paris?' },
  ],
  temperature: 0,
});

async function call() {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-bench' },
    body: request,
  });
  if (!response.ok) throw new Error(`status ${response.status}`);
  const answer = await response.json();
  if (!answer.choices[0].message.content) throw new Error('empty');
}

await call();
const start = performance.now();
const until = start + seconds * 1000;
let calls = 0;
async function worker() {
  while (performance.now() < until) {
    await call();
    calls += 1;
  }
}
await Promise.all(Array.from({ length: concurrency }, worker));
console.log(`${calls} ${(performance.now() - start) / 1000}`);
