// Drives a running weather A2A server with the JS SDK client: send, stream, cancel.
// Usage: node weather_js_client.mjs <peers dir> <package: "@a2a-js/sdk" | "a2a-sdk-03"> <base URL>
// Prints one line per passed check and exits 0, or prints the failure and exits 1.
import { check, connect, run, texts } from "./js_sdk_client.mjs";

const ANSWER = "The weather in Jakarta is 32°C, Partly cloudy with high humidity.";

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

run(main);
