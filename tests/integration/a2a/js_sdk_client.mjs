// What the scripts that drive one of our A2A servers with the JS SDK client share: the command
// line, the time limit, the checks and one face for both generations of the client.
// Command line of such a script: <peers dir> <package: "@a2a-js/sdk" (0.2.5) | "a2a-sdk-03" (0.3)> <base URL>
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import path from "node:path";

const [peersDir, pkg, baseUrl] = process.argv.slice(2);
const peers = createRequire(path.join(path.resolve(peersDir), "package.json"));
const sdk = peers(`${pkg}/client`);
setTimeout(() => { console.error("time limit reached"); process.exit(2); }, 60000).unref();

export const check = (cond, what, value) => {
  if (!cond) throw new Error(`${what}: ${JSON.stringify(value)}`);
  console.log(`ok ${what}`);
};
// `taskId`, when given, is the client's own choice of id for the task the message starts or continues.
export const userMessage = (text, taskId) => ({
  kind: "message", role: "user", messageId: randomUUID(), parts: [{ kind: "text", text }], ...(taskId ? { taskId } : {}),
});
export const texts = (parts) => (parts || []).filter((p) => p.kind === "text").map((p) => p.text);

// Results come back as they are; errors are thrown with their JSON-RPC code.
export async function connect() {
  if (pkg === "a2a-sdk-03") {
    const client = await new sdk.ClientFactory().createFromUrl(baseUrl);
    return {
      send: (text, taskId) => client.sendMessage({ message: userMessage(text, taskId) }),
      stream: (text, taskId) => client.sendMessageStream({ message: userMessage(text, taskId) }),
      get: (id) => client.getTask({ id }),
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
    send: (text, taskId) => unwrap(client.sendMessage({ message: userMessage(text, taskId) })),
    stream: (text, taskId) => client.sendMessageStream({ message: userMessage(text, taskId) }),
    get: (id) => unwrap(client.getTask({ id })),
    cancel: (id) => unwrap(client.cancelTask({ id })),
  };
}

// Prints one line per passed check and exits 0, or prints the failure and exits 1.
export function run(main) {
  main().then(() => process.exit(0), (error) => { console.error(`FAILED: ${error.stack || error}`); process.exit(1); });
}
