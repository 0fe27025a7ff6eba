// The official SDK client calling mcp_tools and mcp_call through a real door of the helper program
// file_door_server in its "servers" mode, whose user's tool server "My Server" is first an SDK-made server
// over stdio, then the real server-everything over stdio and over streamable HTTP. Cards are answered
// through the helper's input, as the page's decide does.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { assertCleanEnd } from "./exits.mjs";

const fixtureServer = path.resolve("tests/fakes/sdk_tool_server.mjs");
const everything = path.resolve("node_modules/@modelcontextprotocol/server-everything/dist/index.js");

async function until(check, what, ms = 10000) {
  for (const end = Date.now() + ms; ;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((wake) => setTimeout(wake, 10));
  }
}

// One file_door_server in "servers" mode with `program` as its "My Server", and an SDK client on its
// notes door.
async function openDoor(program, env = process.env) {
  const helpers = process.env.CORVELLA_TEST_HELPERS;
  assert.ok(helpers, "CORVELLA_TEST_HELPERS names the folder of the test helper programs");
  const server = spawn(path.join(helpers, "file_door_server"), ["servers", ...program],
    { stdio: ["pipe", "pipe", "inherit"], detached: true, env });
  const lines = readline.createInterface({ input: server.stdout });
  const [fixture] = (await once(lines, "line")).map((line) => JSON.parse(line));
  const news = [];
  lines.on("line", (line) => news.push(JSON.parse(line)));
  const client = new Client({ name: "corvella-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(fixture.doors.notes)));

  const call = (name, args) => client.callTool({ name, arguments: args });
  const tell = (line) => server.stdin.write(line + "\n");
  const shown = () => news.filter((n) => n.pane === "pane-notes").map((n) => n.news);
  const cards = () => shown().filter((n) => n.change?.act === "tool").map((n) => n.change);
  // Tells the helper a line and waits until it has taken it.
  const told = async (line) => {
    const before = news.filter((n) => n.told).length;
    tell(line);
    await until(() => news.filter((n) => n.told).length > before, `the helper taking "${line}"`);
  };
  return {
    server, fixture, call, tell, shown, cards, told,
    // The first Work row shown after the first `from` news. The news come on the helper's output,
    // which can trail a tool's answer on the door.
    step: (from) => until(() => shown().slice(from).find((n) => n.step)?.step, "a Work row"),
    // Calls a tool and answers its card once it waits ("stop" stops the pane's answer instead).
    async answered(args, answer) {
      const seen = cards().length;
      const result = call("mcp_call", args);
      const waiting = await until(() => cards().slice(seen).find((c) => c.state === "waiting"), "a waiting tool card");
      // A stop is taken once the pane's new answer has started: a call before that would find the
      // pane's tools closed.
      if (answer === "stop") await told("stop pane-notes");
      else tell(`decide ${waiting.id} ${answer}`);
      const done = await result;
      await until(() => cards().slice(seen).some((c) => c.state !== "waiting"), "the card's last state");
      return { result: done, card: waiting, after: cards().slice(seen) };
    },
    async close() {
      await client.close();
      const ended = server.exitCode !== null || server.signalCode !== null;
      if (!ended) server.stdin.end();
      const [code, signal] = ended ? [server.exitCode, server.signalCode] : await once(server, "exit");
      assertCleanEnd({ code, signal }, "the file door server");
    },
  };
}

let door;
let server;
let fixture;

before(async () => {
  door = await openDoor([process.execPath, fixtureServer]);
  ({ server, fixture } = door);
});

after(async () => {
  await door?.close();
});

const call = (...a) => door.call(...a);
const text = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
const told = (line) => door.told(line);
const shown = () => door.shown();
const cards = () => door.cards();
const answered = (...a) => door.answered(...a);

test("mcp_tools lists the server's tools, found by its name in any case", async () => {
  const result = await call("mcp_tools", { server: "my server" });
  assert.equal(result.isError, false, text(result));
  assert.match(text(result), /^echo: Echoes back the input\n  arguments: \{[^\n]*"properties":\{"message":\{"type":"string"\}\}/);
  for (const name of ["get-tiny-image", "get-env", "get-structured-content"]) assert.match(text(result), new RegExp(`\n${name}: `));
  assert.equal((await door.step(0)).kind, "app");
  assert.deepEqual(shown().find((n) => n.status), { status: "Using my server" });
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
  const before = shown().length;
  const again = await call("mcp_call", { server: "My Server", tool: "get-env" });
  assert.equal(text(again), "from the settings");
  const step = await door.step(before);
  assert.deepEqual([step.kind, step.text], ["app", "My Server get-env"]);
  assert.equal(cards().length, seen, "no card the second time");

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

// The real server-everything: "My Server" over stdio, "Web" over streamable HTTP on a free loopback port.
describe("server-everything through a real door", () => {
  let real;
  let web;
  const kill = (child) => {
    if (child?.pid && child.exitCode === null && child.signalCode === null) process.kill(-child.pid, "SIGKILL");
  };

  before(async () => {
    assert.ok(existsSync(everything), `${everything} is missing: run npm ci in the source folder`);
    // The server takes a free port itself (a port found free and closed again can be taken by another
    // test before the server listens), and the port is read from the socket it listens on.
    web = spawn(process.execPath, [everything, "streamableHttp"],
      { stdio: ["ignore", "ignore", "pipe"], detached: true, env: { ...process.env, PORT: "0", EVERYTHING_MARK: "over http" } });
    const said = readline.createInterface({ input: web.stderr });
    let waited;
    await Promise.race([
      new Promise((listening, ended) => {
        said.on("line", (line) => line.includes("listening on port") && listening());
        web.once("exit", (code) => ended(new Error(`server-everything over HTTP ended (${code}) before it listened`)));
      }),
      new Promise((_, late) => { waited = setTimeout(() => late(new Error("server-everything did not listen within 10 s")), 10000); }),
    ]).finally(() => clearTimeout(waited));
    const sockets = execFileSync("ss", ["-ltnpH"], { encoding: "utf8" }).split("\n");
    const port = sockets.find((line) => line.includes(`pid=${web.pid},`))?.split(/\s+/)[3]?.match(/:(\d+)$/)?.[1];
    assert.ok(port, `the port server-everything listens on (pid ${web.pid}):\n${sockets.join("\n")}`);
    real = await openDoor([process.execPath, everything, "stdio"], { ...process.env, CORVELLA_APP_MARK: "from the app" });
    await real.told(`web http://127.0.0.1:${port}/mcp`);
  });

  after(async () => {
    await real?.close();
    kill(web);
  });

  for (const [server, link] of [["My Server", "stdio"], ["Web", "HTTP"]]) {
    test(`over ${link}: mcp_tools lists its tools and mcp_call answers through each card`, async () => {
      const listed = await real.call("mcp_tools", { server });
      assert.equal(listed.isError, false, text(listed));
      assert.match(text(listed), /^echo: Echoes back the input string\n  arguments: \{[^\n]*"message":\{[^\n]*"type":"string"/);
      for (const name of ["get-tiny-image", "get-env", "get-structured-content"]) assert.match(text(listed), new RegExp(`\n${name}: `));

      const env = link === "stdio" ? { CORVELLA_APP_MARK: "from the app", SDK_FIXTURE_VALUE: "from the settings" }
        : { EVERYTHING_MARK: "over http" };
      const cases = [
        [{ tool: "echo", arguments: { message: `hi over ${link}` } }, (got) => assert.equal(got, `Echo: hi over ${link}`)],
        [{ tool: "get-tiny-image" }, (got) => assert.equal(got,
          "Here's the image you requested:\n[a picture, which Corvella does not pass on yet]\nThe image above is the MCP logo.")],
        [{ tool: "get-env", arguments: {} }, (got) => assert.deepEqual(
          Object.fromEntries(Object.keys(env).map((k) => [k, JSON.parse(got)[k]])), env)],
        [{ tool: "get-structured-content", arguments: { location: "Chicago" } }, (got) => assert.deepEqual(
          JSON.parse(got), { temperature: 36, conditions: "Light rain / drizzle", humidity: 82 })],
      ];
      for (const [args, check] of cases) {
        const { result, card, after } = await real.answered({ server, ...args }, "yes");
        assert.equal(result.isError, false, `${args.tool}: ${text(result)}`);
        check(text(result));
        assert.equal(card.file, `${server}: ${args.tool}`);
        assert.equal(card.always, true, `${args.tool} is read-only`);
        assert.deepEqual(after.map((c) => c.state), ["waiting", "done"], args.tool);
      }
    });
  }

  test("over stdio: get-env answered always runs without a card, and asks again once its args change", async () => {
    const first = await real.answered({ server: "My Server", tool: "get-env" }, "always");
    assert.equal(JSON.parse(text(first.result)).SDK_FIXTURE_VALUE, "from the settings");
    const settings = JSON.parse(readFileSync(path.join(real.fixture.data, "settings.json"), "utf8"));
    assert.deepEqual(settings.tools_ok["My Server"].tools, ["get-env"]);

    const seen = real.cards().length;
    const before = real.shown().length;
    const again = await real.call("mcp_call", { server: "My Server", tool: "get-env" });
    assert.equal(again.isError, false, text(again));
    assert.equal(JSON.parse(text(again)).SDK_FIXTURE_VALUE, "from the settings");
    assert.equal(real.cards().length, seen, "no card the second time");
    assert.equal((await real.step(before)).text, "My Server get-env");

    await real.told("args --changed");
    const changed = await real.answered({ server: "My Server", tool: "get-env" }, "yes");
    assert.equal(changed.card.always, true);
    assert.equal(JSON.parse(text(changed.result)).SDK_FIXTURE_VALUE, "from the settings");
  });
});
