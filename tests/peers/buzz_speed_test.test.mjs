// buzz_test_run through corvella-cmd --session with Buzz's own Claude Code against the loopback fake:
// one model answers four of the five made-up screens right, its row, the winner and the kept choice are
// saved, a Buzz run meanwhile is refused, and buzz_use_best then picks the winner.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { waitFor } from "../pages/harness.mjs";
import { claudeMissing, claudeVia, cmdDirs, cmdEnv, notBuilt, startSession } from "./session.mjs";

const haiku = "claude|claude-haiku-5-5";

// Buzz's Claude Code keeps its conversation, so each request holds the tasks before it: the later
// tasks are listed first. Task 5 names a row other than report.pdf's.
const turns = [
  { match: { body_contains: "Task 5:" }, text: ["double 200 130 \"budget.xlsx\""] },
  { match: { body_contains: "Task 4:" }, text: ["click 1150 118 \"Sign in\""] },
  { match: { body_contains: "Task 3:" }, text: ["click 590 375 \"Search products\""] },
  { match: { body_contains: "Task 2:" }, text: ["click 90 328 \"Privacy\""], delay_ms: 3000 },
  { match: { body_contains: "Task 1:" }, text: ["click 1130 652 \"Save\"\n", "say \"Saving\""] },
];

describe("buzz_test_run on Buzz's Claude Code", { skip: notBuilt || claudeMissing }, () => {
  test("one model, four right and one wrong", { timeout: 200000 }, async () => {
    const fake = await startModelServer({ script: { turns } });
    try {
      const dirs = cmdDirs("buzz-test", {
        more: ["bin"],
        files: { "settings.json": JSON.stringify({ buzz_model: "auto", theme: "dark" }) },
      });
      const env = cmdEnv(dirs, claudeVia(fake, dirs.bin));
      const s = startSession({ env, ms: 180000 });

      const plan = await s.call("buzz_test_plan", { ids: [haiku, "nobody|x"] });
      assert.deepEqual(plan.ok, { models: 1, tasks: 5, messages: 5, names: ["Claude Haiku 5.5"] });
      assert.equal(fake.requests().filter((r) => r.path.startsWith("/v1/messages")).length, 0, "the plan sends nothing");

      const from = s.lines.length;
      s.send("buzz_test_run", { ids: [haiku] });
      await waitFor(() => fake.requests().some((r) => JSON.stringify(r.body ?? "").includes("Task 2:")),
        { what: "the second task's request", timeout: 90000 });
      await s.call("screen_set", { pane: "b1", on: true, mode: "dry" });
      const busy = await s.call("buzz_run", { pane: "b1", task: "Open mail" });
      assert.equal(busy.error, "Buzz is already working in another chat. Stop it there first.", JSON.stringify(busy));

      const at = await s.until((l) => l.answer === "buzz_test_run", "the test's answer", { from, ms: 150000 });
      const answer = s.lines[at];
      assert.ok(answer.ok, JSON.stringify(answer));
      const { last } = answer.ok;
      assert.equal(last.rows.length, 1);
      assert.deepEqual(Object.keys(last.rows[0]), ["id", "name", "ok", "right", "firstMs", "totalMs"]);
      assert.deepEqual(last.rows[0].ok, [true, true, true, true, false]);
      assert.equal(last.rows[0].right, 4);
      assert.ok(last.rows[0].totalMs >= 3000, `the slow task counts: ${last.rows[0].totalMs} ms`);
      assert.ok(last.rows[0].firstMs <= last.rows[0].totalMs);
      assert.equal(last.best, haiku);
      assert.equal(last.perfect, false);
      assert.equal(answer.ok.winner, haiku);

      const saved = JSON.parse(readFileSync(join(dirs.data, "settings.json"), "utf8"));
      assert.equal(saved.buzz_winner, haiku);
      assert.equal(saved.buzz_model, "auto", "the test never changes the choice");
      assert.equal(saved.theme, "dark");
      assert.deepEqual(saved.buzz_results, last);

      const sent = fake.requests().filter((r) => r.path.startsWith("/v1/messages") &&
        JSON.stringify(r.body ?? "").includes("NEW TASK, forget any earlier screen. Task 1: Click the Save button."));
      assert.ok(sent.length >= 1, "the first task's message");
      assert.ok(JSON.stringify(sent[0].body).includes("image/jpeg"), "the made-up screen goes as a JPEG");

      const used = await s.call("buzz_use_best", {});
      assert.equal(used.ok?.pick, haiku, JSON.stringify(used));
      assert.deepEqual(await s.end(), { code: 0, signal: null });
    } finally {
      await fake.close();
    }
  });
});
