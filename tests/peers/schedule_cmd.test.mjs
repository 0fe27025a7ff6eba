// The schedule commands through corvella-cmd, with the clock and the time zone fixed: the dispatcher's
// reading of the task, many saves in flight beside the page's polls, and a stored list that does not
// read, which the polls must leave as it is.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { cmdDirs, cmdEnv, command, notBuilt, runCmd } from "./session.mjs";

const built = { skip: notBuilt };

const NOW = Date.UTC(2025, 5, 2, 8, 0) / 1000;  // Monday 2025-06-02 10:00 in Berlin

const place = () => ({ dirs: cmdDirs("schedule") });

function environment(dirs, now) {
  return cmdEnv(dirs, { TZ: "Europe/Berlin", CORVELLA_TEST: "1", CORVELLA_TEST_NOW: String(now) });
}

// One command in a program of its own group: {ok} or {error}.
async function run(dirs, name, args, now = NOW) {
  const answer = await command(name, args, environment(dirs, now));
  delete answer.code;
  return answer;
}

// Many commands in one program, sent at once; the answers in the order they came.
async function session(dirs, lines) {
  const ran = await runCmd(["--session"], { env: environment(dirs, NOW),
    input: lines.map(([name, args]) => `${name} ${JSON.stringify(args)}\n`).join("") });
  return ran.lines.map((t) => JSON.parse(t));
}

const daily = (name) => ({ id: "", name, prompt: "Say hello", pick: { kind: "auto" }, folder: null, project: null,
  when: { kind: "daily", time: "09:00" } });

test("a saved task is listed with its next run, run by hand, paused and deleted", built, async () => {
  const { dirs } = place();
  const saved = await run(dirs, "schedule_save", { task: daily("Morning") });
  assert.ok(saved.ok, saved.error);
  assert.deepEqual(Object.keys(saved.ok), ["now", "tick", "tasks"]);
  assert.equal(saved.ok.now, NOW);
  assert.equal(saved.ok.tick, 30000);
  const [task] = saved.ok.tasks;
  assert.match(task.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(Object.keys(task), ["id", "name", "prompt", "pick", "when", "on", "done", "made", "next"]);
  assert.equal(task.next, NOW + 23 * 3600, "made at 10:00, it runs first at 09:00 the next day");

  const ran = await run(dirs, "schedule_run", { id: task.id }, NOW + 5);
  assert.equal(ran.ok.ran, NOW + 5);
  assert.equal("next" in ran.ok, false);
  const paused = await run(dirs, "schedule_pause", { id: task.id, on: false });
  assert.equal(paused.ok.tasks[0].next, null);
  assert.deepEqual(await run(dirs, "schedule_due", {}, NOW + 2 * 86400), { ok: [] });
  assert.deepEqual(await run(dirs, "schedule_run", { id: "gone" }), { error: "That task is not there any more" });
  assert.deepEqual((await run(dirs, "schedule_delete", { id: task.id })).ok.tasks, []);
});

test("the task argument is read by the record reader before the command runs", built, async () => {
  const { dirs } = place();
  const refusal = (reason) => `invalid args \`task\` for command \`schedule_save\`: ${reason}`;
  for (const [args, error] of [
    [{}, refusal("command schedule_save missing required key task")],
    [{ task: null }, refusal("invalid type: null, expected struct Task")],
    [{ task: { ...daily("X"), on: 1 } }, refusal("invalid type: integer `1`, expected a boolean")],
    [{ task: ["", "X", "P"] }, refusal("invalid length 3, expected struct Task with 12 elements")],
    [{ task: { ...daily("X"), when: { kind: "daily", time: "24:00" } } },
      "Write the time as HH:MM on the 24 hour clock, like 09:00 or 17:30"],
    [{ task: { ...daily("X"), folder: dirs.home } }, "Pick that folder again"],
  ]) {
    const answer = await run(dirs, "schedule_save", args);
    assert.equal(answer.error, error, JSON.stringify(args));
  }
  assert.deepEqual((await run(dirs, "schedule_list", {})).ok.tasks, []);
});

test("fifty saves in flight beside the polls lose nothing", built, async () => {
  const { dirs } = place();
  const lines = [];
  for (let i = 0; i < 50; i++) {
    lines.push(["schedule_save", { task: daily(`Task ${i}`) }]);
    if (i % 5 === 0) lines.push(["schedule_due", {}]);
  }
  const answers = await session(dirs, lines);
  assert.equal(answers.length, lines.length);
  for (const a of answers) assert.ok("ok" in a, JSON.stringify(a));
  const listed = (await run(dirs, "schedule_list", {})).ok.tasks;
  assert.equal(listed.length, 50);
  assert.equal(new Set(listed.map((t) => t.name)).size, 50);
  assert.equal(new Set(listed.map((t) => t.id)).size, 50);
});

test("a stored list with one task that does not read survives the polls byte for byte", built, async () => {
  const { dirs } = place();
  const good = { id: "a", name: "N", prompt: "P", pick: null, when: { kind: "daily", time: "09:00" } };
  const stored = JSON.stringify({ tasks: [good, good, { ...good, id: "b", on: 1 }], other: true });
  const file = path.join(dirs.data, "schedule.json");
  writeFileSync(file, stored);
  for (let poll = 0; poll < 10; poll++)
    assert.deepEqual(await run(dirs, "schedule_due", {}, NOW + 86400 + poll * 30), { ok: [] });
  assert.equal(readFileSync(file, "utf8"), stored);
  assert.deepEqual(await run(dirs, "schedule_save", { task: daily("New") }),
    { error: "The scheduled tasks could not be read, so nothing was changed." });
  assert.equal(readFileSync(file, "utf8"), stored);
  const copies = readdirSync(dirs.data).filter((n) => n.startsWith("schedule damaged "));
  assert.equal(copies.length, 1, "copied aside once, not once per poll");
  assert.equal(readFileSync(path.join(dirs.data, copies[0]), "utf8"), stored);
});
