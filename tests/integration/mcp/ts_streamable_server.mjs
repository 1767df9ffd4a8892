// The official TypeScript SDK's MCP server over streamable HTTP at /mcp, one SDK transport per
// session, set up as the JSON object in argv[2] says:
//   "json": answers calls with JSON once they are done rather than with an event stream
//           (enableJsonResponse);
//   "slowSeconds": how long the tool "slow" takes (the tool "quick" answers at once);
//   "oneSession": refuses a handshake with 409 while a session is open, as a gateway or a server
//                 with a session per user does;
//   "deleteDelayMs": how long a DELETE waits before the session ends and it is answered.
// GET /stats answers what the server saw: {"handshakes", "refused", "deletes"}.
// Run with the peers folder (tests/integration/peers) as the working directory, loopback.mjs
// preloaded: it announces the port.
import http from "node:http";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { pathToFileURL } from "node:url";

const sdk = (file) =>
  import(pathToFileURL(path.join(process.cwd(), "node_modules/@modelcontextprotocol/sdk/dist/esm/server", file)).href);
const { McpServer } = await sdk("mcp.js");
const { StreamableHTTPServerTransport } = await sdk("streamableHttp.js");

const options = JSON.parse(process.argv[2] ?? "{}");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (t) => ({ content: [{ type: "text", text: t }] });

function makeServer() {
  const server = new McpServer({ name: "ts-streamable", version: "1.0.0" });
  server.registerTool("slow", { description: "Answers after a while." }, async () => {
    await sleep((options.slowSeconds ?? 1) * 1000);
    return text(`slept ${options.slowSeconds ?? 1} s`);
  });
  server.registerTool("quick", { description: "Answers at once." }, async () => text("quick answer"));
  return server;
}

const sessions = new Map();
const stats = { handshakes: 0, refused: 0, deletes: 0 };

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.method === "GET" && req.url === "/stats") {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(stats));
      return;
    }
    if (!req.url.startsWith("/mcp")) {
      res.writeHead(404).end();
      return;
    }
    const id = req.headers["mcp-session-id"];
    if (!id) {
      if (req.method !== "POST") {
        res.writeHead(400).end();
        return;
      }
      stats.handshakes++;
      if (options.oneSession && sessions.size > 0) {
        stats.refused++;
        res
          .writeHead(409, { "content-type": "application/json" })
          .end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "too many sessions" }, id: null }));
        return;
      }
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: options.json === true,
        onsessioninitialized: (sid) => sessions.set(sid, transport),
        onsessionclosed: (sid) => sessions.delete(sid),
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await makeServer().connect(transport);
      await transport.handleRequest(req, res);
      return;
    }
    const transport = sessions.get(id);
    if (!transport) {
      res.writeHead(404).end();
      return;
    }
    if (req.method === "DELETE") {
      stats.deletes++;
      if (options.deleteDelayMs) await sleep(options.deleteDelayMs);
    }
    await transport.handleRequest(req, res);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});
httpServer.listen(0);
