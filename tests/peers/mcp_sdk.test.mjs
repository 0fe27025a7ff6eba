// The official SDK client against a door of the local tool server. The server runs as the helper
// program tool_door_server, whose "echo" tool answers with its arguments and whose "slow" tool takes
// 300 ms (or arguments.ms) with a progress tick every 100 ms.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import readline from "node:readline";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { assertCleanEnd } from "./exits.mjs";

let server;
let door;
let errors = "";

before(async () => {
  const helpers = process.env.CORVELLA_TEST_HELPERS;
  assert.ok(helpers, "CORVELLA_TEST_HELPERS names the folder of the test helper programs");
  server = spawn(path.join(helpers, "tool_door_server"), [], { stdio: ["pipe", "pipe", "pipe"] });
  server.stderr.setEncoding("utf8").on("data", (text) => {
    errors += text;
  });
  [door] = await once(readline.createInterface({ input: server.stdout }), "line");
});

after(async () => {
  server.stdin.end();
  const [code, signal] = await once(server, "exit");
  assertCleanEnd({ code, signal }, "the tool door server", errors);
});

async function connect() {
  const client = new Client({ name: "corvella-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(door)));
  return client;
}

async function until(check, ms, what) {
  for (const end = Date.now() + ms; !check();) {
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((wake) => setTimeout(wake, 10));
  }
}

test("the client sets up and lists the tools", async () => {
  const client = await connect();
  assert.deepEqual(client.getServerVersion(), { name: "corvella", version: "0.4.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const { tools } = await client.listTools();
  assert.ok(Array.isArray(tools));
  await client.close();
});

test("a call reports progress before its result", async () => {
  const client = await connect();
  const progress = [];
  const result = await client.callTool({ name: "slow", arguments: {} }, undefined, {
    onprogress: (p) => progress.push(p.progress),
  });
  assert.deepEqual(result, { content: [{ type: "text", text: "slow done" }], isError: false });
  assert.ok(progress.length >= 1, "no progress came");
  assert.deepEqual(progress, progress.map((_, i) => i + 1));
  const echoed = await client.callTool({ name: "echo", arguments: { x: [1, "two"] } });
  assert.deepEqual(echoed, { content: [{ type: "text", text: '{"x":[1,"two"]}' }], isError: false });
  await client.close();
});

test("a call given up midway is abandoned by the server", async () => {
  const client = await connect();
  const stop = new AbortController();
  const call = client.callTool({ name: "slow", arguments: { ms: 5000 } }, undefined, {
    signal: stop.signal,
    onprogress: () => stop.abort(),
  });
  await assert.rejects(call);
  // The SDK gives the call up with a notice (a notification, which the server does not act on) and
  // leaves its stream open; the stream ends when the client closes, well before the call would.
  await client.close();
  await until(() => errors.includes("abandoned"), 3000, "the abandon");
});
