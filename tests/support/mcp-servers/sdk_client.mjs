// Drives a tool server over stdio with the protocol's own client library:
// node sdk_client.mjs PROGRAM [ARG...] -- TOOL ARGUMENTS_JSON
// prints one JSON line: the server's name, its tool names and the call's result.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const split = process.argv.indexOf("--");
const [command, ...args] = process.argv.slice(2, split);
const [tool, argumentsJson] = process.argv.slice(split + 1);

const transport = new StdioClientTransport({ command, args, stderr: "pipe" });
const client = new Client({ name: "corvanthis-tests", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const result = await client.callTool({ name: tool, arguments: JSON.parse(argumentsJson) });
console.log(JSON.stringify({
  server: client.getServerVersion()?.name ?? null,
  tools: tools.tools.map((t) => t.name),
  result,
}));
await client.close();
