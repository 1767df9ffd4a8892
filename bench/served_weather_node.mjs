// The JavaScript side of the served weather benchmark: the LangGraph.js prebuilt ReAct agent with
// the weather tool, its model a ChatOpenAI client of the same scripted model server, served over
// A2A by the JS SDK. Each task streams the agent's steps as working status updates, then the
// answer as the final_response artifact and a completed status, as the native server does.
// Prints "url <base URL>" once it listens on 127.0.0.1 (a port the system picks) and serves
// until SIGTERM.
// Usage: node served_weather_node.mjs <peers dir> <model base URL>
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import path from "node:path";

const peers = createRequire(path.join(path.resolve(process.argv[2]), "package.json"));
const modelUrl = process.argv[3];
const sdk = createRequire(peers.resolve("@a2a-js/sdk/server"));
const express = sdk("express");
const { A2AExpressApp, DefaultRequestHandler, InMemoryTaskStore } = peers("@a2a-js/sdk/server");
const { createReactAgent } = peers("@langchain/langgraph/prebuilt");
const { ChatOpenAI } = peers("@langchain/openai");
const { tool } = peers("@langchain/core/tools");

const cities = {
  Jakarta: "32°C, Partly cloudy with high humidity",
  Singapore: "30°C, Scattered thunderstorms",
  Tokyo: "25°C, Clear skies",
  London: "18°C, Light rain",
  "New York": "22°C, Sunny",
};
const titleCase = (text) => text.trim().toLowerCase().replace(/(^|[^a-z])([a-z])/g, (m, a, b) => a + b.toUpperCase());
const weatherTool = tool(({ city }) => cities[titleCase(city)] ?? `Weather data not available for ${city}`, {
  name: "weather_tool",
  description: "Gets the weather for a specified city.",
  schema: { type: "object", properties: { city: { type: "string", description: "The name of the city" } }, required: ["city"] },
});

const agent = createReactAgent({
  llm: new ChatOpenAI({ model: "gpt-4o", apiKey: "bench-key", configuration: { baseURL: modelUrl }, maxRetries: 0 }),
  tools: [weatherTool],
  prompt: "You are a weather agent that provides weather information for cities. Always use the weather_tool for looking up weather data.",
});

const agentMessage = (taskId, contextId, text) => ({
  kind: "message", role: "agent", messageId: randomUUID(), taskId, contextId, parts: [{ kind: "text", text }],
});

class WeatherExecutor {
  async cancelTask() {}

  async execute(context, bus) {
    const { taskId, contextId, userMessage } = context;
    const status = (state, final, text) =>
      bus.publish({ kind: "status-update", taskId, contextId, final,
        status: { state, timestamp: new Date().toISOString(), message: text === undefined ? undefined : agentMessage(taskId, contextId, text) } });
    bus.publish({ kind: "task", id: taskId, contextId, status: { state: "submitted", timestamp: new Date().toISOString() }, history: [userMessage] });
    status("working", false, "Performing agent tasks");
    const question = userMessage.parts.filter((p) => p.kind === "text").map((p) => p.text).join("\n");
    let answer = "";
    try {
      const stream = await agent.stream({ messages: [{ role: "user", content: question }] }, { streamMode: "updates" });
      for await (const update of stream) {
        for (const [node, value] of Object.entries(update)) {
          for (const message of value.messages ?? []) {
            if (node === "agent" && message.tool_calls?.length) {
              status("working", false, `Processing with tools: ${message.tool_calls.map((c) => c.name).join(", ")}`);
            } else if (node === "tools") {
              status("working", false, `Completed ${message.name}`);
            } else if (node === "agent") {
              answer = typeof message.content === "string" ? message.content : JSON.stringify(message.content);
            }
          }
        }
      }
    } catch (error) {
      status("failed", true, `Agent execution failed: ${error.message}`);
      bus.finished();
      return;
    }
    bus.publish({ kind: "artifact-update", taskId, contextId, lastChunk: true,
      artifact: { artifactId: randomUUID(), name: "final_response", parts: [{ kind: "text", text: answer }] } });
    status("completed", true, "Task completed successfully.");
    bus.finished();
  }
}

const card = {
  name: "WeatherAgentLangGraphJS", description: "A weather agent that provides weather information for cities",
  url: "http://127.0.0.1:0/", version: "1.0.0", protocolVersion: "0.2.5", capabilities: { streaming: true },
  defaultInputModes: ["text"], defaultOutputModes: ["text"],
  skills: [{ id: "weather", name: "Weather Lookup", description: "Weather for a city", tags: ["weather"] }],
};
const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new WeatherExecutor());
const app = new A2AExpressApp(handler).setupRoutes(express());
const server = app.listen(0, "127.0.0.1", () => {
  process.stdout.write(`url http://127.0.0.1:${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
