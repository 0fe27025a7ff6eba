// A team job from start to merge in the real window, as a new user would try it, with the real backend
// throughout: the real Claude Code plans, works (writing through the door, its change card allowed in
// the helper chat) and reviews against the loopback fake, on a real git repository; the merge lands on
// the user's branch.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, startApp, waitFor } from "./harness.mjs";

const models = readFileSync(new URL("../unit/fixtures/team/models_section.json", import.meta.url), "utf8");
const plan = { tasks: [
  { id: "tables", title: "Tables", brief: "Add the tables.", files: ["db.sql"], depends_on: [], tier: "code", check: "" },
  { id: "login", title: "Login page", brief: "Make the login page.", files: ["login.html"], depends_on: ["tables"], tier: "quick", check: "" },
] };

function git(folder, ...args) {
  return execFileSync("git", ["-C", folder, ...args], {
    env: { PATH: "/usr/bin:/bin", HOME: folder, GIT_CONFIG_NOSYSTEM: "1" }, encoding: "utf8",
  }).trim();
}

describe("a team job in the real window", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let work;
  const js = (src, ...args) => app.client.executeScript(src, args);
  const press = (css, text) => js(`const b = [...document.querySelectorAll(arguments[0])]
      .filter((e) => !arguments[1] || e.textContent === arguments[1]).pop();
    if (!b || b.disabled) return false; b.click(); return true;`, css, text || "");
  const state = (id) => js(`return document.querySelector('.team-card[data-job="' + arguments[0] + '"] .team-state')?.textContent`, id);
  const rows = (id) => js(`return [...document.querySelectorAll('.team-card[data-job="' + arguments[0] + '"] .team-task')]
    .map((r) => [...r.children].map((x) => x.textContent))`, id);

  before(async () => {
    fake = await startModelServer({ script: { turns: [
      { match: { body_contains: "You review the work of a small team" }, text: ['{"verdict":"approve","summary":"The tables are in."}'] },
      { match: { body_contains: "You plan work for a small team" }, text: [JSON.stringify(plan)] },
      { match: { body_contains: "Task: Tables" }, tool_calls: [{ id: "toolu_db", name: "mcp__corvella__write_file", input: { path: "db.sql", text: "create table users (id int);\n" } }] },
      { match: { body_contains: "Task: Tables" }, text: ["Added the users table."] },
    ] } });
    claude = claudeOnPath(fake.url);
    work = realpathSync(mkdtempSync(join(tmpdir(), "corvella-team-run-")));
    git(work, "init", "-q", "-b", "main");
    writeFileSync(join(work, "app.js"), "console.log(1)\n");
    git(work, "add", "-A");
    git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first");
    app = await startApp({ env: claude.env, files: { "settings.json": JSON.stringify({ folders: [work] }), "models.json": models } });
    await waitFor(() => js("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size && typeof showTeam === 'function'"),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("plan, change the plan, approve, allow the helper's change, merge", { timeout: 170000 }, async () => {
    assert.ok(await press("#team"));
    const box = Object.values(await app.client.findElement("css selector", ".team-job"))[0];
    await app.client.elementSendKeys(box, "Add a login page");
    // The button comes on with the typed text's input event, which a busy page may handle a moment later.
    await waitFor(() => press(".team-go"), { what: "the Go button" });
    const id = await waitFor(() => js("return document.querySelector('.team-card')?.dataset.job"), { what: "the job's card" });
    await waitFor(async () => (await state(id)) === "Check the plan", { timeout: 100000, what: "the plan" });

    // One task made to think harder, the other removed; then the run.
    assert.ok(await press(`.team-card[data-job="${id}"] .team-plan[data-task="tables"] .team-tier`, "Think"));
    await waitFor(() => js(`return document.querySelector('.team-card[data-job="' + arguments[0] + '"] .team-plan[data-task="tables"] .team-tier.on')?.textContent`, id)
      .then((t) => t === "Think"), { what: "the new tier" });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-plan[data-task="login"] .team-remove`));
    await waitFor(() => js(`return document.querySelectorAll('.team-card[data-job="' + arguments[0] + '"] .team-plan').length`, id)
      .then((n) => n === 1), { what: "the removal" });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-approve`));

    // The helper asks to write its file: the row says so, and its chat holds the card.
    await waitFor(async () => (await rows(id))[0]?.[3] === "Needs your OK", { timeout: 100000, what: "Needs your OK" });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-open`));
    await waitFor(() => js("return !admin && view.chat.team === arguments[0] && !!document.querySelector('.pane.here .card.waiting')", id),
      { what: "the helper chat with its card" });
    assert.ok(await press(".pane.here .card.waiting button[data-answer='yes']"));

    assert.ok(await press("#team"));
    await waitFor(async () => (await state(id)) === "Finished, waiting for you", { timeout: 100000, what: "the finished job" });
    assert.equal((await rows(id))[0][3], "Done");
    const branch = git(work, "branch", "--list", "corvella/*");
    assert.match(branch, /corvella\/team-/);

    assert.ok(await press(`.team-card[data-job="${id}"] .team-merge`, "Merge 1 into main"));
    await waitFor(async () => (await state(id)) === "Merged or left", { timeout: 30000, what: "the merge" });
    assert.equal(await js("return document.querySelector('.team-outcome').textContent"), "Merged 1 branch into main. Nothing was pushed.");
    assert.equal(git(work, "log", "--merges", "--first-parent", "--format=%s", "main").split("\n").length, 1);
    assert.equal(readFileSync(join(work, "db.sql"), "utf8"), "create table users (id int);\n");
    assert.equal(git(work, "branch", "--list", "corvella/*"), "");
    assert.equal(git(work, "status", "--porcelain"), "");
  });
});
