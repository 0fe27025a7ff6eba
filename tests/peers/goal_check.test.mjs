// A goal's check command through corvella-cmd --session with real bash: the card decided from a later
// line, the report read into a code and the output's end, a refusal, a stop while the card waits, and the
// pane left free for the next answer after each.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";

const helpers = process.env.CORVELLA_TEST_HELPERS;
const cmd = helpers ? path.join(helpers, "..", "corvella-cmd") : "";
const children = [];
const folders = [];
const key = "sk-proj-0123456789abcdefGOAL";

function tempFolder(name) {
  const made = realpathSync(mkdtempSync(path.join(tmpdir(), `corvella-${name}-`)));
  folders.push(made);
  return made;
}

let fake;
let env;
let work;
let other;

before(async () => {
  fake = await startModelServer({});
  const root = tempFolder("goal");
  for (const d of ["home", "data", "run", "share"]) mkdirSync(path.join(root, d), { recursive: true, mode: 0o700 });
  work = tempFolder("goalwork");
  other = tempFolder("goalother");
  env = {
    PATH: "/usr/bin:/bin",
    HOME: path.join(root, "home"),
    CORVELLA_HOME: path.join(root, "data"),
    CORVELLA_HIDDEN: "1",
    CORVELLA_TEST: "1",
    CORVELLA_TEST_API: fake.url,
    XDG_RUNTIME_DIR: path.join(root, "run"),
    XDG_DATA_HOME: path.join(root, "share"),
  };
  writeFileSync(path.join(env.CORVELLA_HOME, "settings.json"), JSON.stringify({ folders: [work] }));
  writeFileSync(path.join(env.CORVELLA_HOME, "commands.json"), JSON.stringify({
    [work]: [
      { name: "quiet", run: "true" },
      { name: "loud", run: "for i in $(seq 1 100); do echo line $i; done; exit 2" },
      { name: "off", run: "true", on: false },
      { name: "wait", run: "sleep 30" },
    ],
  }));
  if (existsSync(cmd)) {
    const saved = await runOnce(["key_save", "-"], JSON.stringify({ kind: "codex", key }));
    assert.equal(saved.code, 0, saved.err);
  }
});

after(async () => {
  for (const child of children) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // the group has ended already
    }
  }
  await fake?.close();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});

function runOnce(args, input) {
  const child = spawn(cmd, args, { detached: true, stdio: ["pipe", "pipe", "pipe"], env });
  children.push(child);
  let out = "";
  let err = "";
  child.stdout.setEncoding("utf8").on("data", (t) => { out += t; });
  child.stderr.setEncoding("utf8").on("data", (t) => { err += t; });
  child.stdin.end(input);
  return new Promise((resolve) => child.once("exit", (code) => resolve({ code, out, err })));
}

function startSession() {
  const child = spawn(cmd, ["--session"], { detached: true, stdio: ["pipe", "pipe", "pipe"], env });
  children.push(child);
  const lines = [];
  const waiters = [];
  let errors = "";
  child.stderr.setEncoding("utf8").on("data", (t) => { errors += t; });
  readline.createInterface({ input: child.stdout }).on("line", (text) => {
    lines.push(JSON.parse(text));
    for (const w of waiters.splice(0)) w();
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    lines,
    send: (name, args) => child.stdin.write(`${name} ${JSON.stringify(args)}\n`),
    async until(check, what, { from = 0, ms = 30000 } = {}) {
      const end = Date.now() + ms;
      for (;;) {
        const i = lines.findIndex((l, at) => at >= from && check(l));
        if (i >= 0) return i;
        const left = end - Date.now();
        if (left <= 0) assert.fail(`${what} did not come within ${ms} ms; lines: ${JSON.stringify(lines)}; stderr: ${errors}`);
        await new Promise((wake) => {
          const timer = setTimeout(wake, left);
          waiters.push(() => { clearTimeout(timer); wake(); });
        });
      }
    },
    async end() {
      child.stdin.end();
      return exited;
    },
  };
}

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

describe("goal checks through the command tool", { skip: !existsSync(cmd) && "corvella-cmd is not built" }, () => {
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
