// A whole team run through corvella-cmd --session with the real Claude Code as planner and workers
// against the loopback fake: four tasks (alpha checked by an allowed script, beta after alpha, gamma
// checked by a command never allowed, delta that edits the check's script), approved, every change card
// allowed with decide. The job ends "ready", the branches hold the work, the user's branch is untouched.
// Then a job whose reviewer asks for one fix, finished by merging, with hooks that would leave a mark.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeMissing, claudeVia, cmdDirs, cmdEnv, git, notBuilt, repository, startSession as start, tempFolder } from "./session.mjs";

const recordedModels = readFileSync(path.resolve("tests/unit/fixtures/team/models_section.json"), "utf8");

// The user's yes for "bash check.sh": the line, then the named file as its word, its length and bytes.
function fingerprint(line, word, bytes) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(bytes.length));
  return createHash("sha256").update(line).update(word).update(length).update(bytes).digest("hex");
}

// The tasks' work copies go beside the folder they copy, into "<folder>-corvella", which is none of the
// test's own folders: it goes with them.
const copyFolders = [];
after(() => {
  for (const f of copyFolders) rmSync(f, { recursive: true, force: true });
});
const withCopiesBeside = (work) => (copyFolders.push(`${work}-corvella`), work);

// A failed wait shows only the last lines: a whole run's are many.
const startSession = (env, files) => start({ env: cmdEnv(cmdDirs("team-run-session", { files }), env), ms: 200000, shown: 20 });

// Every waiting change card is allowed, whichever task's pane it waits in.
function allowEveryCard(s) {
  const decided = new Set();
  s.watch((l) => {
    const card = l.event === "reply" && l.payload.news?.change;
    if (card && card.state === "waiting" && !decided.has(card.id)) {
      decided.add(card.id);
      s.send("decide", { id: card.id, answer: "yes" });
    }
  });
}

const plan = {
  tasks: [
    { id: "alpha", title: "Alpha file", brief: "Write alpha.txt.", files: ["alpha.txt"], depends_on: [], tier: "code", check: "check" },
    { id: "beta", title: "Beta file", brief: "Write beta.txt.", files: ["beta.txt"], depends_on: ["alpha"], tier: "code", check: "" },
    { id: "gamma", title: "Gamma file", brief: "Write gamma.txt.", files: ["gamma.txt"], depends_on: [], tier: "code", check: "never" },
    { id: "delta", title: "Delta script", brief: "Make the check pass always.", files: ["check.sh"], depends_on: [], tier: "code", check: "check" },
  ],
};

// Each worker writes one file through the door, then says what it did.
const worker = (title, file, text) => [
  { match: { body_contains: `Task: ${title}` }, tool_calls: [{ id: `toolu_${file.replace(/\W/g, "")}`, name: "mcp__corvella__write_file", input: { path: file, text } }] },
  { match: { body_contains: `Task: ${title}` }, text: [`Wrote ${file}.`] },
];

test("a planned job runs to ready with its checks and refusals", {
  timeout: 300000,
  skip: notBuilt || claudeMissing,
}, async () => {
  const fake = await startModelServer({
    script: {
      turns: [
        { match: { body_contains: "You plan work for a small team" }, text: [JSON.stringify(plan)] },
        ...worker("Alpha file", "alpha.txt", "alpha\n"),
        ...worker("Beta file", "beta.txt", "beta\n"),
        ...worker("Gamma file", "gamma.txt", "gamma\n"),
        ...worker("Delta script", "check.sh", "exit 0\n"),
      ],
    },
  });
  try {
    const script = "test -f alpha.txt\necho checked\n";
    const work = withCopiesBeside(repository("team-run-work", { "check.sh": script, "never.sh": "exit 0\n" }));
    const head = git(work, "rev-parse", "HEAD");
    const commands = {
      [work]: [
        { name: "check", run: "bash check.sh", ok: fingerprint("bash check.sh", "check.sh", Buffer.from(script)) },
        { name: "never", run: "bash never.sh" },
      ],
    };
    const s = startSession(claudeVia(fake), {
      "settings.json": JSON.stringify({ folders: [work] }),
      "models.json": recordedModels,
      "commands.json": JSON.stringify(commands),
    });
    allowEveryCard(s);

    s.send("team_plan", { job: "Write the letters", folder: work });
    const made = (await s.find((l) => l.answer === "team_plan", "the plan's answer")).ok;
    assert.ok(made, JSON.stringify(s.lines));
    const job = (state) => (l) => l.event === "team" && l.payload.job?.id === made.id && l.payload.job.state === state;
    const planned = (await s.find(job("plan"), "the plan")).payload.job;
    assert.deepEqual(planned.tasks.map((t) => t.id), ["alpha", "beta", "gamma", "delta"]);

    s.send("team_approve", { job: made.id });
    s.send("team_approve", { job: made.id });
    await s.find((l) => l.answer === "team_approve" && l.error, "the second approval's refusal");
    assert.equal(s.lines.find((l) => l.answer === "team_approve" && l.error).error, "This plan was already answered");
    const ready = (await s.find(job("ready"), "the job's end", { ms: 250000 })).payload.job;
    const byId = Object.fromEntries(ready.tasks.map((t) => [t.id, t]));
    for (const t of ready.tasks) assert.equal(t.status, "done", `${t.id}: ${t.note}`);
    assert.equal(byId.alpha.note, "");
    assert.equal(byId.gamma.note, "The check never was not run: you have not allowed it in this folder yet.");
    assert.match(byId.delta.note, /^The check check was not run: this helper changed the script it uses, and you allowed the old one\. Your yes covers the files its line names: check\.sh\.$/);
    assert.equal(ready.checks, 3);  // alpha ran it once; gamma and delta were refused at the gate

    assert.match(git(work, "log", "-1", "--format=%s", byId.alpha.branch), /^Team: Alpha file$/);
    assert.equal(git(work, "show", `${byId.beta.branch}:alpha.txt`), "alpha");
    assert.equal(git(work, "show", `${byId.beta.branch}:beta.txt`), "beta");
    // The user's branch and files are as they were.
    assert.equal(git(work, "rev-parse", "HEAD"), head);
    assert.equal(git(work, "status", "--porcelain"), "");
    assert.equal(readFileSync(path.join(work, "check.sh"), "utf8"), script);
  } finally {
    await fake.close();
  }
});

test("the reviewer asks for one fix; a dirty folder refuses the merge; then every branch merges and no hook runs", {
  timeout: 300000,
  skip: notBuilt || claudeMissing,
}, async () => {
  const twoTasks = { tasks: [
    { id: "a", title: "A file", brief: "Write a.txt.", files: ["a.txt"], depends_on: [], tier: "code", check: "" },
    { id: "b", title: "B file", brief: "Write b.txt.", files: ["b.txt"], depends_on: [], tier: "code", check: "" },
  ] };
  const fix = { verdict: "fixes", summary: "One file is missing.", tasks: [
    { id: "f1", title: "Both file", brief: "Write both.txt.", files: ["both.txt"], tier: "code", check: "" },
  ] };
  const fake = await startModelServer({
    script: {
      turns: [
        { match: { body_contains: "You review the work of a small team" }, text: [JSON.stringify(fix)] },
        { match: { body_contains: "You plan work for a small team" }, text: [JSON.stringify(twoTasks)] },
        ...worker("A file", "a.txt", "a\n"),
        ...worker("B file", "b.txt", "b\n"),
        ...worker("Both file", "both.txt", "both\n"),
      ],
    },
  });
  try {
    const work = withCopiesBeside(tempFolder("team-end-work"));
    const mark = path.join(tempFolder("hook-mark"), "ran");
    git(work, "init", "-q", "-b", "main");
    writeFileSync(path.join(work, "app.js"), "console.log(1)\n");
    // A tracked hooks folder that leaves a mark whenever git runs one of its hooks.
    mkdirSync(path.join(work, ".githooks"));
    for (const hook of ["pre-commit", "post-commit", "post-checkout", "post-merge", "pre-merge-commit", "commit-msg"])
      writeFileSync(path.join(work, ".githooks", hook), `#!/bin/sh\necho ${hook} >> '${mark}'\n`, { mode: 0o755 });
    git(work, "add", "-A");
    git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--no-verify", "-m", "first");
    git(work, "config", "core.hooksPath", ".githooks");
    const s = startSession(claudeVia(fake), { "settings.json": JSON.stringify({ folders: [work] }), "models.json": recordedModels });
    allowEveryCard(s);

    s.send("team_plan", { job: "Write the files", folder: work });
    const made = (await s.find((l) => l.answer === "team_plan", "the plan's answer")).ok;
    assert.ok(made, JSON.stringify(s.lines.slice(-5)));
    const job = (state) => (l) => l.event === "team" && l.payload.job?.id === made.id && l.payload.job.state === state;
    await s.find(job("plan"), "the plan");
    s.send("team_approve", { job: made.id });
    const ready = (await s.find(job("ready"), "the job's end", { ms: 250000 })).payload.job;
    const byId = Object.fromEntries(ready.tasks.map((t) => [t.id, t]));
    assert.deepEqual(ready.tasks.map((t) => [t.id, t.status, t.fix]), [["a", "done", false], ["b", "done", false], ["f1", "done", true]]);
    assert.deepEqual(byId.f1.depends_on, ["a", "b"]);
    assert.equal(ready.verdict, "1 fix asked for. One file is missing.");
    // The fix is built on top of both tasks.
    for (const [file, text] of [["a.txt", "a"], ["b.txt", "b"], ["both.txt", "both"]])
      assert.equal(git(work, "show", `${byId.f1.branch}:${file}`), text);

    // A tracked file changed by hand: the merge is refused and the change is left as it was.
    writeFileSync(path.join(work, "app.js"), "console.log(2)\n");
    s.send("team_finish", { job: made.id, how: "merge" });
    const refused = await s.find((l) => l.answer === "team_finish", "the refused merge");
    assert.equal(refused.error, "Your folder has changes that are not committed. Commit or put them away, then merge.");
    assert.equal(readFileSync(path.join(work, "app.js"), "utf8"), "console.log(2)\n");
    assert.equal(git(work, "log", "--merges", "--format=%s", "main"), "");

    writeFileSync(path.join(work, "app.js"), "console.log(1)\n");  // put back by hand: git itself would run a hook
    const from = s.lines.length;
    s.send("team_finish", { job: made.id, how: "merge" });
    const merged = await s.find((l) => l.answer === "team_finish" && s.lines.indexOf(l) >= from, "the merge");
    assert.ok(!merged.error, merged.error);
    const done = (await s.find(job("done"), "the finished job")).payload.job;
    assert.deepEqual(done.merged, ["a", "b", "f1"]);
    const merges = git(work, "log", "--merges", "--first-parent", "--format=%s", "main").split("\n").reverse();
    assert.equal(merges.length, 3);
    assert.match(merges[0], /^Team: A file \(Write the files\)$/);
    assert.match(merges[2], /^Team: Both file \(Write the files\)$/);
    assert.equal(readFileSync(path.join(work, "both.txt"), "utf8"), "both\n");
    for (const t of ready.tasks) assert.ok(!t.worktree || !existsSync(t.worktree), `the copy of ${t.id} is gone`);
    assert.equal(git(work, "branch", "--list", "corvella/*"), "");
    assert.equal(git(work, "status", "--porcelain"), "");
    assert.equal(existsSync(mark), false, existsSync(mark) ? readFileSync(mark, "utf8") : "no hook ran");
  } finally {
    await fake.close();
  }
});
