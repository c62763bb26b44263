// The protocol's own client driven through a pipe, as corvanthis-ipc --stdin
// is: node sdk_pipe.mjs PROGRAM [ARG...]. Each input line is one tool call,
// {"tool","arguments"}; each answer is one line {"text","is_error"}, the
// content's texts joined by line feeds.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const client = new Client({ name: "corvanthis-bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command, args, stderr: "ignore" }));
process.stdout.write("ready\n");
for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
  const call = JSON.parse(line);
  const result = await client.callTool({ name: call.tool, arguments: call.arguments });
  const text = (result.content ?? []).map((part) => (part.type === "text" ? part.text : "")).join("\n");
  process.stdout.write(JSON.stringify({ text, is_error: result.isError === true }) + "\n");
}
await client.close();
