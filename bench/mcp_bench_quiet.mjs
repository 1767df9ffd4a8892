// Preloaded into the benchmark's MCP server: it logs a line per request, on standard output
// (which the benchmark process would have to read, and so count in the client's CPU) or on
// standard error. The announcement of its port is written directly and still comes through.
console.log = () => {};
console.error = () => {};
