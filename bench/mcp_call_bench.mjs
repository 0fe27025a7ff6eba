// 1,000 mcp_call of server-everything's echo through a real door of file_door_server ("servers" mode,
// server-everything as "My Server" over stdio), beside the SDK's own stdio client calling the same server
// directly, in the same run. The door's calls first each pass a tool card, answered at once by this script
// as the page would; echo is read-only, so after one "always" they run without a card. The SDK's HTTP
// client on server-everything over HTTP shows what that client's own HTTP hop costs, and the same door
// calls made with plain keep-alive POSTs show the door without it. Reports, never fails. Run from the
// source folder: node bench/mcp_call_bench.mjs BUILD_DIR (build/bench/server_link_bench
// node_modules/@modelcontextprotocol/server-everything/dist/index.js stdio times the link alone).
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const calls = 1000;
const build = path.resolve(process.argv[2] ?? "build");
const everything = path.resolve("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
if (!existsSync(everything)) {
  console.log(`mcp_call_bench: ${everything} is missing (npm ci in the source folder)`);
  process.exit(0);
}

async function timed(what, f) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; ++i) await f(i);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`${what}: ${calls} calls in ${ms.toFixed(0)} ms, ${(ms / calls).toFixed(3)} ms a call`);
  return ms;
}

const echo = (client, i) => client.callTool({ name: "echo", arguments: { message: `m${i}` } });

// The floor: the SDK's stdio client on the same server.
const direct = new Client({ name: "bench", version: "1" });
await direct.connect(new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" }));
await echo(direct, -1);
const floor = await timed("SDK stdio client, echo", (i) => echo(direct, i));
await direct.close();

// The SDK's HTTP client on server-everything over HTTP: one HTTP hop like the one to a door.
const port = await new Promise((found) => {
  const probe = net.createServer().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => found(port));
  });
});
const web = spawn(process.execPath, [everything, "streamableHttp"],
  { stdio: ["ignore", "ignore", "pipe"], detached: true, env: { ...process.env, PORT: String(port) } });
await new Promise((listening) => readline.createInterface({ input: web.stderr })
  .on("line", (line) => line.includes("listening on port") && listening()));
const overHttp = new Client({ name: "bench", version: "1" });
await overHttp.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
await echo(overHttp, -1);
const httpFloor = await timed("SDK HTTP client, echo over HTTP", (i) => echo(overHttp, i));
await overHttp.close();
process.kill(-web.pid, "SIGKILL");

const door = spawn(path.join(build, "tests", "file_door_server"), ["servers", process.execPath, everything, "stdio"],
  { stdio: ["pipe", "pipe", "inherit"], detached: true });
const lines = readline.createInterface({ input: door.stdout });
const [fixture] = (await once(lines, "line")).map((line) => JSON.parse(line));
let answer = "yes";
lines.on("line", (line) => {
  const change = JSON.parse(line).news?.change;
  if (change?.act === "tool" && change.state === "waiting") door.stdin.write(`decide ${change.id} ${answer}\n`);
});
const client = new Client({ name: "bench", version: "1" });
await client.connect(new StreamableHTTPClientTransport(new URL(fixture.doors.notes)));
const doorEcho = (i) => client.callTool({ name: "mcp_call", arguments: { server: "My Server", tool: "echo", arguments: { message: `m${i}` } } });
await doorEcho(-1);
const carded = await timed("door, echo with its card", doorEcho);
answer = "always";
await doorEcho(-2);
const plain = await timed("door, echo answered always (no card)", doorEcho);
await timed("door, mcp_tools (the door and the kept list, no server call)", () => client.callTool({ name: "mcp_tools", arguments: { server: "My Server" } }));
await client.close();

// The same door with plain keep-alive POSTs: the door, its card and link without the SDK's HTTP client.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let session;
const post = (body) => new Promise((done, fail) => {
  const headers = { "content-type": "application/json", accept: "application/json, text/event-stream" };
  if (session) Object.assign(headers, { "mcp-session-id": session, "mcp-protocol-version": "2025-06-18" });
  const req = http.request(new URL(fixture.doors.notes), { method: "POST", agent, headers }, (res) => {
    res.resume().on("end", () => done(session ??= res.headers["mcp-session-id"]));
  });
  req.on("error", fail);
  req.end(JSON.stringify(body));
});
await post({ jsonrpc: "2.0", id: 0, method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
await post({ jsonrpc: "2.0", method: "notifications/initialized" });
const rawCall = (name, args) => (i) => post({ jsonrpc: "2.0", id: i + 1, method: "tools/call", params: { name, arguments: args } });
const raw = await timed("plain POSTs to the door, echo answered always",
  rawCall("mcp_call", { server: "My Server", tool: "echo", arguments: { message: "m" } }));
await timed("plain POSTs to the door, mcp_tools", rawCall("mcp_tools", { server: "My Server" }));
await timed("plain POSTs to the door, tools/list", (i) => post({ jsonrpc: "2.0", id: i + 1, method: "tools/list" }));
agent.destroy();

console.log(`ratio to the SDK stdio client: echo with card ${(carded / floor).toFixed(2)}x, without a card ${(plain / floor).toFixed(2)}x` +
  `, by plain POSTs ${(raw / floor).toFixed(2)}x (the SDK HTTP client over HTTP alone: ${(httpFloor / floor).toFixed(2)}x)`);
door.stdin.end();
await once(door, "exit");
