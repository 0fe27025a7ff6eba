// The official SDK client against the agents' file tools, through real doors of every kind on a fixture
// folder (the helper program file_door_server: notes.txt, src/main.c, dot.png, a .env and a .git).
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
let fixture;
const news = [];

before(async () => {
  const helpers = process.env.CORVELLA_TEST_HELPERS;
  assert.ok(helpers, "CORVELLA_TEST_HELPERS names the folder of the test helper programs");
  server = spawn(path.join(helpers, "file_door_server"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: server.stdout });
  [fixture] = (await once(lines, "line")).map((line) => JSON.parse(line));
  lines.on("line", (line) => news.push(JSON.parse(line)));
});

after(async () => {
  server.stdin.end();
  const [code, signal] = await once(server, "exit");
  assertCleanEnd({ code, signal }, "the file door server");
});

async function connect(kind) {
  const client = new Client({ name: "corvella-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(fixture.doors[kind])));
  return client;
}

const text = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");

test("tools/list gives each kind of door its catalogue", async () => {
  for (const kind of ["claude", "gemini", "draw", "local"]) {
    const client = await connect(kind);
    const { tools } = await client.listTools();
    assert.deepEqual(tools, fixture.catalogue[kind], kind);
    await client.close();
  }
  const names = (kind) => fixture.catalogue[kind].map((t) => t.name);
  assert.deepEqual(names("draw"), ["make_picture", "checklist"]);
  for (const kind of ["claude", "gemini", "local"])
    for (const name of ["read_file", "list_files", "search_files"]) assert.ok(names(kind).includes(name), `${kind} ${name}`);
  assert.ok(names("claude").includes("view_picture"));
  assert.ok(!names("gemini").includes("view_picture"));
});

test("the reading tools answer through the door", async () => {
  const client = await connect("claude");
  const call = (name, args) => client.callTool({ name, arguments: args });

  const read = await call("read_file", { path: "notes.txt" });
  assert.equal(read.isError, false);
  assert.match(text(read), /second line/);

  const listed = await call("list_files", {});
  assert.equal(listed.isError, false);
  for (const name of ["notes.txt", "src/", "dot.png"]) assert.ok(text(listed).includes(name), name);
  assert.ok(!text(listed).includes(".git/"), "the .git folder is listed");

  const found = await call("search_files", { text: "RETURN 0" });
  assert.equal(found.isError, false);
  assert.match(text(found), /src\/main\.c:1:/);

  const picture = await call("view_picture", { path: "dot.png" });
  assert.equal(picture.isError, false, text(picture));
  const image = picture.content.find((c) => c.type === "image");
  assert.equal(image?.mimeType, "image/png");
  assert.ok(Buffer.from(image.data, "base64").subarray(1, 4).toString() === "PNG");

  // Refusals are failed results with the tool's sentence, the folder's path never in them.
  const refusals = [
    ["read_file", { path: "../../etc/passwd" }, "That is outside the folder the user picked"],
    ["read_file", { path: ".env" }, "That file usually holds passwords or keys, so Corvella keeps it closed"],
    ["read_file", { path: ".git/config" }, "The .git folder is off limits"],
    ["read_file", { path: "CON" }, "That file name does not work on Windows"],
    ["view_picture", { path: "notes.txt" }, null],
    ["read_file", {}, null],
  ];
  for (const [name, args, want] of refusals) {
    const result = await call(name, args);
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
    if (want) assert.equal(text(result), want);
    assert.ok(!text(result).includes(fixture.folder), text(result));
  }
  await client.close();

  // The tools told the chat what they did, as finished steps of the pane's answer.
  const steps = news.filter((n) => n.pane === "pane-claude" && n.news.step).map((n) => n.news.step);
  for (const [kind, what] of [["read", "notes.txt"], ["list", "the whole folder"], ["find", "RETURN 0"]])
    assert.ok(steps.some((s) => s.kind === kind && s.text === what && s.done), `${kind} ${what}`);
});

test("every listed tool gives a result, on every kind of door", async () => {
  const sample = {
    read_file: { path: "notes.txt" },
    list_files: { path: "src" },
    search_files: { text: "line" },
    view_picture: { path: "dot.png" },
    checklist: { steps: [{ text: "Look", state: "in_progress" }] },
    make_picture: { prompt: "a dot" },
    wait_for_user: { seconds: 1 },
  };
  for (const kind of ["claude", "gemini", "draw", "local"]) {
    const client = await connect(kind);
    for (const tool of fixture.catalogue[kind]) {
      const result = await client.callTool({ name: tool.name, arguments: sample[tool.name] ?? {} });
      assert.ok(Array.isArray(result.content) && result.content.length > 0, `${kind} ${tool.name}`);
      assert.equal(typeof result.isError, "boolean", `${kind} ${tool.name}`);
      if (["read_file", "list_files", "search_files", "view_picture", "checklist"].includes(tool.name))
        assert.equal(result.isError, false, `${kind} ${tool.name}: ${text(result)}`);
    }
    await client.close();
  }
});
