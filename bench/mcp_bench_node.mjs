// The TypeScript SDK client's side of the MCP benchmark: sequential call_tool round trips to
// server-everything's echo tool. Usage, with the peers folder as the working directory:
//   node mcp_bench_node.mjs stdio <server-everything index.js> <seconds>
//   node mcp_bench_node.mjs streamable-http <url> <seconds>
//   node mcp_bench_node.mjs sse <url> <seconds>
// Prints {"calls": n, "seconds": s, "calls_per_second": r, "client_cpu_us_per_call": c}; the
// last is the client process's own CPU time, apart from the server's.
import path from "node:path";
import { pathToFileURL } from "node:url";

const sdk = (file) =>
  import(pathToFileURL(path.join(process.cwd(), "node_modules/@modelcontextprotocol/sdk/dist/esm/client", file)).href);
const { Client } = await sdk("index.js");

const [, , kind, target, secondsText] = process.argv;
const seconds = Number(secondsText || "3");
setTimeout(() => process.exit(2), (seconds + 60) * 1000).unref();

let transport;
if (kind === "stdio") {
  const { StdioClientTransport } = await sdk("stdio.js");
  transport = new StdioClientTransport({ command: process.execPath, args: [target, "stdio"], stderr: "ignore" });
} else if (kind === "sse") {
  const { SSEClientTransport } = await sdk("sse.js");
  transport = new SSEClientTransport(new URL(target));
} else {
  const { StreamableHTTPClientTransport } = await sdk("streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(target));
}
const client = new Client({ name: "ts-bench", version: "1.0.0" });
await client.connect(transport);
const call = () => client.callTool({ name: "echo", arguments: { message: "bench" } });
for (let i = 0; i < 200; i++) await call();  // warm-up

let calls = 0;
const cpuStart = process.cpuUsage();
const start = process.hrtime.bigint();
const end = start + BigInt(Math.round(seconds * 1e9));
while (process.hrtime.bigint() < end) {
  await call();
  calls++;
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
const cpu = process.cpuUsage(cpuStart);
await client.close();
process.stdout.write(
  JSON.stringify({
    calls,
    seconds: elapsed,
    calls_per_second: calls / elapsed,
    client_cpu_us_per_call: (cpu.user + cpu.system) / calls,
  }) + "\n",
);
process.exit(0);
