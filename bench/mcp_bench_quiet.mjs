// Preloaded into the benchmark's MCP server: it logs a line per request on standard output,
// which the benchmark process would otherwise have to read, and so count in the client's CPU.
console.log = () => {};
