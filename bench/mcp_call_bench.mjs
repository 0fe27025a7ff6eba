// mcp_call through a real door of file_door_server ("servers" mode) to an SDK-made tool server over
// stdio, beside the SDK's own stdio client calling the same server directly, in the same run. The door's
// echo calls each pass a tool card, answered at once by this script as the page would; the read-only
// get-env, answered "always" once, runs without a card and shows the link alone. Reports, never fails.
// Run from the source folder: node bench/mcp_call_bench.mjs BUILD_DIR (build/bench/server_link_bench times the
// link alone).
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const calls = 1000;
const build = path.resolve(process.argv[2] ?? "build");
const fixtureServer = path.resolve("tests/fakes/sdk_tool_server.mjs");

async function timed(what, f) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) await f(i);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`${what}: ${calls} calls in ${ms.toFixed(0)} ms, ${(ms / calls).toFixed(3)} ms a call`);
  return ms;
}

// The floor: the SDK's stdio client on the same server.
const direct = new Client({ name: "bench", version: "1" });
await direct.connect(new StdioClientTransport({ command: process.execPath, args: [fixtureServer] }));
const floor = await timed("SDK stdio client, echo", (i) => direct.callTool({ name: "echo", arguments: { message: `m${i}` } }));
await direct.close();

const door = spawn(path.join(build, "tests", "file_door_server"), ["servers", process.execPath, fixtureServer],
  { stdio: ["pipe", "pipe", "inherit"] });
const lines = readline.createInterface({ input: door.stdout });
const [fixture] = (await once(lines, "line")).map((line) => JSON.parse(line));
let answer = "yes";
lines.on("line", (line) => {
  const change = JSON.parse(line).news?.change;
  if (change?.act === "tool" && change.state === "waiting") door.stdin.write(`decide ${change.id} ${answer}\n`);
});
const client = new Client({ name: "bench", version: "1" });
await client.connect(new StreamableHTTPClientTransport(new URL(fixture.doors.notes)));
const args = (tool, extra) => ({ name: "mcp_call", arguments: { server: "My Server", tool, ...extra } });
await client.callTool(args("echo", { arguments: { message: "warm" } }));
const carded = await timed("door, echo with its card", (i) => client.callTool(args("echo", { arguments: { message: `m${i}` } })));
answer = "always";
await client.callTool(args("get-env"));
const plain = await timed("door, read-only get-env without a card", () => client.callTool(args("get-env")));
await timed("door, mcp_tools (the door and the kept list, no server call)", () => client.callTool({ name: "mcp_tools", arguments: { server: "My Server" } }));
console.log(`ratio to the SDK client: echo with card ${(carded / floor).toFixed(2)}x, without a card ${(plain / floor).toFixed(2)}x`);
await client.close();
door.stdin.end();
await once(door, "exit");
