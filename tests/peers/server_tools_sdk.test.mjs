// The official SDK client calling mcp_tools and mcp_call through a real door of the helper program
// file_door_server in its "servers" mode, whose user's tool server "My Server" is an SDK-made server over
// stdio. Cards are answered through the helper's input, as the page's decide does.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const fixtureServer = path.resolve("tests/fakes/sdk_tool_server.mjs");
let server;
let fixture;
let client;
const news = [];

before(async () => {
  const helpers = process.env.CORVELLA_TEST_HELPERS;
  assert.ok(helpers, "CORVELLA_TEST_HELPERS names the folder of the test helper programs");
  server = spawn(path.join(helpers, "file_door_server"), ["servers", process.execPath, fixtureServer],
    { stdio: ["pipe", "pipe", "inherit"], detached: true });
  const lines = readline.createInterface({ input: server.stdout });
  [fixture] = (await once(lines, "line")).map((line) => JSON.parse(line));
  lines.on("line", (line) => news.push(JSON.parse(line)));
  client = new Client({ name: "corvella-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(fixture.doors.notes)));
});

after(async () => {
  await client?.close();
  if (server && server.exitCode === null) {
    server.stdin.end();
    await once(server, "exit");
  }
});

const call = (name, args) => client.callTool({ name, arguments: args });
const text = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
const tell = (line) => server.stdin.write(line + "\n");
// Tells the helper a change of its servers and waits until it has taken it.
async function told(line) {
  const before = news.filter((n) => n.told).length;
  tell(line);
  await until(() => news.filter((n) => n.told).length > before, `the helper taking "${line}"`);
}
const shown = () => news.filter((n) => n.pane === "pane-notes").map((n) => n.news);
const cards = () => shown().filter((n) => n.change?.act === "tool").map((n) => n.change);

async function until(check, what, ms = 10000) {
  for (const end = Date.now() + ms; ;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((wake) => setTimeout(wake, 10));
  }
}

// Calls a tool and answers its card once it waits ("stop" stops the pane's answer instead).
async function answered(args, answer) {
  const seen = cards().length;
  const result = call("mcp_call", args);
  const waiting = await until(() => cards().slice(seen).find((c) => c.state === "waiting"), "a waiting tool card");
  tell(answer === "stop" ? "stop pane-notes" : `decide ${waiting.id} ${answer}`);
  return { result: await result, card: waiting, after: cards().slice(seen) };
}

test("mcp_tools lists the server's tools, found by its name in any case", async () => {
  const result = await call("mcp_tools", { server: "my server" });
  assert.equal(result.isError, false, text(result));
  assert.match(text(result), /^echo: Echoes back the input\n  arguments: \{[^\n]*"properties":\{"message":\{"type":"string"\}\}/);
  for (const name of ["get-tiny-image", "get-env", "get-structured-content"]) assert.match(text(result), new RegExp(`\n${name}: `));
  assert.deepEqual(shown().find((n) => n.status), { status: "Using my server" });
  assert.equal(shown().find((n) => n.step)?.step.kind, "app");
  const off = await call("mcp_tools", { server: "Other" });
  assert.equal(off.isError, true);
  assert.equal(text(off), "There is no server called Other that is switched on");
});

test("mcp_call: each call through a card, with what the tool answered", async () => {
  const cases = [
    [{ tool: "echo", arguments: { message: "hi" } }, "Echo: hi", ["{", '  "message": "hi"', "}"]],
    [{ tool: "get-tiny-image" }, "Here it is:\n[a picture, which Corvella does not pass on yet]", ["null"]],
    [{ tool: "get-env", arguments: "not an object" }, "from the settings", ['"not an object"']],
    [{ tool: "get-structured-content", arguments: {} }, '{"temperature":21}', ["{}"]],
  ];
  for (const [args, want, lines] of cases) {
    const { result, card, after } = await answered({ server: "My Server", ...args }, "yes");
    assert.equal(result.isError, false, text(result));
    assert.equal(text(result), want, args.tool);
    assert.equal(card.file, `My Server: ${args.tool}`);
    assert.equal(card.always, args.tool === "get-env");
    assert.deepEqual(card.diff, lines.map((line) => [" ", line]), args.tool);
    assert.deepEqual(after.map((c) => c.state), ["waiting", "done"]);
  }
  const refused = await answered({ server: "My Server", tool: "echo", arguments: { message: "x" } }, "no");
  assert.equal(text(refused.result), "The user refused this. It did not run. Do not try it another way.");
  const stopped = await answered({ server: "My Server", tool: "echo", arguments: { message: "x" } }, "stop");
  assert.equal(text(stopped.result), "The user refused this. It did not run. Do not try it another way.");
  assert.deepEqual(stopped.after.map((c) => c.state), ["waiting", "refused"]);

  const seen = cards().length;
  const unknown = await call("mcp_call", { server: "My Server", tool: "Echo" });
  assert.equal(unknown.isError, true);
  assert.equal(text(unknown), "My Server has no tool called Echo. Call mcp_tools first.");
  assert.equal(cards().length, seen, "no card for a tool that is not listed");
});

test("an always answer lets a read-only tool run without a card until its server's launch settings change", async () => {
  const first = await answered({ server: "my server", tool: "get-env" }, "always");
  assert.equal(text(first.result), "from the settings");
  const settings = JSON.parse(readFileSync(path.join(fixture.data, "settings.json"), "utf8"));
  assert.deepEqual(settings.tools_ok["My Server"].tools, ["get-env"]);

  const seen = cards().length;
  const again = await call("mcp_call", { server: "My Server", tool: "get-env" });
  assert.equal(text(again), "from the settings");
  assert.equal(cards().length, seen, "no card the second time");
  assert.equal(shown().at(-1).step?.kind, "app");
  assert.equal(shown().at(-1).step?.text, "My Server get-env");

  // A tool that is not read-only asks every time, whatever was answered before.
  await answered({ server: "My Server", tool: "echo", arguments: { message: "a" } }, "always");
  await answered({ server: "My Server", tool: "echo", arguments: { message: "b" } }, "yes");

  await told("args --changed");
  const changed = await answered({ server: "My Server", tool: "get-env" }, "yes");
  assert.equal(changed.card.always, true);
});

test("the same tools over streamable HTTP", async (t) => {
  const web = spawn(process.execPath, [fixtureServer, "http"], { stdio: ["ignore", "pipe", "inherit"], detached: true });
  t.after(() => process.kill(-web.pid, "SIGKILL"));
  const [port] = await once(readline.createInterface({ input: web.stdout }), "line");
  await told(`web http://127.0.0.1:${port}/mcp`);
  const listed = await until(async () => {
    const r = await call("mcp_tools", { server: "web" });
    return r.isError ? undefined : r;
  }, "the server Web");
  assert.match(text(listed), /^echo: Echoes back the input\n/);
  const echoed = await answered({ server: "Web", tool: "echo", arguments: { message: "over http" } }, "yes");
  assert.equal(text(echoed.result), "Echo: over http");
  const weather = await answered({ server: "Web", tool: "get-structured-content" }, "yes");
  assert.equal(text(weather.result), '{"temperature":21}');
});

test("no server program is left when the program ends", async () => {
  const pid = server.pid;
  const children = () => {
    try {
      return execFileSync("pgrep", ["-f", fixtureServer], { encoding: "utf8" }).trim();
    } catch {
      return "";
    }
  };
  assert.notEqual(children(), "", "the tool server runs while the program does");
  server.stdin.end();
  await once(server, "exit");
  await until(() => children() === "", "the tool server's end", 5000);
  assert.ok(pid);
});
