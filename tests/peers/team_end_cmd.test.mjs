// Ending team jobs through corvella-cmd --session with the real Claude Code as the planner against the
// loopback fake: "Stop all" while the planner answers slowly fails the job with "Stopped" at once; a plan
// is cancelled with one event and a second cancel changes nothing; finishing a job that has not run is
// refused; stopping an unknown task or job.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeMissing, claudeVia, cmdDirs, cmdEnv, git, notBuilt, repository, startSession as start } from "./session.mjs";

// What the repositories hold in their one commit.
const firstCommit = { "app.js": "console.log(1)\n" };
const recordedModels = readFileSync(path.resolve("tests/unit/fixtures/team/models_section.json"), "utf8");

// Each line carries the time it came in `at`.
function startSession(env, files) {
  return start({ env: cmdEnv(cmdDirs("team-end-session", { files }), env), ms: 90000, stamp: true });
}

const plan = '{"tasks":[{"id":"one","brief":"Do one thing."}]}';
const jobEvents = (s, id) => s.lines.filter((l) => l.event === "team" && l.payload.job?.id === id);

describe("ending team jobs with the real planner", {
  skip: notBuilt || claudeMissing,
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
      const work = repository("team-end", firstCommit);
      const s = startSession(claudeVia(fake), { "settings.json": JSON.stringify({ folders: [work] }), "models.json": recordedModels });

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
      const failed = await s.find((l) => l.event === "team" && l.payload.job?.id === slow.id && l.payload.job.state !== "planning", "the stopped planning");
      assert.equal(failed.payload.job.state, "failed");
      assert.equal(failed.payload.job.error, "Stopped");
      assert.ok(failed.at - stopAt < 1000, `the planning ended ${failed.at - stopAt} ms after the stop`);

      // A job with its plan: not finished, so it cannot be finished; a task that is not there stops nothing.
      const planned = (await s.call("team_plan", { job: "Quick job", folder: work })).ok;
      const ready = await s.find((l) => l.event === "team" && l.payload.job?.id === planned.id && l.payload.job.state !== "planning", "the plan");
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
