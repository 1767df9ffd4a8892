// Drives a running weather A2A server with the JS SDK client: send, stream, cancel.
// Usage: node weather_js_client.mjs <peers dir> <package: "@a2a-js/sdk" | "a2a-sdk-03"> <base URL>
// Prints one line per passed check and exits 0, or prints the failure and exits 1.
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import path from "node:path";

const [peersDir, pkg, baseUrl] = process.argv.slice(2);
const peers = createRequire(path.join(path.resolve(peersDir), "package.json"));
const sdk = peers(`${pkg}/client`);
setTimeout(() => { console.error("time limit reached"); process.exit(2); }, 60000).unref();

const ANSWER = "The weather in Jakarta is 32°C, Partly cloudy with high humidity.";
const check = (cond, what, value) => {
  if (!cond) throw new Error(`${what}: ${JSON.stringify(value)}`);
  console.log(`ok ${what}`);
};
const userMessage = (text) => ({ kind: "message", role: "user", messageId: randomUUID(), parts: [{ kind: "text", text }] });
const texts = (parts) => (parts || []).filter((p) => p.kind === "text").map((p) => p.text);

async function connect() {
  if (pkg === "a2a-sdk-03") {
    const client = await new sdk.ClientFactory().createFromUrl(baseUrl);
    return {
      send: (text) => client.sendMessage({ message: userMessage(text) }),
      stream: (text) => client.sendMessageStream({ message: userMessage(text) }),
      cancel: (id) => client.cancelTask({ id }),
    };
  }
  const client = new sdk.A2AClient(baseUrl);
  const unwrap = async (promise) => {
    const response = await promise;
    if (response.error) throw Object.assign(new Error(response.error.message), { code: response.error.code });
    return response.result;
  };
  return {
    send: (text) => unwrap(client.sendMessage({ message: userMessage(text) })),
    stream: (text) => client.sendMessageStream({ message: userMessage(text) }),
    cancel: (id) => unwrap(client.cancelTask({ id })),
  };
}

async function main() {
  const a2a = await connect();

  const task = await a2a.send("What is the weather in Jakarta?");
  check(task.kind === "task" && task.status.state === "completed", "send completes the task", task.status);
  const answer = task.artifacts?.find((a) => a.name === "streaming_response" || a.name === "final_response");
  check(texts(answer?.parts).join("") === ANSWER, "the task holds the answer once", task.artifacts);

  const kinds = [];
  const progress = [];
  let last;
  for await (const event of a2a.stream("What is the weather in Jakarta?")) {
    kinds.push(event.kind);
    if (event.kind === "status-update" && event.status.state === "working")
      progress.push(texts(event.status.message?.parts).join(""));
    last = event;
  }
  check(kinds.includes("artifact-update"), "the answer streams as artifact updates", kinds);
  check(progress.some((t) => t.includes("weather_tool")), "the tool call shows as progress", progress);
  check(last.kind === "status-update" && last.final && last.status.state === "completed", "the stream ends completed", last);

  let canceled;
  for await (const event of a2a.stream("Tell me slowly about the weather in Jakarta")) {
    if (event.kind === "status-update" && event.status.state === "working" && !canceled) {
      canceled = await a2a.cancel(event.taskId);
      check(canceled.status.state === "canceled", "cancel stops the running task", canceled.status);
    }
    last = event;
  }
  check(last.kind === "status-update" && last.status.state === "canceled" && last.final, "the stream ends canceled", last);
}

main().then(() => process.exit(0), (error) => { console.error(error.stack || String(error)); process.exit(1); });
