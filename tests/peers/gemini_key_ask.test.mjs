// Folder chats on Gemini with a saved key, through corvella-cmd against the loopback fake: Corvella runs
// the loop itself, the model's function calls go through the pane's real door to the real file tools,
// and their results go back as functionResponse parts. Also the real Gemini CLI against the same fake,
// which shows that the fake's stream reads as Google's does.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { cmdDirs, cmdEnv, notBuilt, runCmd, runProgram, startSession, tempFolder } from "./session.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const geminiCli = path.join(source, "node_modules", "@google", "gemini-cli", "bundle", "gemini.js");
const KEY = "AIzaSyGEMINIkey0123456789wxyz";
const MODEL = "gemini-4-carbon";
let fake;

// A data folder with the key saved and the work folder allowed; `settings` is laid over the defaults.
async function world(settings = {}) {
  const dirs = cmdDirs("gemkey", { more: ["share", "work"] });
  writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [dirs.work], ...settings }));
  writeFileSync(path.join(dirs.work, "notes.txt"), "the secret word is plum\n");
  writeFileSync(path.join(dirs.work, "other.txt"), "apples\n");
  const env = cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_TEST_API: fake.url });
  const w = { dirs, env };
  const saved = await run(w, ["key_save", "-"], JSON.stringify({ kind: "gemini", key: KEY }));
  assert.equal(saved.code, 0, saved.err);
  return w;
}

// The arguments go in on standard input.
const run = (w, args, input = "") => runCmd(args, { env: w.env, input });

const question = (w, extra = {}) => ({ pane: "g", pick: { kind: "gemini", model: MODEL, ...extra.pick },
  messages: [{ role: "user", text: "What is the secret word?" }], useKey: true, folder: w.dirs.work, ...extra.ask });

// One question in its own program: the pane's news, its end and the Gemini requests it made.
async function ask(w, turns, extra) {
  fake.setScript({ turns: turns.map((t) => ({ match: { api: "gemini" }, ...t })) });
  const from = fake.requests().length;
  const asked = await run(w, ["--events", "ask", "-"], JSON.stringify(question(w, extra)));
  assert.equal(asked.code, 0, asked.err);
  const replies = asked.lines.slice(1).map((l) => JSON.parse(l)).filter((l) => l.event === "reply").map((l) => l.payload);
  const ends = replies.filter((r) => r.end);
  assert.equal(ends.length, 1, JSON.stringify(replies));
  assert.ok(!JSON.stringify(asked.lines).includes(KEY), "the key reached the output");
  return { news: replies.filter((r) => r.news).map((r) => r.news), end: ends[0].end,
    sent: fake.requests().slice(from).filter((r) => r.path.includes(":streamGenerateContent")) };
}

function ledger(w) {
  const file = path.join(w.dirs.data, "usage.json");
  if (!existsSync(file)) return undefined;
  return Object.assign({}, ...Object.values(JSON.parse(readFileSync(file, "utf8"))))[`api|gemini|${MODEL}`];
}

const texts = (news) => news.filter((n) => "text" in n).map((n) => n.text);
const tools = (news) => news.filter((n) => n.tool).map((n) => n.tool);
const call = (name, args) => ({ functionCall: { name, args } });
const event = (parts, usage) => ({ data: { candidates: [{ content: { role: "model", parts }, index: 0 }],
  ...(usage ? { usageMetadata: usage } : {}) } });
const usage = (prompt, out, thoughts = 0) => ({ promptTokenCount: prompt, candidatesTokenCount: out, thoughtsTokenCount: thoughts });
const responses = (body) => body.contents.at(-1).parts.map((p) => p.functionResponse);

// Every key of a schema tree, at any depth.
function keysOf(v, out = []) {
  if (Array.isArray(v)) v.forEach((e) => keysOf(e, out));
  else if (v && typeof v === "object") for (const [k, e] of Object.entries(v)) { out.push([k, e]); keysOf(e, out); }
  return out;
}

before(async () => { fake = await startModelServer({}); });

after(async () => {
  await fake?.close();
});

const built = { skip: notBuilt, timeout: 90000 };

describe("Gemini on a key in a folder", built, () => {
  let w;
  before(async () => { w = await world(); });

  test("a thought, text and two calls in one answer; their results go back in order", async () => {
    const got = await ask(w, [
      { crlf: true, stream_events: [
        event([{ text: "Looking at the folder", thought: true }]),
        event([{ text: "I will read it." }]),
        event([call("read_file", { path: "notes.txt" }), call("list_files", {})], usage(1000, 100, 20))] },
      { crlf: true, stream_events: [event([{ text: "It is plum." }], usage(1500, 50))] },
    ], { pick: { level: "high" } });
    assert.deepEqual(got.end, {});
    assert.deepEqual(texts(got.news), ["I will read it.", "It is plum."]);
    assert.deepEqual(got.news.slice(1, 4), [
      { status: "Thinking", step: { id: "think1", kind: "think", more: "Looking at the folder" } },
      { step: { id: "think1", done: true } }, { text: "I will read it." }]);
    assert.equal(got.sent.length, 2);
    const [first, second] = got.sent;
    assert.equal(first.path, `/v1beta/models/${MODEL}:streamGenerateContent`);
    assert.equal(first.query.alt, "sse");
    assert.equal(first.headers["x-goog-api-key"], KEY);
    assert.deepEqual(Object.keys(first.body), ["systemInstruction", "contents", "tools", "generationConfig"]);
    assert.deepEqual(first.body.generationConfig, { thinkingConfig: { thinkingLevel: "high", includeThoughts: true } });
    assert.match(first.body.systemInstruction.parts[0].text, /work/);
    assert.deepEqual(first.body.contents, [{ role: "user", parts: [{ text: "What is the secret word?" }] }]);

    // The declarations of the real door's tool list.
    const declarations = first.body.tools[0].functionDeclarations;
    const names = declarations.map((d) => d.name);
    assert.ok(names.includes("read_file") && names.includes("list_files") && names.includes("edit_file"), names.join());
    for (const hidden of ["view_picture", "make_picture", "browser_shot", "look_at_screen"]) assert.ok(!names.includes(hidden), hidden);
    for (const d of declarations) assert.deepEqual(Object.keys(d), ["name", "description", "parameters"]);
    for (const [k, v] of keysOf(declarations.map((d) => d.parameters))) {
      assert.ok(!["title", "$schema", "default", "examples", "additionalProperties"].includes(k), k);
      if (k === "type" && typeof v === "string") assert.equal(v, v.toUpperCase());
    }
    assert.equal(declarations.find((d) => d.name === "read_file").parameters.type, "OBJECT");

    // The next request: the model's whole answer, then both results in the order of the calls.
    assert.deepEqual(second.body.contents.at(-2), { role: "model", parts: [{ text: "I will read it." },
      call("read_file", { path: "notes.txt" }), call("list_files", {})] });
    assert.equal(second.body.contents.at(-1).role, "user");
    const [read, listed] = responses(second.body);
    assert.equal(read.name, "read_file");
    assert.match(read.response.result, /the secret word is plum/);
    assert.equal(listed.name, "list_files");
    assert.match(listed.response.result, /other\.txt/);
    assert.deepEqual(tools(got.news).map((t) => [t.id, t.state]), [["g0-0", "run"], ["g0-0", "done"], ["g0-1", "run"], ["g0-1", "done"]]);
    assert.equal(tools(got.news)[0].name, "read_file");
    assert.ok(got.news.some((n) => n.step?.kind === "read"), "the door showed no read step");
    assert.deepEqual(got.news.filter((n) => n.status === "Working"), [{ status: "Working" }]);
    assert.deepEqual(got.news.filter((n) => n.tokens).map((n) => n.tokens), [120, 170]);
    assert.deepEqual(got.news.filter((n) => n.usage).map((n) => [n.usage.in, n.usage.out]), [[2500, 170]]);
    const booked = ledger(w);
    assert.equal(booked.in, 2500);
    assert.equal(booked.out, 170);
  });

  test("a first 400 is sent again without the thinking level, and later passes send none", async () => {
    const got = await ask(w, [
      { status: 400, error: "Thinking level is not supported for this model." },
      { tool_calls: [{ name: "read_file", input: { path: "notes.txt" } }] },
      { text: "plum" },
    ], { pick: { level: "xhigh" } });
    assert.deepEqual(got.end, {});
    assert.deepEqual(got.sent.map((r) => r.body.generationConfig.thinkingConfig), [
      { thinkingLevel: "xhigh", includeThoughts: true }, { includeThoughts: true }, { includeThoughts: true }]);
    assert.deepEqual(got.sent.map((r) => Object.keys(r.body)), Array(3).fill(["systemInstruction", "contents", "tools", "generationConfig"]));
    assert.deepEqual(tools(got.news).map((t) => t.id), ["g0-0", "g0-0"]);
  });

  test("bad calls are answered to the model and the turn goes on", async () => {
    const got = await ask(w, [
      { stream_events: [event([call("no_such_tool", {}), call("read_file", "notes.txt"),
        call("read_file", { path: "notes.txt" }), { functionCall: { args: {} } }], usage(10, 5))] },
      { text: "Done" },
    ]);
    assert.deepEqual(got.end, {});
    const back = responses(got.sent[1].body);
    assert.deepEqual(back.map((r) => r.name), ["no_such_tool", "read_file", "read_file"]);
    assert.match(back[0].response.error, /^Error/);
    assert.match(back[1].response.error, /^Error/);
    assert.match(back[2].response.result, /plum/);
    // The nameless call stays in the model's entry, unanswered.
    assert.equal(got.sent[1].body.contents.at(-2).parts.length, 4);
    assert.deepEqual(tools(got.news).filter((t) => t.state !== "run").map((t) => [t.id, t.state]),
      [["g0-0", "failed"], ["g0-1", "failed"], ["g0-2", "done"]]);
  });

  test("refusals and broken streams end the turn with one plain end", async () => {
    const long = `${"x".repeat(240)} ${KEY} and more`;
    const cases = [
      { name: "a second 400", turns: [{ status: 400, error: "Bad thing" }, { status: 400, error: "Bad thing" }],
        end: { error: "Gemini on your API key stopped: API key call failed (400): Bad thing" }, sent: 2 },
      { name: "401", turns: [{ status: 401, error: "API key not valid" }],
        end: { error: "Google did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead." } },
      { name: "403 on a later pass", turns: [{ tool_calls: [{ name: "list_files", input: {} }] }, { status: 403, error: "denied" }],
        end: { error: "Google did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead." }, sent: 2 },
      { name: "429 in the status", turns: [{ status: 429, error: "Slow down" }],
        end: { error: "Google says you are sending too much right now. Wait a minute, then send again." } },
      { name: "429 inside the stream", turns: [{ stream_events: [event([{ text: "Par" }], usage(30, 2)),
        { data: { error: { code: 429, message: "Resource has been exhausted" } } }, event([{ text: "never" }])] }],
        end: { error: "Google says you are sending too much right now. Wait a minute, then send again." }, booked: [30, 2] },
      { name: "an error event without a message", turns: [{ stream_events: [{ data: { error: { code: "ODD" } } }] }],
        end: { error: "Gemini on your API key stopped: Gemini stopped: Gemini stopped" } },
      { name: "a 500 whose body is not JSON", turns: [{ status: 500, body: "<html>down</html>" }],
        end: { error: "Gemini on your API key stopped: API key call failed (500): " } },
      { name: "a message that echoes the key past the 250th character", turns: [{ status: 500, error: long }],
        end: { error: `Gemini on your API key stopped: API key call failed (500): ${`${"x".repeat(240)} [key] and more`.slice(0, 250)}` } },
      { name: "a stream cut mid-way", turns: [{ stream_events: [event([{ text: "a" }], usage(40, 3)), event([{ text: "b" }]),
        event([{ text: "c" }])], break_after: 2, piece_delay_ms: 20 }],
        end: { error: "Gemini on your API key stopped: The connection broke in the middle of the answer" }, booked: [40, 3] },
      { name: "a stream without a candidate", turns: [{ stream_events: [{ data: { usageMetadata: usage(12, 0) } }] }],
        end: { error: "Gemini on your API key stopped: Gemini sent no answer" }, booked: [12, 0] },
    ];
    for (const c of cases) {
      const was = ledger(w) ?? { in: 0, out: 0 };
      const got = await ask(w, c.turns);
      assert.deepEqual(got.end, c.end, c.name);
      assert.equal(got.sent.length, c.sent ?? 1, c.name);
      const usageNews = got.news.filter((n) => n.usage);
      if (c.booked) {
        assert.deepEqual(usageNews.map((n) => [n.usage.in, n.usage.out]), [c.booked], c.name);
        const now = ledger(w);
        assert.deepEqual([now.in - was.in, now.out - was.out], c.booked, c.name);
      }
    }
  });

  test("the 60th answer that still calls tools ends the turn after its calls", async () => {
    const got = await ask(w, [{ repeat: true, tool_calls: [{ name: "list_files", input: {} }], usage: { in: 10, out: 1 } }]);
    assert.deepEqual(got.end, { error: "Gemini on your API key stopped: Gemini used tools 60 times without finishing, so Corvella stopped it" });
    assert.equal(got.sent.length, 60);
    assert.deepEqual(tools(got.news).at(-1), { id: "g59-0", state: "done", out: tools(got.news).at(-1).out });
    assert.deepEqual(got.news.filter((n) => n.usage).map((n) => [n.usage.in, n.usage.out]), [[600, 60]]);
  });

  test("a stop while the next request waits ends the turn and still books the first pass", async () => {
    fake.setScript({ turns: [
      { match: { api: "gemini" }, tool_calls: [{ name: "read_file", input: { path: "notes.txt" } }], usage: { in: 700, out: 70 } },
      { match: { api: "gemini" }, delay_ms: 30000, text: "too late" }] });
    const was = ledger(w) ?? { in: 0, out: 0 };
    const from = fake.requests().length;
    const s = startSession({ env: w.env });
    const news = [];
    let end = null;
    s.watch((line) => {
      if (line.event !== "reply" || line.payload?.pane !== "g") return;
      if (line.payload.news) news.push(line.payload.news);
      if (line.payload.end) end = line.payload.end;
    });
    s.send("ask", question(w));
    const gemini = () => fake.requests().slice(from).filter((r) => r.path.includes(":streamGenerateContent"));
    for (let i = 0; i < 500 && gemini().length < 2; i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(gemini().length, 2);
    s.send("stop", { pane: "g" });
    for (let i = 0; i < 300 && !(end && news.some((n) => n.usage)); i++) await new Promise((r) => setTimeout(r, 10));
    await s.end();
    assert.deepEqual(end, { error: "Stopped" });
    assert.deepEqual(news.filter((n) => n.usage).map((n) => [n.usage.in, n.usage.out]), [[700, 70]]);
    const now = ledger(w);
    assert.deepEqual([now.in - was.in, now.out - was.out], [700, 70]);
    assert.ok(!texts(news).includes("too late"));
  });

  test("usage past the dollars left stops before the call runs, and is booked", async () => {
    // $4 a million in and $20 a million out: 1000 in and 100 out cost $0.006, past a cap of $0.005.
    const capped = await world({ backup: { auto: false, caps: { gemini: 0.005 } } });
    const got = await ask(capped, [{ tool_calls: [{ name: "read_file", input: { path: "notes.txt" } }], usage: { in: 1000, out: 100 } }]);
    assert.equal(got.end.out, true);
    assert.match(got.end.error, /^Your Gemini API limit for this month \(\$0\.005\d*\) is reached\./);
    assert.equal(got.sent.length, 1);
    assert.deepEqual(tools(got.news), []);
    assert.ok(!got.news.some((n) => n.step?.kind === "read"));
    assert.equal(ledger(capped).out, 100);
  });
});

describe("the real Gemini CLI against the fake", { skip: !existsSync(geminiCli) && "@google/gemini-cli is not installed", timeout: 90000 }, () => {
  test("prints the text of a CRLF stream with thoughts", async () => {
    const root = tempFolder("gemcli");
    // With a base address and no chosen method, the command line takes the address for a gateway.
    mkdirSync(path.join(root, ".gemini"));
    writeFileSync(path.join(root, ".gemini", "settings.json"),
      JSON.stringify({ security: { auth: { selectedType: "gemini-api-key" } } }));
    fake.setScript({ turns: [{ match: { api: "gemini" }, repeat: true, crlf: true, thinking: "Pondering",
      text: ["Plum ", "is ", "the word"] }] });
    const { code, out, err } = await runProgram(process.execPath, [geminiCli, "-m", "gemini-2.5-pro", "-p", "What is the word?"], {
      cwd: root,
      env: { PATH: process.env.PATH, HOME: root, GEMINI_API_KEY: "dummy", GOOGLE_GEMINI_BASE_URL: fake.url,
        GEMINI_CLI_TRUST_WORKSPACE: "true" },
    });
    assert.equal(code, 0, err);
    assert.match(out, /Plum is the word/);
  });
});
