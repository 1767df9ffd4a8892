// An A2A server built on the JS SDK, for our client to talk to. Listens on 127.0.0.1 at a port
// the system picks, prints {"port": N} on one line, and exits when its standard input closes (or
// after a time limit), so it never outlives the test that started it.
//
// The executor's behaviour is chosen by the user's text: "stream", "stream and remark", "status",
// "files", "fail", "fail silently"; anything else is echoed back as one message.
// Usage: node js_server.mjs <peers dir>   (the folder whose node_modules hold the SDK)
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import path from "node:path";

const peers = createRequire(path.join(path.resolve(process.argv[2]), "package.json"));
const sdk = createRequire(peers.resolve("@a2a-js/sdk/server"));
const express = sdk("express");
const { A2AExpressApp, DefaultRequestHandler, InMemoryTaskStore } = peers("@a2a-js/sdk/server");

const limitSeconds = Number(process.env.PEER_TIME_LIMIT || 120);

const card = {
  name: "JS peer",
  description: "Scripted agent on the JS SDK",
  url: "http://127.0.0.1:0/",
  version: "1.0.0",
  protocolVersion: "0.2.5",
  capabilities: { streaming: true },
  defaultInputModes: ["text"],
  defaultOutputModes: ["text"],
  skills: [{ id: "script", name: "Script", description: "Scripted replies", tags: ["test"] }],
};

const agentMessage = (taskId, contextId, text) => ({
  kind: "message", role: "agent", messageId: randomUUID(), taskId, contextId,
  parts: [{ kind: "text", text }],
});

class ScriptedExecutor {
  async cancelTask() {}

  async execute(context, bus) {
    const { taskId, contextId, userMessage } = context;
    const text = userMessage.parts.filter((p) => p.kind === "text").map((p) => p.text).join("\n");
    const status = (state, final, message, metadata) =>
      bus.publish({ kind: "status-update", taskId, contextId, final, metadata,
        status: { state, timestamp: new Date().toISOString(), message } });
    const artifact = (artifact, lastChunk, append = false) =>
      bus.publish({ kind: "artifact-update", taskId, contextId, artifact, append, lastChunk });

    if (!["stream", "stream and remark", "status", "files", "fail", "fail silently"].includes(text)) {
      bus.publish(agentMessage(undefined, contextId, `echo: ${text}`));
      bus.finished();
      return;
    }
    bus.publish({ kind: "task", id: taskId, contextId, status: { state: "submitted" }, history: [userMessage] });
    status("working", false, agentMessage(taskId, contextId, "Starting"));
    if (text === "stream") {
      const words = ["The ", "weather ", "is ", "sunny."];
      words.forEach((w, i) =>
        artifact({ artifactId: "story", name: "story", parts: [{ kind: "text", text: w }] }, i === words.length - 1, i > 0));
      artifact({ artifactId: "answer", name: "final_response", parts: [{ kind: "text", text: "The weather is sunny." }] }, true);
      status("completed", true, agentMessage(taskId, contextId, "Task completed successfully."));
    } else if (text === "stream and remark") {
      // The answer as a final artifact, then a completed status with text of its own.
      artifact({ artifactId: "answer", name: "final_response", parts: [{ kind: "text", text: "The weather is sunny." }] }, true);
      status("completed", true, agentMessage(taskId, contextId, "Anything else I can help with?"));
    } else if (text === "status") {
      status("working", false, agentMessage(taskId, contextId, ""),
        { tool_info: { tool_calls: [{ name: "get_weather", args: { city: "Oslo" } }] } });
      status("working", false, agentMessage(taskId, contextId, ""),
        { tool_info: { name: "get_weather", output: "sunny" } });
      status("working", false, agentMessage(taskId, contextId, "Thinking about it"), { step: 3 });
      status("completed", true, agentMessage(taskId, contextId, "It is sunny in Oslo."));
    } else if (text === "files") {
      artifact({ artifactId: "chart", name: "chart", parts: [{ kind: "file",
        file: { name: "chart.png", mimeType: "image/png", bytes: "iVBORw0KGgo=" } }] }, true);
      artifact({ artifactId: "report", name: "report", parts: [{ kind: "file",
        file: { name: "report.pdf", mimeType: "application/pdf", uri: "http://127.0.0.1/report.pdf" } }] }, true);
      artifact({ artifactId: "notes", name: "notes", parts: [{ kind: "text", text: "Two files attached." }] }, true);
      artifact({ artifactId: "answer", name: "final_response", parts: [{ kind: "text", text: "Here are your files." }] }, true);
      status("completed", true, undefined);
    } else if (text === "fail") {
      status("failed", true, agentMessage(taskId, contextId, "Something broke"));
    } else {
      status("failed", true, undefined);
    }
    bus.finished();
  }
}

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new ScriptedExecutor());
const app = new A2AExpressApp(handler).setupRoutes(express(), "");
const server = app.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  card.url = `http://127.0.0.1:${port}/`;
  process.stdout.write(JSON.stringify({ port }) + "\n");
});
server.keepAliveTimeout = 30000;
const stop = () => { server.close(); process.exit(0); };
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
setTimeout(stop, limitSeconds * 1000).unref();
