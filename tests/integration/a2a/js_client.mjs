// Drives one of our A2A servers with a client of the JS SDK and checks every answer.
// Usage: node js_client.mjs <peers dir> <package: "@a2a-js/sdk" (0.2.5) | "a2a-sdk-03" (0.3)> <base URL>
// Prints one line per passed check and exits 0, or prints the failure and exits 1.
import { randomUUID } from "node:crypto";
import { check, connect, run, texts } from "./js_sdk_client.mjs";

async function main() {
  const a2a = await connect();

  const echo = await a2a.send("echo");
  check(echo.kind === "message" && texts(echo.parts)[0] === "echo: echo", "send answers with a message", echo);

  const task = await a2a.send("work");
  check(task.kind === "task" && task.status.state === "completed", "send answers with a completed task", task.status);
  check(texts(task.artifacts?.[0]?.parts).join("") === "part 1part 2", "the task carries its artifact", task.artifacts);

  const kinds = [];
  let last;
  for await (const event of a2a.stream("work")) {
    kinds.push(event.kind);
    last = event;
  }
  check(kinds.join(",") === "status-update,status-update,artifact-update,artifact-update,status-update",
        "stream delivers every event", kinds);
  check(last.final === true && last.status.state === "completed", "stream ends with the final status", last);

  const fetched = await a2a.get(last.taskId);
  check(fetched.id === last.taskId && fetched.status.state === "completed", "get returns the stored task", fetched.status);

  // A task id of the client's choosing that names no task yet starts a task under that id.
  const ownId = randomUUID();
  const own = await a2a.send("work", ownId);
  check(own.kind === "task" && own.id === ownId && own.status.state === "completed", "send creates the task under the client's id", own);
  const ownFetched = await a2a.get(ownId);
  check(ownFetched.id === ownId && ownFetched.status.state === "completed", "get finds the task under the client's id", ownFetched);
  const streamedId = randomUUID();
  const streamedIds = new Set();
  for await (const event of a2a.stream("work", streamedId)) streamedIds.add(event.taskId);
  check(streamedIds.size === 1 && streamedIds.has(streamedId), "stream creates the task under the client's id", [...streamedIds]);
  check((await a2a.get(streamedId)).status.state === "completed", "get finds the streamed task under the client's id", streamedId);
  // Only a task that has ended refuses more messages.
  try {
    await a2a.send("work", ownId);
    check(false, "send to a finished task fails", "no error");
  } catch (error) {
    check(/terminal state/i.test(error.message), "send to a finished task fails", error.message);
  }

  let canceled;
  const hanging = a2a.stream("hang");
  for await (const event of hanging) {
    if (event.kind === "status-update" && event.status.state === "working" && !canceled) {
      canceled = await a2a.cancel(event.taskId);
      check(canceled.status.state === "canceled", "cancel stops a running task", canceled.status);
    }
    last = event;
  }
  check(last.kind === "status-update" && last.status.state === "canceled" && last.final, "the stream sees the cancellation", last);

  try {
    await a2a.get("no-such-task");
    check(false, "get of an unknown task fails", "no error");
  } catch (error) {
    const text = `${error.code ?? ""} ${error.message}`;
    check(/-32001|not found/i.test(text), "get of an unknown task fails with task not found", text);
  }
}

run(main);
