// The official TypeScript SDK client against one of our servers, over the transport named in
// argv[2]: "stdio" (argv[3] is the server program, started by the client), "sse" or
// "streamable-http" (argv[3] is the URL). Prints one JSON line with what it saw.
// Run with the peers folder (tests/integration/peers) as the working directory.
import path from "node:path";
import { pathToFileURL } from "node:url";

const sdk = (file) =>
  import(pathToFileURL(path.join(process.cwd(), "node_modules/@modelcontextprotocol/sdk/dist/esm/client", file)).href);
const { Client } = await sdk("index.js");
const { StdioClientTransport } = await sdk("stdio.js");
const { SSEClientTransport } = await sdk("sse.js");
const { StreamableHTTPClientTransport } = await sdk("streamableHttp.js");

const [, , kind, target] = process.argv;
const timer = setTimeout(() => {
  console.error("ts_client: timed out");
  process.exit(2);
}, 30000);

function makeTransport() {
  if (kind === "stdio") return new StdioClientTransport({ command: target, args: ["stdio"] });
  if (kind === "sse") return new SSEClientTransport(new URL(target));
  return new StreamableHTTPClientTransport(new URL(target));
}

const client = new Client({ name: "ts-interop", version: "1.0.0" });
const text = (result) => result.content.map((c) => c.text).join("");
try {
  await client.connect(makeTransport());
  const tools = await client.listTools();
  const echo = await client.callTool({ name: "echo", arguments: { message: "from TypeScript" } });
  const converted = await client.callTool({ name: "convert_temperature", arguments: { value: 100, unit: "C" } });
  const badEnum = await client.callTool({ name: "convert_temperature", arguments: { value: 1, unit: "K" } });
  const failing = await client.callTool({ name: "fail", arguments: {} });
  const resources = await client.listResources();
  const read = await client.readResource({ uri: "test://greeting" });
  let unknownError = null;
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
  } catch (e) {
    unknownError = String(e.message);
  }
  const unit = tools.tools.find((t) => t.name === "convert_temperature").inputSchema.properties.unit;
  const report = {
    server: client.getServerVersion()?.name,
    tools: tools.tools.map((t) => t.name),
    unitEnum: unit.enum,
    echo: text(echo),
    converted: text(converted),
    badEnum: { isError: badEnum.isError === true, text: text(badEnum) },
    failing: { isError: failing.isError === true, text: text(failing) },
    resources: resources.resources.map((r) => r.uri),
    resourceText: read.contents[0].text,
    unknownError,
  };
  await client.close();
  process.stdout.write(JSON.stringify(report) + "\n");
  clearTimeout(timer);
  process.exit(0);
} catch (e) {
  console.error("ts_client failed:", e);
  process.exit(1);
}
