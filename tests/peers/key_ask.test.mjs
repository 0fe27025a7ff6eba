// ChatGPT and Gemini questions on a saved key without a folder, through corvella-cmd against the
// loopback fake: the answer streams from the company's HTTP API itself, is booked under "api", and a
// stop ends it at once.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { cmdDirs, cmdEnv, notBuilt, runCmd, startSession } from "./session.mjs";

const keys = { codex: "sk-proj-0123456789abcdefQRST", gemini: "AIzaSy0123456789abcdefUVWX" };

let fake;
let env;
let data;

before(async () => {
  fake = await startModelServer({});
  const dirs = cmdDirs("keyask", { more: ["share"] });
  data = dirs.data;
  env = cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_TEST_API: fake.url });
});

after(async () => {
  await fake?.close();
});

// The arguments go in on standard input, so that a key is never on a command line.
const run = (args, input) => runCmd(args, { env, input });

async function saveKey(kind) {
  const saved = await run(["key_save", "-"], JSON.stringify({ kind, key: keys[kind] }));
  assert.equal(saved.code, 0, saved.err);
  assert.match(saved.lines[0], new RegExp(`"${kind}":\\{"end":"${keys[kind].slice(-4)}"\\}`));
}

// The pane's news items and ends, in order, from --events output.
function replies(lines, pane) {
  return lines.slice(1).map((l) => JSON.parse(l)).filter((l) => l.event === "reply" && l.payload.pane === pane)
    .map((l) => l.payload);
}

function ledger() {
  const usage = JSON.parse(readFileSync(path.join(data, "usage.json"), "utf8"));
  return Object.assign({}, ...Object.values(usage));
}

describe("a question on a saved key without a folder", { skip: notBuilt }, () => {
  test("ChatGPT: the pieces in order, one end, booked under api", { timeout: 60000 }, async () => {
    await saveKey("codex");
    fake.setScript({ turns: [{ match: { api: "responses" }, text: ["One ", "two ", "three"], usage: { in: 400, out: 30 } }] });
    const asked = await run(["--events", "ask", "-"], JSON.stringify({
      pane: "p1", pick: { kind: "codex", model: "gpt-6-sol" }, messages: [{ role: "user", text: "Count" }], useKey: true,
    }));
    assert.equal(asked.code, 0, asked.err);
    assert.equal(asked.lines[0], "null");
    const got = replies(asked.lines, "p1");
    assert.deepEqual(got.filter((r) => r.news?.text).map((r) => r.news.text), ["One ", "two ", "three"]);
    assert.equal(got.filter((r) => r.end).length, 1);
    assert.deepEqual(got.at(-1).end, {});
    assert.deepEqual(got[0].news, { paid: true });
    const entry = ledger()["api|codex|gpt-6-sol"];
    assert.ok(entry, JSON.stringify(ledger()));
    assert.equal(entry.in, 400);
    assert.equal(entry.out, 30);
    const request = fake.requests().at(-1);
    assert.equal(request.path, "/v1/responses");
    assert.equal(request.headers.authorization, `Bearer ${keys.codex}`);
    assert.ok(!JSON.stringify(asked.lines).includes(keys.codex), "the key reached the output");
  });

  test("Gemini: a 400 is sent once more without generationConfig", { timeout: 60000 }, async () => {
    await saveKey("gemini");
    const before = fake.requests().length;
    fake.setScript({ turns: [
      { match: { api: "gemini" }, status: 400, error: "Thinking level is not supported for this model." },
      { match: { api: "gemini" }, thinking: "Let me see", text: ["Bon", "jour"], usage: { in: 20, out: 4, thoughts: 6 } },
    ] });
    const asked = await run(["--events", "ask", "-"], JSON.stringify({
      pane: "g1", pick: { kind: "gemini", model: "gemini-4-carbon", level: "high" },
      messages: [{ role: "user", text: "Hello" }], useKey: true,
    }));
    assert.equal(asked.code, 0, asked.err);
    const got = replies(asked.lines, "g1");
    assert.deepEqual(got.filter((r) => r.news?.text).map((r) => r.news.text), ["Bon", "jour"]);
    assert.deepEqual(got.at(-1).end, {});
    const sent = fake.requests().slice(before);
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[0].body.generationConfig, { thinkingConfig: { thinkingLevel: "high" } });
    assert.ok(!("generationConfig" in sent[1].body));
    assert.equal(ledger()["api|gemini|gemini-4-carbon"].out, 10);
  });

  test("a stop while the company holds the first byte ends within 100 ms", { timeout: 60000 }, async () => {
    await saveKey("codex");
    const before = fake.requests().length;
    const booked = ledger()["api|codex|gpt-6-sol"];
    fake.setScript({ turns: [{ match: { api: "responses" }, delay_ms: 30000, text: "too late" }] });
    const s = startSession({ env });
    const { lines } = s;
    let stoppedAt = 0;
    let endedAt = 0;
    s.watch((line) => {
      if (line.payload?.end) endedAt = performance.now();
    });
    s.send("ask", {
      pane: "s1", pick: { kind: "codex", model: "gpt-6-sol" }, messages: [{ role: "user", text: "Wait" }], useKey: true,
    });
    for (let i = 0; i < 1000 && fake.requests().length === before; i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(fake.requests().length, before + 1, "the request did not reach the fake");
    stoppedAt = performance.now();
    s.send("stop", { pane: "s1" });
    for (let i = 0; i < 500 && !endedAt; i++) await new Promise((r) => setTimeout(r, 2));
    await s.end();
    const ends = lines.filter((l) => l.payload?.end);
    assert.deepEqual(ends.map((l) => l.payload.end), [{ error: "Stopped" }]);
    assert.ok(endedAt - stoppedAt < 100, `the end came ${endedAt - stoppedAt} ms after the stop`);
    assert.ok(!lines.some((l) => l.payload?.news?.usage), "a stopped answer sent usage");
    assert.deepEqual(ledger()["api|codex|gpt-6-sol"], booked);
  });
});
