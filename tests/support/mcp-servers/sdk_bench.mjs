// The protocol's own client against a tool server: CALLS "echo" calls with
// FLIGHT in flight, then BIG calls with 1 MiB arguments one at a time.
// node sdk_bench.mjs CALLS FLIGHT BIG PROGRAM [ARG...]
// prints {"calls_per_s","p50_us","p99_us","big_calls_per_s","big_p50_us","big_p99_us"}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [calls, flight, big] = process.argv.slice(2, 5).map(Number);
const [command, ...args] = process.argv.slice(5);
const client = new Client({ name: "corvanthis-bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command, args, stderr: "ignore" }));

async function run(count, inFlight, message) {
  const latencies = new Array(count);
  let next = 0;
  const began = performance.now();
  async function worker() {
    for (let i = next++; i < count; i = next++) {
      const start = performance.now();
      await client.callTool({ name: "echo", arguments: { message } });
      latencies[i] = (performance.now() - start) * 1000;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, worker));
  const seconds = (performance.now() - began) / 1000;
  latencies.sort((a, b) => a - b);
  const at = (p) => latencies[Math.min(count - 1, Math.floor(p * count))];
  return { rate: count / seconds, p50: at(0.5), p99: at(0.99) };
}

const small = await run(calls, flight, "hello");
const large = await run(big, 1, "m".repeat(1 << 20));
console.log(JSON.stringify({
  calls_per_s: small.rate, p50_us: small.p50, p99_us: small.p99,
  big_calls_per_s: large.rate, big_p50_us: large.p50, big_p99_us: large.p99,
}));
await client.close();
