// The model-server commands through corvella-cmd against the loopback fake, as the Model servers page
// uses them: add a server with a key, list, test it as Ollama and as LM Studio, and test a server that
// takes the connection and never answers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import net from "node:net";
import { after, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { cmdDirs, cmdEnv, command, filesUnder, notBuilt } from "./session.mjs";

const dirs = cmdDirs("servers", { more: ["share"] });
const closers = [];
after(async () => {
  for (const close of closers) await close();
});

// One command in a program of its own (its own process group): its answer or failure sentence, and how
// long it took.
async function run(name, args) {
  const started = Date.now();
  const answer = await command(name, args, cmdEnv(dirs));
  return { ...answer, ms: Date.now() - started };
}

async function fake(script) {
  const f = await startModelServer({ script });
  closers.push(() => f.close());
  return f;
}

const KEY = "sk-local-abcdef123456";
const built = { skip: notBuilt };

test("a server added with a key is listed with its end, and the key is not in the clear", built, async () => {
  const ollama = await fake({ local: { kind: "ollama" }, models: {
    openai: ["llama3.2:latest"], ollama: [{ id: "llama3.2:latest", show: { model_info: { "llama.context_length": 131072 } } }] } });
  const added = await run("server_add", { name: "Fake Ollama", url: ollama.url, key: KEY });
  assert.ok(added.ok, added.error);
  const listed = await run("servers", {});
  assert.equal(listed.ok.length, 3);
  assert.deepEqual(listed.ok.map((s) => [s.name, s.builtIn, s.key]),
    [["Ollama", true, null], ["LM Studio", true, null], ["Fake Ollama", false, "3456"]]);
  const mine = listed.ok[2];
  assert.equal(mine.url, `${ollama.url}/v1`);
  assert.match(mine.id, /^s[0-9a-f]{10}$/);
  for (const file of filesUnder(dirs.data)) assert.ok(!readFileSync(file, "utf8").includes("abcdef"), file);

  const tested = await run("server_test", { id: mine.id });
  assert.ok(tested.ok, tested.error);
  assert.deepEqual(Object.keys(tested.ok), ["models", "ms", "memory"]);
  assert.deepEqual(tested.ok.models, ["llama3.2:latest"]);
  assert.deepEqual(tested.ok.memory, { "llama3.2:latest": "8k running, up to 128k" });
  const sent = ollama.requests();
  assert.deepEqual(sent.map((r) => r.path), ["/v1/models", "/api/ps", "/api/show"]);
  for (const r of sent) assert.equal(r.headers.authorization, `Bearer ${KEY}`);

  // Refusals leave the list as it was.
  for (const [args, text] of [
    [{ name: "Public", url: "http://example.com/v1", key: "" },
      "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or a Tailscale name). Use https for an address on the internet."],
    [{ name: "Again", url: `${ollama.url}/v1/`, key: "" }, "That server is already in the list"],
  ]) {
    const refused = await run("server_add", args);
    assert.equal(refused.error, text);
  }
  assert.equal((await run("server_remove", { id: "http://127.0.0.1:11434/v1" })).error, "That server cannot be removed");
  assert.equal((await run("servers", {})).ok.length, 3);
  const removed = await run("server_remove", { id: mine.id });
  assert.equal(removed.ok.length, 2);
});

test("an unsaved LM Studio address is tested with its contexts", built, async () => {
  const lm = await fake({ local: { kind: "lmstudio" }, models: { openai: ["qwen2.5-7b-instruct", "phi-4"],
    lmstudio: [{ id: "qwen2.5-7b-instruct", loaded_context_length: 8192 }, { id: "phi-4", state: "not-loaded" }] } });
  const tested = await run("server_test", { url: lm.url.replace("http://", ""), key: null });
  assert.ok(tested.ok, tested.error);
  assert.deepEqual(tested.ok.memory, { "qwen2.5-7b-instruct": "8k running, up to 32k", "phi-4": "up to 32k" });
});

test("a server that never answers fails the test within its limit", built, async () => {
  const silent = net.createServer(() => {});  // takes each connection and says nothing
  silent.listen(0, "127.0.0.1");
  await new Promise((r) => silent.once("listening", r));
  const sockets = new Set();
  silent.on("connection", (s) => sockets.add(s));
  closers.push(() => new Promise((r) => { silent.close(r); for (const s of sockets) s.destroy(); }));
  const tested = await run("server_test", { url: `http://127.0.0.1:${silent.address().port}/v1` });
  assert.equal(tested.error, "The server is not answering. Is it on, and is this computer on the same network?");
  assert.equal(tested.code, 1);
  assert.ok(tested.ms >= 5900 && tested.ms < 8000, `${tested.ms} ms`);
});
