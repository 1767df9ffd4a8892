// Preloaded into the npm MCP peers that run an HTTP server: whatever port they ask for, they
// listen on 127.0.0.1 at a port of the system's choice and announce it as one JSON line on
// standard output. They end when their standard input closes (the test is gone) or after ten
// minutes at the latest.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = args.find((a) => typeof a === "function");
  this.once("listening", () => {
    process.stdout.write(JSON.stringify({ listening: this.address().port }) + "\n");
  });
  return callback ? listen.call(this, 0, "127.0.0.1", callback) : listen.call(this, 0, "127.0.0.1");
};

process.stdin.on("end", () => process.exit(0));
process.stdin.on("error", () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 10 * 60 * 1000).unref();
