// Ending team jobs through corvella-cmd --session with the real Claude Code as the planner against the
// loopback fake: "Stop all" while the planner answers slowly fails the job with "Stopped" at once; a plan
// is cancelled with one event and a second cancel changes nothing; finishing a job that has not run is
// refused; stopping an unknown task or job.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";

const helpers = process.env.CORVELLA_TEST_HELPERS;
const cmd = helpers ? path.join(helpers, "..", "corvella-cmd") : "";
const claudeInstalled = path.resolve("node_modules/@anthropic-ai/claude-code-linux-x64/claude");
const recordedModels = readFileSync(path.resolve("tests/unit/fixtures/team/models_section.json"), "utf8");
const sessions = [];
const folders = [];

function tempFolder(name) {
  const made = realpathSync(mkdtempSync(path.join(tmpdir(), `corvella-${name}-`)));
  folders.push(made);
  return made;
}

function git(folder, ...args) {
  return execFileSync("git", ["-C", folder, ...args], {
    env: { PATH: "/usr/bin:/bin", HOME: folder, GIT_CONFIG_NOSYSTEM: "1" }, encoding: "utf8",
  }).trim();
}

function repository(name) {
  const work = tempFolder(name);
  git(work, "init", "-q", "-b", "main");
  writeFileSync(path.join(work, "app.js"), "console.log(1)\n");
  git(work, "add", "-A");
  git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first");
  return work;
}

function startSession(env, files) {
  const root = tempFolder("team-end-session");
  const dirs = { home: path.join(root, "home"), data: path.join(root, "data"), run: path.join(root, "run") };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(dirs.data, name), text);
  const child = spawn(cmd, ["--session"], {
    detached: true,
    stdio: ["pipe", "pipe", "pipe"],
    env: { PATH: "/usr/bin:/bin", HOME: dirs.home, CORVELLA_HOME: dirs.data, CORVELLA_HIDDEN: "1", XDG_RUNTIME_DIR: dirs.run, ...env },
  });
  sessions.push(child);
  const lines = [];
  const waiters = [];
  let errors = "";
  child.stderr.setEncoding("utf8").on("data", (t) => { errors += t; });
  readline.createInterface({ input: child.stdout }).on("line", (text) => {
    lines.push({ ...JSON.parse(text), at: Date.now() });
    for (const w of waiters.splice(0)) w();
  });
  const session = {
    lines,
    send: (name, args) => child.stdin.write(`${name} ${JSON.stringify(args)}\n`),
    async until(check, what, ms = 90000) {
      const end = Date.now() + ms;
      for (;;) {
        const found = lines.find(check);
        if (found) return found;
        const left = end - Date.now();
        if (left <= 0) assert.fail(`${what} did not come within ${ms} ms; lines: ${JSON.stringify(lines)}; stderr: ${errors}`);
        await new Promise((wake) => {
          const timer = setTimeout(wake, left);
          waiters.push(() => { clearTimeout(timer); wake(); });
        });
      }
    },
    // The answer to the next call of `name`, sent now.
    async call(name, args) {
      const seen = lines.filter((l) => l.answer === name).length;
      session.send(name, args);
      await session.until(() => lines.filter((l) => l.answer === name).length > seen, `the answer to ${name}`);
      return lines.filter((l) => l.answer === name)[seen];
    },
  };
  return session;
}

after(() => {
  for (const child of sessions) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // the group has ended already
    }
  }
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});

const plan = '{"tasks":[{"id":"one","brief":"Do one thing."}]}';
const jobEvents = (s, id) => s.lines.filter((l) => l.event === "team" && l.payload.job?.id === id);

describe("ending team jobs with the real planner", {
  skip: (!existsSync(cmd) && "corvella-cmd is not built") || (!existsSync(claudeInstalled) && "Claude Code is not installed"),
}, () => {
  test("stop all while the planner answers slowly, then cancel a plan", { timeout: 200000 }, async () => {
    const fake = await startModelServer({
      script: {
        turns: [
          { match: { body_contains: "Slow job" }, text: plan, delay_ms: 60000, repeat: true },
          { match: { body_contains: "You plan work for a small team" }, text: plan, repeat: true },
        ],
      },
    });
    try {
      const bin = tempFolder("bin");
      symlinkSync(claudeInstalled, path.join(bin, "claude"));
      const work = repository("team-end");
      const s = startSession({
        PATH: `${bin}:/usr/bin:/bin`,
        ANTHROPIC_BASE_URL: fake.url,
        ANTHROPIC_AUTH_TOKEN: "dummy",
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      }, { "settings.json": JSON.stringify({ folders: [work] }), "models.json": recordedModels });

      const slow = (await s.call("team_plan", { job: "Slow job", folder: work })).ok;
      assert.equal(slow?.state, "planning");
      // The planner's request is at the model, which holds its answer back.
      const asked = Date.now() + 90000;
      while (!fake.requests().some((r) => JSON.stringify(r.body ?? "").includes("Slow job"))) {
        assert.ok(Date.now() < asked, "the planner never asked the model");
        await new Promise((wake) => setTimeout(wake, 50));
      }
      const stopAt = Date.now();
      assert.equal((await s.call("team_stop", { job: slow.id })).ok, null);
      const failed = await s.until((l) => l.event === "team" && l.payload.job?.id === slow.id && l.payload.job.state !== "planning", "the stopped planning");
      assert.equal(failed.payload.job.state, "failed");
      assert.equal(failed.payload.job.error, "Stopped");
      assert.ok(failed.at - stopAt < 1000, `the planning ended ${failed.at - stopAt} ms after the stop`);

      // A job with its plan: not finished, so it cannot be finished; a task that is not there stops nothing.
      const planned = (await s.call("team_plan", { job: "Quick job", folder: work })).ok;
      const ready = await s.until((l) => l.event === "team" && l.payload.job?.id === planned.id && l.payload.job.state !== "planning", "the plan");
      assert.equal(ready.payload.job.state, "plan", ready.payload.job.error);
      assert.equal((await s.call("team_finish", { job: planned.id, how: "merge" })).error, "The team is not finished yet");
      assert.equal((await s.call("team_stop", { job: planned.id, task: "nothing" })).ok, null);

      const before = jobEvents(s, planned.id).length;
      assert.equal((await s.call("team_cancel", { job: planned.id })).ok, null);
      const events = jobEvents(s, planned.id).slice(before);
      assert.equal(events.length, 1);
      assert.equal(events[0].payload.job.state, "cancelled");
      assert.equal((await s.call("team_cancel", { job: planned.id })).ok, null);
      assert.equal((await s.call("team_state", {})).ok.find((j) => j.id === planned.id).state, "cancelled");
      assert.equal(jobEvents(s, planned.id).length, before + 1, "a second cancel sends nothing");

      for (const [name, args] of [["team_stop", { job: "no-such-job" }], ["team_cancel", { job: "no-such-job" }],
        ["team_finish", { job: "no-such-job", how: "merge" }]]) {
        assert.equal((await s.call(name, args)).error, "That team job is not there any more", name);
      }
      // Nothing was made in the folder.
      assert.equal(git(work, "branch", "--list", "corvella/*"), "");
      assert.equal(git(work, "status", "--porcelain"), "");
    } finally {
      await fake.close();
    }
  });
});
