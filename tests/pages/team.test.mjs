// The Team mode panel in the real window, with the real Claude Code as planner against the loopback fake
// on a real git repository: the form, the plan from the real backend, the settings through team_config
// and team_set. The run's commands (team_edit, team_approve, team_cancel, team_stop, team_finish) are
// stood in for on the page's gateway and their "team" events delivered as the backend sends them, so that
// each state the panel draws can be set exactly; team_run.test.mjs walks the same road on the real run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, deliver, inPage, sleep, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const models = readFileSync(new URL("../unit/fixtures/team/models_section.json", import.meta.url), "utf8");
const planText = [
  "Two tasks:\n```json\n",
  '{"tasks":[{"id":"tables","title":"Tables","brief":"Add the tables.","files":["db.sql"],"depends_on":[],"tier":"code","check":""},',
  '{"id":"login","title":"Login page","brief":"Make the login page.","files":["login.html"],"depends_on":["tables"],"tier":"quick","check":""}]}',
  "\n```",
];

function git(folder, ...args) {
  return execFileSync("git", ["-C", folder, ...args], {
    env: { PATH: "/usr/bin:/bin", HOME: folder, GIT_CONFIG_NOSYSTEM: "1" }, encoding: "utf8",
  }).trim();
}

// A task as the backend sends it, with every key in its order.
function task(id, more = {}) {
  return { id, title: `Task ${id}`, brief: `Do ${id}.`, files: [], depends_on: [], tier: "code", check: null, status: "waiting",
    company: "", model: "", paid: false, tin: 0, tout: 0, usd: 0, started: 0, ended: 0, note: "", pane: `team:J:${id}`,
    branch: `corvella/team-x-0000/${id}`, worktree: "", moved: [], fix: false, round: 0, ...more };
}

function job(id, more = {}) {
  return { id, text: "A job", folder: "/tmp/none", branch: "main", state: "running", error: "", tasks: [], roles: {},
    checks: 0, verdict: "", notes: [], merged: [], now: Date.now(), ...more };
}

describe("the Team mode panel", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let work;
  let plain;
  const js = (src, ...args) => app.client.executeScript(src, args);
  const send = (payload) => deliver(app.client, "team", payload);
  const reply = (payload) => deliver(app.client, "reply", payload);
  // Presses the last enabled button under `css` whose text is `text` (or any, when none is given).
  const press = (css, text) => js(`const b = [...document.querySelectorAll(arguments[0])]
      .filter((e) => !arguments[1] || e.textContent === arguments[1]).pop();
    if (!b || b.disabled) return false; b.click(); return true;`, css, text || "");
  const card = (id) => js(`const c = document.querySelector('.team-card[data-job="' + arguments[0] + '"]');
    if (!c) return null;
    const rows = [...c.querySelectorAll(".team-task")].map((r) => [...r.children].map((x) => x.textContent));
    return { state: c.querySelector(".team-state").textContent, text: c.querySelector(".team-text").textContent,
      sums: c.querySelector(".team-sums").textContent, body: c.querySelector(".team-body").textContent,
      foot: c.querySelector(".team-foot").textContent, bold: c.querySelectorAll(".team-head b *").length,
      stop: c.querySelector(".team-head .team-stop").disabled, rows,
      plan: [...c.querySelectorAll(".team-plan")].map((r) => ({ id: r.dataset.task, title: r.querySelector("b").textContent,
        brief: r.querySelector("small").textContent, on: r.querySelector(".team-tier.on")?.textContent })),
      buttons: [...c.querySelectorAll(".team-foot button")].map((b) => [b.textContent, b.disabled]) };`, id);

  before(async () => {
    fake = await startModelServer({ script: { turns: [{ match: { body_contains: "You plan work for a small team" }, text: planText, repeat: true }] } });
    claude = claudeOnPath(fake.url);
    work = realpathSync(mkdtempSync(join(tmpdir(), "corvella-team-")));
    git(work, "init", "-q", "-b", "main");
    writeFileSync(join(work, "app.js"), "console.log(1)\n");
    git(work, "add", "-A");
    git(work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first");
    plain = realpathSync(mkdtempSync(join(tmpdir(), "corvella-plain-")));
    app = await startApp({ env: claude.env, files: { "settings.json": JSON.stringify({ folders: [work, plain] }), "models.json": models } });
    await waitFor(() => js("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size && typeof showTeam === 'function'"),
      { what: "the first chat" });
    // Stand-ins for the run's commands: each call is kept, and what the backend would send comes
    // back as a "team" event built from the last snapshot seen.
    await js(`window.teamCalls = [];
      window.teamSeen = {};
      window.__CORVELLA_INTERNALS__.listen("team", (e) => { if (e.payload.job) teamSeen[e.payload.job.id] = e.payload.job; });
      const again = (j) => window.__CORVELLA_INTERNALS__.deliver("team", JSON.stringify({ job: { ...j, now: Date.now() } }), null);
      const stand = (name, change) => (window.corvella[name] = async (...a) => {
        teamCalls.push([name, ...a]);
        if (window.teamRefuse === name) throw new Error("Error invoking remote method '" + name + "': Error: Not now");
        const j = structuredClone(teamSeen[a[0]]);
        if (j && change && change(j, ...a.slice(1)) !== false) again(j);
        return null;
      });
      stand("teamEdit", (j, edits) => { for (const e of edits) {
        if (e.remove) j.tasks = j.tasks.filter((t) => t.id !== e.id).map((t) => ({ ...t, depends_on: t.depends_on.filter((d) => d !== e.id) }));
        else j.tasks.find((t) => t.id === e.id).tier = e.tier; } });
      stand("teamApprove", (j) => { j.state = "running"; });
      stand("teamCancel", (j) => { j.state = "cancelled"; });
      stand("teamStop", () => false);
      // The backend still holds the plan as it made it: the panel, opened again, gets what the stand-ins sent.
      const realState = window.corvella.teamState;
      window.corvella.teamState = async () => (await realState()).map((j) => teamSeen[j.id] || j);
      stand("teamFinish", (j, how) => { j.state = "done"; j.merged = how === "merge" ? j.tasks.filter((t) => t.status === "done").map((t) => t.id) : []; });
      // The head's words as the user saw them change.
      window.seenStates = [];
      setInterval(() => { const t = document.querySelector(".team-card .team-state")?.textContent;
        if (t && seenStates[seenStates.length - 1] !== t) seenStates.push(t); }, 10);
      return true;`);
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    for (const f of [work, plain]) if (f) rmSync(f, { recursive: true, force: true });
  });

  test("a new user plans a job, changes the plan, approves it and merges", { timeout: 150000 }, async () => {
    assert.ok(await press("#team"));
    const form = await js(`const o = document.querySelector(".team-folder option");
      return { title: document.querySelector("#admin h2").textContent, value: o.value, label: o.textContent, tip: o.title || o.dataset.tip,
        go: document.querySelector(".team-go").disabled, fail: document.querySelector(".team-form .team-fail").textContent };`);
    assert.deepEqual(form, { title: "Team mode", value: work, label: work.split("/").pop(), tip: work, go: false, fail: "" });
    const box = Object.values(await app.client.findElement("css selector", ".team-job"))[0];
    await app.client.elementSendKeys(box, "Add a <b>login</b>   page");
    assert.ok(await press(".team-go"));
    const id = await waitFor(() => js("return document.querySelector('.team-card')?.dataset.job"), { what: "the job's card" });
    await waitFor(async () => (await card(id))?.state === "Check the plan", { timeout: 100000, what: "the plan" });
    const seen = await js("return seenStates");
    assert.deepEqual(seen.slice(0, 2), ["Opus is planning", "Check the plan"]);
    let c = await card(id);
    assert.equal(c.text, "Add a <b>login</b> page");
    assert.equal(c.bold, 0, "the job's markup stays text");
    assert.deepEqual(c.plan, [
      { id: "tables", title: "Tables", brief: "Add the tables.", on: "Code" },
      { id: "login", title: "Login page", brief: "Make the login page. (after tables)", on: "Quick" },
    ]);
    assert.equal(await js("return document.querySelector('.team-job').value"), "", "the box is cleared once the plan is asked for");

    assert.ok(await press(`.team-card[data-job="${id}"] .team-plan[data-task="tables"] .team-tier`, "Think"));
    await waitFor(async () => (await card(id)).plan[0].on === "Think", { what: "the new tier" });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-plan[data-task="login"] .team-remove`));
    await waitFor(async () => (await card(id)).plan.length === 1, { what: "the removal" });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-approve`));
    await waitFor(async () => (await card(id)).state === "Working", { what: "the run" });
    assert.deepEqual(await js("return teamCalls"), [
      ["teamEdit", id, [{ id: "tables", tier: "think" }]],
      ["teamEdit", id, [{ id: "login", remove: true }]],
      ["teamApprove", id],
    ]);

    // The run starts the task: its work copy is there and its first model call begins.
    const planned = await js("return teamSeen[arguments[0]]", id);
    const t0 = Date.now() - 3000;
    const runningTask = { ...planned.tasks[0], status: "working", company: "claude", model: "claude-sonnet-5", worktree: work,
      started: t0, round: 1, tin: 1200, tout: 300 };
    await send({ job: { ...planned, state: "running", tasks: [runningTask], now: Date.now() } });
    const helper = await waitFor(() => js(`const c = chats.find((x) => x.team === arguments[0]);
      return c && { title: c.title, folder: c.folder, pane: c.panes[0].id, pick: c.panes[0].pick,
        first: c.panes[0].messages[0].text, answering: !!busy[c.panes[0].id] };`, id), { what: "the helper chat" });
    assert.deepEqual(helper, { title: "Team: Tables", folder: work, pane: runningTask.pane,
      pick: { kind: "claude", model: "claude-sonnet-5" }, first: "Task: Tables\n\nAdd the tables.\n\nFiles: db.sql", answering: true });
    c = await card(id);
    assert.deepEqual(c.rows[0].slice(2, 5), ["sonnet-5 · Claude", "Working", "2K · plan"]);
    assert.match(c.rows[0][5], /^0:0[3-5]$/);

    // The helper asks to change a file: the row says so within a second of the clock.
    await reply({ pane: runningTask.pane, news: { change: { id: "chg-1", act: "edit", file: "db.sql", state: "waiting", add: 1, diff: [] } } });
    await waitFor(async () => (await card(id)).rows[0][3] === "Needs your OK", { timeout: 3000, what: "Needs your OK" });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-open`));
    await waitFor(() => js("return !admin && view.chat.team === arguments[0] && !!document.querySelector('.pane.here .card.waiting')", id),
      { what: "the helper chat with its card" });
    await js("window.decided = []; window.corvella.decide = async (...a) => { decided.push(a); return null; }; return true;");
    assert.ok(await press(".pane.here .card.waiting button[data-answer='yes']"));
    assert.deepEqual(await js("return decided"), [["chg-1", "yes"]]);
    await reply({ pane: runningTask.pane, news: { change: { id: "chg-1", state: "done" } } });
    await reply({ pane: runningTask.pane, news: { text: "Added the tables." } });
    await send({ end: { pane: runningTask.pane, error: "" } });
    const doneTask = { ...runningTask, status: "done", ended: t0 + 65000, note: "Committed." };
    await send({ job: { ...planned, state: "ready", tasks: [doneTask], verdict: "All good", notes: ["a", "b", "c"], now: Date.now() } });

    assert.ok(await press("#team"));
    await waitFor(async () => (await card(id))?.state === "Finished, waiting for you", { what: "the finished job" });
    c = await card(id);
    assert.deepEqual(c.rows[0].slice(1), ["Tables" + "Committed.", "sonnet-5 · Claude", "Done", "2K · plan", "1:05", "OpenStop"]);
    assert.equal(await js("return document.querySelector('.team-outcome').textContent"), "Review: All good b c");
    const settled = await js(`const c = chats.filter((x) => x.team === arguments[0]);
      const m = c[0].panes[0].messages; return { chats: c.length, last: m[m.length - 1].text, status: m[m.length - 1].status ?? null, busy: !!busy[c[0].panes[0].id] };`, id);
    assert.deepEqual(settled, { chats: 1, last: "Added the tables.", status: null, busy: false });
    assert.ok(await press(`.team-card[data-job="${id}"] .team-merge`, "Merge 1 into main"));
    await waitFor(async () => (await card(id)).state === "Merged or left", { what: "the merge" });
    assert.equal(await js("return document.querySelector('.team-outcome').textContent"), "Merged 1 branch into main. Nothing was pushed.");
    assert.deepEqual((await js("return teamCalls")).pop(), ["teamFinish", id, "merge"]);
  });

  test("the form's failures: no folder at all, a folder that is not git, a /team message without a folder", { timeout: 60000 }, async () => {
    assert.ok(await press("#team"));
    await js(`const o = [...document.querySelectorAll(".team-folder option")].find((x) => x.value === arguments[0]);
      document.querySelector(".team-folder").value = o.value; document.querySelector(".team-job").value = "Tidy up"; return true;`, plain);
    assert.ok(await press(".team-go"));
    await waitFor(() => js("return document.querySelector('.team-form .team-fail').textContent"), { what: "the failure" });
    assert.equal(await js("return document.querySelector('.team-form .team-fail').textContent"),
      "Team mode only works in a git folder. This one is not.");
    assert.equal(await js("return document.querySelector('.team-go').disabled"), false, "the button can be pressed again");

    await js("fresh(view); return true;");
    const msgBox = Object.values(await app.client.findElement("css selector", ".pane.here textarea.text"))[0];
    await app.client.elementSendKeys(msgBox, "/team tidy the tests" + ENTER);
    await waitFor(() => js("return admin && document.querySelector('.team-form .team-fail')?.textContent"), { what: "the hint" });
    assert.equal(await js("return document.querySelector('.team-form .team-fail').textContent"),
      "Team mode needs a folder: pick one for this chat first.");
    assert.equal(await js("return view.chat.panes[0].messages.length"), 0, "the /team message was not sent");

    // With a folder the message becomes a job of its own, planned by the real backend.
    const cardsBefore = await js("return document.querySelectorAll('.team-card').length");
    await js("show(view.chat); view.chat.folder = arguments[0]; drawView(view); return true;", work);
    await app.client.elementSendKeys(msgBox, "/team Add a settings page" + ENTER);
    const made = await waitFor(() => js(`const c = document.querySelectorAll(".team-card");
      return admin && c.length > arguments[0] && c[0].querySelector(".team-text").textContent;`, cardsBefore), { timeout: 30000, what: "the job from the message" });
    assert.equal(made, "Add a settings page");
    assert.deepEqual(await js("return [view.text.value, view.chat.panes[0].messages.length, document.querySelector('.team-job').value]"), ["", 0, ""]);

    const saved = await js("const f = folders; folders = []; fresh(view); return f;");
    assert.ok(await press("#team"));
    assert.deepEqual(await js(`return { go: document.querySelector(".team-go").disabled, options: document.querySelectorAll(".team-folder option").length,
      fail: document.querySelector(".team-form .team-fail").textContent }`),
      { go: true, options: 0, fail: "Pick a folder in a chat first (Work in a folder). It has to be a git folder." });
    await js("folders = arguments[0]; return true;", saved);
  });

  test("the settings rows go through team_config and team_set", { timeout: 60000 }, async () => {
    assert.ok(await press("#team"));
    const rows = () => js(`return [...document.querySelectorAll(".team-set")].map((r) => [...r.children].map((x) => x.textContent + (x.classList.contains("on") ? "*" : "")))`);
    await waitFor(async () => (await rows()).length === 4, { what: "the settings" });
    const first = await rows();
    assert.equal(first[0][0], "Think (hard parts)");
    assert.equal(first[3][0], "Tasks at the same time");
    const second = first[1][2].replace(/^2\. |\*$/g, "");
    assert.ok(await press(".team-set:nth-of-type(2) .team-pick", first[1][2]));
    await waitFor(async () => (await rows())[1][1] === `1. ${second}*`, { what: "the company first" });
    assert.ok(await press(".team-set .team-pick", "3"));
    await waitFor(async () => (await rows())[3][3] === "3*", { what: "three at once" });
    assert.equal((await inPage(app.client, "() => window.corvella.teamConfig()")).parallel, 3);
  });

  test("rows hold still while events arrive, only working rows tick, and the stops reach the gateway", { timeout: 60000 }, async () => {
    assert.ok(await press("#team"));
    const now = Date.now();
    const tasks = [
      task("a", { status: "working", company: "codex", model: "gpt-5.5-codex", started: now - 10000, round: 0 }),
      task("b", { status: "checking", company: "claude", model: "claude-haiku-5", started: now - 20000, paid: true, usd: 0.042, tin: 900, tout: 100 }),
      task("c", { status: "waiting", depends_on: ["a", "b"] }),
      task("d", { status: "done", started: now - 90000, ended: now - 30000, fix: true, company: "gemini", model: "gemini-3-pro", paid: true }),
    ];
    await send({ job: job("still", { tasks, text: "Keep\n\n  still  <i>now</i>" }) });
    await waitFor(() => card("still"), { what: "the card" });
    const c = await card("still");
    assert.equal(c.text, "Keep still <i>now</i>");
    assert.equal(c.sums, "1K tokens · $0.042 · 1/4 done");
    assert.deepEqual(c.rows.map((r) => r.slice(1, 5)), [
      ["Task a", "5.5-codex · ChatGPT", "Working", "plan"],
      ["Task b", "haiku-5 · Claude", "Checking", "1K · $0.042"],
      ["Task cAfter a, b", "Code", "Waiting", ""],
      ["Task dFix from the review", "3-pro · Gemini", "Done", "$0"],
    ]);
    // Places within the card, so that the settings or the form above it settling late does not count.
    const boxes = () => js(`const at = (e) => { let l = 0, t = 0; for (; e; e = e.offsetParent) { l += e.offsetLeft; t += e.offsetTop; } return [l, t]; };
      const base = at(document.querySelector('.team-card[data-job="still"]'));
      return [...document.querySelectorAll('.team-card[data-job="still"] .team-task')]
      .map((r) => [r, ...r.children].map((x) => { const [l, t] = at(x); return [l - base[0], t - base[1], x.offsetWidth, x.offsetHeight].join(); }))`);
    const before = await boxes();
    assert.deepEqual(await js(`return [...document.querySelectorAll('.team-card[data-job="still"] .team-task')].map((r) => r.getBoundingClientRect().height)`), [54, 54, 54, 54]);
    for (let i = 1; i <= 10; i++) {
      const changed = tasks.map((t) => ({ ...t }));
      changed[0].tin = i * 12345;
      changed[0].note = "Note ".repeat(i * 10);
      changed[1].status = i % 2 ? "working" : "checking";
      await send({ job: job("still", { tasks: changed, text: "Keep still", notes: [`n${i}`] }) });
    }
    assert.deepEqual(await boxes(), before, "no row moved");
    const clocks = () => js(`return [...document.querySelectorAll('.team-card[data-job="still"] .team-time')].map((x) => x.textContent)`);
    const one = await clocks();
    await sleep(2200);
    const two = await clocks();
    assert.notEqual(two[0], one[0], "the working row's clock runs");
    assert.deepEqual([two[2], two[3]], ["", "1:00"], "the waiting and done rows stand still");

    await js("teamCalls.length = 0; return true;");
    assert.ok(await press('.team-card[data-job="still"] .team-head .team-stop'));
    assert.ok(await press('.team-card[data-job="still"] .team-task[data-task="a"] .team-stop'));
    assert.equal(await press('.team-card[data-job="still"] .team-task[data-task="c"] .team-stop'), false, "a waiting task cannot be stopped");
    assert.deepEqual(await js("return teamCalls"), [["teamStop", "still"], ["teamStop", "still", "a"]]);
  });

  test("in a narrow window the rows keep their width and scroll sideways inside their card", { timeout: 60000 }, async () => {
    await app.client.setWindowRect(null, null, 1000, 800);
    try {
      await waitFor(() => js("return window.innerWidth < 1100"), { what: "the narrow window" });
      assert.ok(await press("#team"));
      await waitFor(() => card("still"), { what: "the card" });
      const got = await js(`const body = document.querySelector('.team-card[data-job="still"] .team-body');
        const row = body.querySelector(".team-task"); const set = document.querySelector(".team-set");
        const label = set.querySelector(".team-label"), pick = set.querySelector(".team-pick");
        return { row: getComputedStyle(row).minWidth === "640px" && row.offsetWidth >= 640, scrolls: getComputedStyle(body).overflowX === "auto",
          own: label.getBoundingClientRect().bottom <= pick.getBoundingClientRect().top + 0.5, height: row.offsetHeight };`);
      assert.deepEqual(got, { row: true, scrolls: true, own: true, height: 54 });
    } finally {
      await app.client.setWindowRect(null, null, 1280, 840).catch(() => {});
    }
  });

  test("end states, odd state words and a second round in the same helper chat", { timeout: 60000 }, async () => {
    assert.ok(await press("#team"));
    const cases = [
      [job("cancelled", { state: "cancelled" }), "Cancelled", "body", "Cancelled. Nothing ran."],
      [job("failed", { state: "failed", error: "The planner gave no <b>JSON</b>" }), "Could not make a plan", "body", "The planner gave no <b>JSON</b>"],
      [job("paused", { state: "paused" }), "paused", "foot", ""],
      [job("two", { state: "done", merged: ["a", "b"], tasks: [task("a", { status: "done" }), task("b", { status: "done" })] }),
        "Merged or left", "foot", "Merged 2 branches into main. Nothing was pushed."],
      [job("none", { state: "done" }), "Merged or left", "foot", "Branches left as they are. Nothing was merged or pushed."],
    ];
    for (const [j] of cases) await send({ job: j });
    for (const [j, state, part, words] of cases) {
      const c = await waitFor(() => card(j.id), { what: j.id });
      assert.equal(c.state, state, j.id);
      assert.equal(c[part], words, j.id);
      assert.equal(c.stop, true, j.id);
      assert.equal(c.bold + (await js(`return document.querySelectorAll('.team-card[data-job="' + arguments[0] + '"] .team-body *:not(div):not(b):not(small):not(span):not(button)').length`, j.id)), 0);
    }

    // An end for a pane with no answer, and a job nobody asked for, change nothing of the chats.
    const count = await js("return chats.length");
    await send({ end: { pane: "team:nobody:t1", error: "Gone" } });
    const t = task("r", { status: "working", company: "claude", model: "claude-sonnet-5", worktree: "/tmp", round: 1, pane: "team:round:r" });
    await send({ job: job("round", { tasks: [t] }) });
    await waitFor(() => js("return chats.length === arguments[0] + 1", count), { what: "the helper chat" });
    await send({ end: { pane: "team:round:r", error: "The model stopped" } });
    await send({ job: job("round", { tasks: [{ ...t, round: 2, note: "The check failed: 2 tests" }] }) });
    // The panel opened again with the same snapshot begins no round twice.
    assert.ok(await press("#team"));
    await send({ job: job("round", { tasks: [{ ...t, round: 2, note: "The check failed: 2 tests" }] }) });
    const chat = await js(`const c = chats.filter((x) => x.team === "round");
      return { n: c.length, messages: c[0].panes[0].messages.map((m) => [m.role, m.text, m.error ?? ""]) };`);
    assert.deepEqual(chat, { n: 1, messages: [
      ["user", "Task: Task r\n\nDo r.", ""],
      ["assistant", "", "The model stopped"],
      ["user", "The check failed: 2 tests", ""],
      ["assistant", "", ""],
    ] });
    assert.equal(await js("return chats.length"), count + 1);
  });

  test("after a task's helper chat was shown, the job form offers the user's own folders, not the task's copy", { timeout: 60000 }, async () => {
    assert.ok(await press("#team"));
    const copy = join(`${work}-corvella`, "team-ab12-mine");
    const t = task("mine", { status: "working", company: "claude", model: "claude-sonnet-5", worktree: copy, round: 1, pane: "team:mine:t" });
    await send({ job: job("mine", { folder: work, tasks: [t] }) });
    await waitFor(() => press('.team-card[data-job="mine"] .team-open'), { what: "the task's Open button" });
    await waitFor(() => js("return !admin && view.chat.team === 'mine' && view.chat.folder === arguments[0]", copy),
      { what: "the helper chat in the task's copy" });
    await send({ end: { pane: "team:mine:t", error: "" } });
    await waitFor(() => js("return !busy['team:mine:t']"), { what: "the task's answer to end" });
    for (const how of ["the Team mode button", "a /team message"]) {
      if (how === "the Team mode button") assert.ok(await press("#team"));
      else {
        await js("const c = chats.find((x) => x.team === 'mine'); show(c); view.text.value = '/team Add a footer'; send(view); return true;");
        await waitFor(() => js("return admin"), { what: "the panel from /team" });
      }
      const offered = await waitFor(() => js(`const s = document.querySelector(".team-form select.team-folder");
        return s && [...s.options].map((o) => o.value)`), { what: `the form from ${how}` });
      assert.ok(!offered.includes(copy), how);
      assert.deepEqual([...offered].sort(), [work, plain].sort(), how);
    }
  });

  test("a row given news after news reads as a new card of the same snapshot, fields that come back included", { timeout: 60000 }, async () => {
    assert.ok(await press("#team"));
    const now = Date.now();
    const base = task("x", { depends_on: ["a"] });
    const steps = [
      {},
      { status: "working", company: "claude", model: "claude-sonnet-5", started: now - 4000, tin: 1500 },
      { note: "Round 1: 3 lines", tin: 2500, paid: true, usd: 0.05 },
      { note: "", depends_on: ["b"], paid: false },
      { status: "done", ended: now - 1000 },
      { status: "working", ended: 0, fix: true, depends_on: [], tier: "think", company: "codex", model: "gpt-5.5-codex" },
      { status: "failed", title: "Task x again", brief: "Do x once more." },
      { status: "waiting", company: "", tin: 0, tout: 0, started: 0, ended: 0, fix: false, depends_on: ["a"], tier: "code" },
    ];
    // Every column's words, the status and dot looks, the tip and the buttons.
    const row = (id) => js(`const r = document.querySelector('.team-card[data-job="' + arguments[0] + '"] .team-task');
      const b = r.querySelector("b");
      return [...[...r.children].map((x) => x.textContent), r.querySelector(".team-status").className, r.querySelector(".team-dot").className,
        b.dataset.tip || b.title, r.querySelector(".team-open").disabled, r.querySelector(".team-stop").disabled];`, id);
    const secs = (clock) => clock.split(":").reduce((a, b) => a * 60 + Number(b), 0);
    let t = base;
    for (const [i, change] of steps.entries()) {
      t = { ...t, ...change };
      const fresh = `fresh${i}`;
      await js(`for (const j of arguments[0]) window.__CORVELLA_INTERNALS__.deliver("team", JSON.stringify({ job: j }), null); return true;`,
        [job("live", { tasks: [t] }), job(fresh, { tasks: [t] })]);
      const [live, made] = await Promise.all([row("live"), row(fresh)]);
      // A running clock may pass a second between the two cards.
      if (t.status === "working") {
        assert.ok(Math.abs(secs(live[5]) - secs(made[5])) <= 1, `step ${i}: ${live[5]} against ${made[5]}`);
        live[5] = made[5];
      }
      assert.deepEqual(live, made, `step ${i}`);
    }
    assert.deepEqual((await row("live")).slice(1, 6), ["Task x againAfter a", "Code", "Waiting", "", ""]);
  });
});
