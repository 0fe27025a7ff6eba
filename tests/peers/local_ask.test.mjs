// Questions on a model server through corvella-cmd against the loopback fake as an OpenAI-compatible
// server and as Ollama: the answer streams as news, the request bodies are as the servers are sent them,
// and with a folder the model's tool calls go through the pane's real door to the real file tools.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { cmdDirs, cmdEnv, notBuilt, runCmd, startSession } from "./session.mjs";

const KEY = "sk-local-abcdef123456";
let dirs, env, fake, ollama, lmstudio, pick, ollamaPick, lmPick;

// The arguments go in on standard input.
const run = (args, input = "") => runCmd(args, { env, input });

async function addServer(name, server, key) {
  const added = await run(["server_add", "-"], JSON.stringify({ name, url: server.url, key }));
  assert.equal(added.code, 0, added.err);
  return `${JSON.parse(added.lines[0]).at(-1).id}#qwen`;
}

// One question in its own program: the pane's news items, its end and the chat requests it made.
async function ask(server, model, script, { folder = false, text = "What word?", approve } = {}) {
  server.setScript({ ...server.base, ...script });
  const before = server.requests().length;
  const asked = await run(["--events", "ask", "-"], JSON.stringify({
    pane: "p1", pick: { kind: "local", model }, messages: [{ role: "user", text }], useKey: false,
    ...(folder ? { folder: dirs.work } : {}), ...(approve ? { approve } : {}),
  }));
  assert.equal(asked.code, 0, asked.err);
  const replies = asked.lines.slice(1).map((l) => JSON.parse(l)).filter((l) => l.event === "reply").map((l) => l.payload);
  const ends = replies.filter((r) => r.end);
  assert.equal(ends.length, 1, JSON.stringify(replies));
  return { news: replies.filter((r) => r.news).map((r) => r.news), end: ends[0].end,
    chats: server.requests().slice(before).filter((r) => r.path.endsWith("/chat/completions")) };
}

const texts = (news) => news.filter((n) => "text" in n).map((n) => n.text);
const chunk = (delta) => ({ data: { choices: [{ index: 0, delta }] } });

before(async () => {
  dirs = cmdDirs("local", { more: ["share", "work"] });
  writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [dirs.work] }));
  writeFileSync(path.join(dirs.work, "notes.txt"), "the secret word is plum\n");
  env = cmdEnv(dirs);
  // Each script of a test is laid over its server's base, which says what kind of server it is.
  fake = await startModelServer({});
  fake.base = { local: { kind: "openai" }, models: { openai: ["qwen"] } };
  ollama = await startModelServer({});
  ollama.base = { local: { kind: "ollama" }, models: { openai: ["qwen"], ollama: ["qwen"] } };
  lmstudio = await startModelServer({});
  lmstudio.base = { local: { kind: "lmstudio" }, models: { openai: ["qwen"], lmstudio: ["qwen"] } };
  if (notBuilt) return;
  pick = await addServer("Fake", fake, KEY);
  ollamaPick = await addServer("Fake Ollama", ollama, "");
  lmPick = await addServer("Fake LM", lmstudio, "");
});

after(async () => {
  await fake?.close();
  await ollama?.close();
  await lmstudio?.close();
});

const built = { skip: notBuilt, timeout: 60000 };

describe("a local question without a folder", built, () => {
  test("streams and failures, each with its end", async () => {
    const cases = [
      { name: "<think> split across chunks, reasoning_content before the content",
        turn: { stream_events: [chunk({ content: "Hi <th" }), chunk({ content: "ink>hmm</think> there" }),
          chunk({ reasoning_content: "why", content: "!" }),
          { data: { choices: [], usage: { prompt_tokens: 9, completion_tokens: 4 } } }, { data: "[DONE]" }] },
        end: {}, texts: ["Hi ", " there", "!"],
        news: [{ text: "Hi " }, { status: "Thinking", step: { id: "think1", kind: "think", more: "hmm" } },
          { step: { id: "think1", done: true } }, { text: " there" },
          { status: "Thinking", step: { id: "think2", kind: "think", more: "why" } },
          { step: { id: "think2", done: true } }, { text: "!" }, { tokens: 4 }] },
      { name: "a data line that is not JSON is passed over",
        turn: { stream_events: [{ data: "{broken" }, chunk({ content: "ok" })] }, end: {}, texts: ["ok"] },
      { name: "only thinking, with output tokens",
        turn: { thinking: "Mulling", text: [], usage: { out: 7 } }, end: {}, texts: [],
        note: "The model finished without writing an answer" },
      { name: "an error event", turn: { stream_events: [chunk({ content: "Par" }), { data: { error: { message: "out of memory" } } }] },
        end: { error: "Fake stopped: out of memory" } },
      { name: "an error event that echoes the key", turn: { stream_events: [{ data: { error: `Bearer ${KEY} is over quota` } }] },
        end: { error: "Fake stopped: Bearer [key] is over quota" } },
      { name: "a body that is not an event stream", turn: { body: "<html>hello</html>" }, end: { error: "Fake sent no answer" } },
      { name: "a model the server no longer has", turn: { status: 404, error: "model not found" },
        end: { error: "Fake does not have that model any more" } },
      { name: "a refused key", turn: { status: 401, error: "bad key" },
        end: { error: "Fake did not accept the key. Check it on the Usage and keys page." } },
      { name: "a failure that echoes the key", turn: { status: 503, error: `no capacity for ${KEY}` },
        end: { error: "Fake answered with error 503: {\"error\":{\"message\":\"no capacity for [key]\",\"type\":\"server_error\",\"param\":null,\"code\":null}}" } },
      { name: "a stream cut mid-way", turn: { text: ["a", "b", "c", "d"], break_after: 2, piece_delay_ms: 20 },
        end: { error: "Fake could not be reached" } },
    ];
    for (const c of cases) {
      const got = await ask(fake, pick, { turns: [{ match: { api: "chat" }, ...c.turn }] });
      assert.deepEqual(got.end, c.end, c.name);
      if (c.texts) assert.deepEqual(texts(got.news), c.texts, c.name);
      if (c.news) assert.deepEqual(got.news, c.news, c.name);
      if (c.note) assert.deepEqual(got.news.at(-1), { note: c.note }, c.name);
      assert.equal(got.chats.length, 1, c.name);
      const sent = got.chats[0];
      assert.equal(sent.headers.authorization, `Bearer ${KEY}`, c.name);
      assert.deepEqual(Object.keys(sent.body), ["model", "stream", "messages", "stream_options"], c.name);
      assert.deepEqual(sent.body.messages.at(-1), { role: "user", content: "What word?" });
      assert.equal(sent.body.messages[0].role, "system");
      assert.ok(!JSON.stringify([got.news, got.end]).includes(KEY), c.name);
    }
  });

  test("a pick that no longer leads to a server", async () => {
    const gone = await startModelServer({});
    const gonePick = await addServer("Gone", gone, "");
    await gone.close();
    for (const [model, error] of [
      ["qwen", "That local model is not there any more"],
      ["s0000000000#qwen", "That model server is not in the list any more. Add it again on the Usage and keys page."],
      [gonePick, "Gone is not answering. Is it on, and is this computer on the same network?"],
    ]) {
      const got = await ask(fake, model, { turns: [] });
      assert.deepEqual(got.end, { error }, model);
      assert.equal(got.chats.length, 0, model);
    }
  });

  test("a refusal of stream_options is sent again without it", async () => {
    const got = await ask(fake, pick, { turns: [
      { match: { api: "chat" }, status: 400, error: "Unrecognized request argument: stream_options" },
      { match: { api: "chat" }, text: "Fine" }] });
    assert.deepEqual(got.end, {});
    assert.deepEqual(got.chats.map((r) => Object.keys(r.body)), [["model", "stream", "messages", "stream_options"],
      ["model", "stream", "messages"]]);
  });

  test("a model that loads, and a server that is slow to answer, say so before the answer", async () => {
    const statuses = (news) => news.filter((n) => n.status && !n.step).map((n) => n.status);
    // Ollama: loaded first with a generate request without a prompt.
    const loaded = await ask(ollama, ollamaPick, { local: { kind: "ollama", load_ms: 300 },
      models: { openai: ["qwen"], ollama: ["qwen"], ollama_running: [] },
      turns: [{ match: { api: "chat" }, text: "Ready" }] });
    assert.deepEqual(loaded.end, {});
    assert.deepEqual(statuses(loaded.news), ["Loading the model", "Thinking"]);
    assert.deepEqual(texts(loaded.news), ["Ready"]);
    const generate = ollama.requests().filter((r) => r.path === "/api/generate").at(-1);
    assert.deepEqual(generate.body, { model: "qwen" });
    // LM Studio loads at the first request; the turn looks every second until it has.
    const lm = await ask(lmstudio, lmPick, { local: { kind: "lmstudio", load_ms: 1200 },
      models: { openai: ["qwen"], lmstudio: [{ id: "qwen", state: "not-loaded" }] },
      turns: [{ match: { api: "chat" }, delay_ms: 3500, text: "Loaded" }] });
    assert.deepEqual(lm.end, {});
    assert.deepEqual(statuses(lm.news), ["Loading the model", "Thinking"]);
    // A server that says nothing of its models, slow to start answering.
    const slow = await ask(fake, pick, { turns: [{ match: { api: "chat" }, delay_ms: 1500, text: "Late" }] });
    assert.deepEqual(slow.end, {});
    assert.deepEqual(statuses(slow.news), ["Waiting for Fake", "Thinking"]);
  });

  test("a chat past the model's context ends before sending, with the way to fix it", async () => {
    const script = { models: { openai: ["qwen"], ollama: ["qwen"], ollama_running: [{ id: "qwen", context_length: 1000 }] } };
    const got = await ask(ollama, ollamaPick, { ...script, turns: [{ match: { api: "chat" }, text: "never" }] },
      { text: "word ".repeat(1000) });
    assert.match(got.end.error, /^qwen has a 1k memory \(1000 tokens\), and this chat already needs about \d+ tokens\. The server would cut something off without telling you\. To fix it, set Context length to 64k in Ollama's settings\.$/);
    assert.equal(got.chats.length, 0);
  });
});

describe("a local question in a folder", built, () => {
  test("read_file reaches the folder through the door; the same call again is answered from memory", async () => {
    const got = await ask(fake, pick, { turns: [
      // Hand-made deltas without an index, the arguments in two pieces.
      { match: { api: "chat" }, stream_events: [
        chunk({ tool_calls: [{ id: "c1", type: "function", function: { name: "read_file", arguments: "{\"pa" } }] }),
        chunk({ tool_calls: [{ function: { arguments: "th\": \"notes.txt\"}" } }] })] },
      { match: { api: "chat" }, tool_calls: [{ id: "c2", name: "read_file", input: { path: "notes.txt" } }] },
      { match: { api: "chat" }, text: ["It is ", "plum"] }] }, { folder: true });
    assert.deepEqual(got.end, {});
    assert.deepEqual(texts(got.news), ["It is ", "plum"]);
    assert.equal(got.chats.length, 3);
    const [first, second, third] = got.chats.map((r) => r.body);
    const names = first.tools.map((t) => t.function.name);
    assert.ok(names.includes("read_file") && names.includes("edit_file"), names.join());
    for (const hidden of ["view_picture", "make_picture", "browser_shot", "look_at_screen"]) assert.ok(!names.includes(hidden), hidden);
    assert.deepEqual(Object.keys(first.tools[0]), ["type", "function"]);
    assert.deepEqual(Object.keys(first.tools[0].function), ["name", "description", "parameters"]);
    assert.match(first.messages[0].content, /"work"/);
    assert.deepEqual(second.messages.slice(-2)[0], { role: "assistant", content: "",
      tool_calls: [{ id: "c1", type: "function", function: { name: "read_file", arguments: "{\"path\": \"notes.txt\"}" } }] });
    const result = second.messages.at(-1);
    assert.equal(result.role, "tool");
    assert.equal(result.tool_call_id, "c1");
    assert.equal(result.name, "read_file");
    assert.match(result.content, /the secret word is plum/);
    assert.equal(third.messages.at(-1).content, `${result.content}\nAlready done. Now answer the user.`);
    // The door was asked once: the tool server shows one read step.
    assert.equal(got.news.filter((n) => n.step?.kind === "read").length, 1, JSON.stringify(got.news));
    assert.deepEqual(got.news.filter((n) => n.status === "Working").length, 2);
  });

  test("bad calls go back to the model as errors and the turn goes on", async () => {
    const got = await ask(fake, pick, { turns: [
      { match: { api: "chat" }, stream_events: [
        chunk({ tool_calls: [{ index: 0, id: "a", function: { name: "read_file", arguments: "{\"path\": " } }] }),
        chunk({ tool_calls: [{ index: 1, id: "b", function: { name: "no_such_tool", arguments: "{}" } }] })] },
      { match: { api: "chat" }, text: "Sorry" }] }, { folder: true });
    assert.deepEqual(got.end, {});
    const results = got.chats[1].body.messages.slice(-2);
    assert.match(results[0].content, /^Error: the arguments were not valid JSON \(.+\)\. Call the tool again with valid JSON\.$/);
    assert.match(results[1].content, /^Error: /);
  });

  test("a refusal of the tools, then of stream_options: two resends and a model that only chats", async () => {
    fake.setScript({ ...fake.base, turns: [
      { match: { api: "chat" }, status: 400, error: "bad request" },
      { match: { api: "chat" }, status: 400, error: "bad request" },
      { match: { api: "chat" }, text: "Plain" },
      { match: { api: "chat" }, text: "Again" }] });
    const before = fake.requests().length;
    // One program for both questions: what a server refused is remembered until the program ends.
    const s = startSession({ env });
    const news = { q1: [], q2: [] };
    const ended = { q1: null, q2: null };
    s.watch((line) => {
      const p = line.payload;
      if (line.event !== "reply" || !(p?.pane in news)) return;
      if (p.news) news[p.pane].push(p.news);
      if (p.end) ended[p.pane] = p.end;
    });
    const askIn = async (pane) => {
      s.send("ask", { pane, pick: { kind: "local", model: pick }, useKey: false,
        messages: [{ role: "user", text: "Hi" }], folder: dirs.work });
      await s.until(() => ended[pane], `the end of ${pane}`);
    };
    await askIn("q1");
    await askIn("q2");
    s.close();
    assert.deepEqual(ended, { q1: {}, q2: {} });
    const bodies = fake.requests().slice(before).filter((r) => r.path.endsWith("/chat/completions")).map((r) => r.body);
    assert.deepEqual(bodies.map((b) => Object.keys(b)), [
      ["model", "stream", "messages", "stream_options", "tools"],
      ["model", "stream", "messages", "stream_options"],
      ["model", "stream", "messages"],
      ["model", "stream", "messages", "stream_options"]]);
    assert.deepEqual(news.q1.filter((n) => n.note), [{ note: "This model can only chat" }]);
    assert.deepEqual(news.q2[0], { note: "This model can only chat" });
  });

  test("the 60th request that still calls tools ends the turn", async () => {
    const got = await ask(fake, pick, { turns: [{ match: { api: "chat" }, repeat: true,
      tool_calls: [{ id: "r", name: "list_files", input: {} }] }] }, { folder: true });
    assert.deepEqual(got.end, { error: "The model used tools 60 times without finishing, so Corvella stopped it" });
    assert.equal(got.chats.length, 60);
  });

  test("an Ollama model with a short memory tells its context once", async () => {
    const got = await ask(ollama, ollamaPick, { turns: [{ match: { api: "chat" }, text: "Yes" }] }, { folder: true });
    assert.deepEqual(got.end, {});
    assert.deepEqual(got.news.filter((n) => n.ctx), [{ ctx: { tokens: 8192, ollama: true, server: "Fake Ollama" } }]);
  });

  test("an edit_file call shows a change card; a stop ends the turn and no request follows", async () => {
    fake.setScript({ ...fake.base, turns: [
      { match: { api: "chat" }, tool_calls: [{ id: "e1", name: "edit_file",
        input: { path: "notes.txt", old_text: "plum", new_text: "pear" } }] },
      { match: { api: "chat" }, text: "never asked" }] });
    const before = fake.requests().length;
    const s = startSession({ env });
    const seen = [];
    let end = null;
    s.watch((line) => {
      if (line.event === "reply" && line.payload?.pane === "e") {
        if (line.payload.news) seen.push(line.payload.news);
        if (line.payload.end) end = line.payload.end;
      } else if (line.event !== "reply") {
        seen.push({ event: line.event, payload: line.payload });
      }
    });
    s.send("ask", { pane: "e", pick: { kind: "local", model: pick }, useKey: false,
      messages: [{ role: "user", text: "Change it" }], folder: dirs.work });
    const card = () => seen.find((n) => JSON.stringify(n).includes("pear"));
    await s.until(() => card() || end, "the change card", { ms: 10000 });
    assert.ok(card(), JSON.stringify(seen));
    s.send("stop", { pane: "e" });
    await s.until(() => end, "the end", { ms: 5000 });
    assert.deepEqual(end, { error: "Stopped" });
    await new Promise((r) => setTimeout(r, 300));
    s.close();
    assert.equal(fake.requests().slice(before).filter((r) => r.path.endsWith("/chat/completions")).length, 1);
    assert.equal(readFileSync(path.join(dirs.work, "notes.txt"), "utf8"), "the secret word is plum\n");
  });

  test("a stop mid-stream ends the turn with Stopped", async () => {
    fake.setScript({ ...fake.base, turns: [{ match: { api: "chat" }, text: ["First ", "second ", "third"], piece_delay_ms: 3000 }] });
    const before = fake.requests().length;
    const s = startSession({ env });
    const got = [];
    let end = null;
    s.watch((line) => {
      if (line.event !== "reply" || line.payload?.pane !== "s") return;
      if (line.payload.news) got.push(line.payload.news);
      if (line.payload.end) end = { at: performance.now(), end: line.payload.end };
    });
    s.send("ask", { pane: "s", pick: { kind: "local", model: pick }, useKey: false,
      messages: [{ role: "user", text: "Talk" }] });
    for (let i = 0; i < 200 && !got.some((n) => n.text); i++) await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(texts(got), ["First "]);
    const stoppedAt = performance.now();
    s.send("stop", { pane: "s" });
    for (let i = 0; i < 100 && !end; i++) await new Promise((r) => setTimeout(r, 20));
    s.close();
    assert.deepEqual(end?.end, { error: "Stopped" });
    assert.ok(end.at - stoppedAt < 1000, `${end.at - stoppedAt} ms`);
    assert.deepEqual(texts(got), ["First "]);
    assert.equal(fake.requests().slice(before).filter((r) => r.path.endsWith("/chat/completions")).length, 1);
  });
});
