// A goal's check command through corvella-cmd --session with real bash: the card decided from a later
// line, the report read into a code and the output's end, a refusal, a stop while the card waits, and the
// pane left free for the next answer after each.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { cmdDirs, cmdEnv, notBuilt, runCmd, startSession as start, tempFolder } from "./session.mjs";

const key = "sk-proj-0123456789abcdefGOAL";

let fake;
let env;
let work;
let other;

before(async () => {
  fake = await startModelServer({});
  const dirs = cmdDirs("goal", { more: ["share"] });
  work = tempFolder("goalwork");
  other = tempFolder("goalother");
  env = cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_TEST_API: fake.url });
  writeFileSync(path.join(env.CORVELLA_HOME, "settings.json"), JSON.stringify({ folders: [work] }));
  writeFileSync(path.join(env.CORVELLA_HOME, "commands.json"), JSON.stringify({
    [work]: [
      { name: "quiet", run: "true" },
      { name: "loud", run: "for i in $(seq 1 100); do echo line $i; done; exit 2" },
      { name: "off", run: "true", on: false },
      { name: "wait", run: "sleep 30" },
    ],
  }));
  if (!notBuilt) {
    const saved = await runCmd(["key_save", "-"], { env, input: JSON.stringify({ kind: "codex", key }) });
    assert.equal(saved.code, 0, saved.err);
  }
});

after(async () => {
  await fake?.close();
});

const startSession = () => start({ env, ms: 30000 });

const answerOf = (name) => (l) => l.answer === name;
const card = (pane, state) => (l) => l.event === "reply" && l.payload.pane === pane && l.payload.news?.change?.state === state;

// A key answer in the pane: it starts only when no check still holds the pane.
async function askCleanly(s, pane, from) {
  fake.setScript({ turns: [{ match: { api: "responses" }, text: ["fine"] }] });
  s.send("ask", { pane, pick: { kind: "codex", model: "gpt-6-sol" }, messages: [{ role: "user", text: "Hi" }], useKey: true });
  const end = await s.until((l) => l.event === "reply" && l.payload.pane === pane && "end" in l.payload, "the answer's end", { from });
  assert.deepEqual(s.lines[end].payload.end, {}, JSON.stringify(s.lines[end]));
  return end;
}

// One goal_check whose card is answered `decision` once it waits: the check's answer line.
async function checkWithCard(s, pane, name, decision, from = 0) {
  s.send("goal_check", { pane, folder: work, name });
  const waiting = await s.until(card(pane, "waiting"), `the card of ${name}`, { from });
  s.send("decide", { id: s.lines[waiting].payload.news.change.id, answer: decision });
  return s.until((l) => l.answer === "goal_check", `the check of ${name}`, { from: waiting });
}

describe("goal checks through the command tool", { skip: notBuilt }, () => {
  test("the folder's switched-on commands, and the refusals before anything is registered", { timeout: 30000 }, async () => {
    const s = startSession();
    const cases = [
      ["goal_commands", {}, { ok: [] }],
      ["goal_commands", { folder: "" }, { ok: [] }],
      ["goal_commands", { folder: work }, { ok: ["quiet", "loud", "wait"] }],
      ["goal_commands", { folder: other }, { error: "Pick that folder again" }],
      ["goal_check", { pane: "b1", folder: "", name: "quiet" }, { error: "A check command needs a folder. Pick one, or let the AI check." }],
      ["goal_check", { pane: "b1", name: "quiet" }, { error: "A check command needs a folder. Pick one, or let the AI check." }],
      ["goal_check", { pane: "b1", folder: other, name: "quiet" }, { error: "Pick that folder again" }],
      ["goal_check", { pane: "b1", folder: work, name: "off" }, { error: "There is no command with that name. Only the user can add one." }],
    ];
    for (const [name, args, want] of cases) {
      const from = s.lines.length;
      s.send(name, args);
      const at = await s.until(answerOf(name), name, { from });
      const { answer, ...got } = s.lines[at];
      assert.deepEqual(got, want, `${name} ${JSON.stringify(args)}`);
    }
    await askCleanly(s, "b1", s.lines.length);
    await s.end();
  });

  test("a run after the card's yes, a failing run, and a refusal; the pane is free after each", { timeout: 60000 }, async () => {
    const s = startSession();
    let at = await checkWithCard(s, "p1", "quiet", "yes");
    assert.deepEqual(s.lines[at], { answer: "goal_check", ok: { code: 0, out: "(no output)" } });
    at = await askCleanly(s, "p1", at);

    at = await checkWithCard(s, "p1", "loud", "yes", at);
    const { code, out } = s.lines[at].ok;
    assert.equal(code, 2);
    assert.ok(out.startsWith("line 1\n") && out.trimEnd().endsWith("line 100"), out);
    const step = s.lines.findLast((l) => l.event === "reply" && l.payload.pane === "p1" && l.payload.news?.step?.done);
    assert.match(step.payload.news.step.text, /^loud: it ended with error 2$/);
    at = await askCleanly(s, "p1", at);

    // The yes is remembered: the same command runs again without a card.
    s.send("goal_check", { pane: "p1", folder: work, name: "quiet" });
    const again = await s.until(answerOf("goal_check"), "the remembered run", { from: at });
    assert.deepEqual(s.lines[again].ok, { code: 0, out: "(no output)" });
    assert.ok(!s.lines.slice(at, again).some(card("p1", "waiting")), "no card for a remembered yes");

    at = await checkWithCard(s, "p2", "wait", "no", again);
    assert.deepEqual(s.lines[at], { answer: "goal_check", ok: { refused: true } });
    await askCleanly(s, "p2", at);
    await s.end();
  });

  test("stop while the card waits answers Stopped, never a refusal", { timeout: 60000 }, async () => {
    const s = startSession();
    s.send("goal_check", { pane: "s1", folder: work, name: "wait" });
    const waiting = await s.until(card("s1", "waiting"), "the card");
    s.send("stop", { pane: "s1" });
    const at = await s.until(answerOf("goal_check"), "the stopped check", { from: waiting });
    assert.deepEqual(s.lines[at], { answer: "goal_check", error: "Stopped" });
    await askCleanly(s, "s1", at);

    // A stop while the allowed command runs ends it.
    const from = s.lines.length;
    const started = Date.now();
    s.send("goal_check", { pane: "s2", folder: work, name: "wait" });
    const second = await s.until(card("s2", "waiting"), "the second card", { from });
    s.send("decide", { id: s.lines[second].payload.news.change.id, answer: "yes" });
    await s.until((l) => l.event === "reply" && l.payload.pane === "s2" && l.payload.news?.step?.kind === "run", "the run step", { from: second });
    s.send("stop", { pane: "s2" });
    const ended = await s.until(answerOf("goal_check"), "the stopped run", { from: second });
    assert.deepEqual(s.lines[ended], { answer: "goal_check", error: "Stopped" });
    assert.ok(Date.now() - started < 20000, "the sleep was ended");
    await askCleanly(s, "s2", ended);
    await s.end();
  });
});
