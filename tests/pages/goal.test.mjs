// Goal mode in the real window with the real Claude Code against the loopback fake: a goal typed as
// "/goal …" with the AI check, a command check picked in the form that fails at its only turn, Stop goal
// while the check's card waits, and a goal record left behind by a closed app.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

describe("goal mode", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;

  before(async () => {
    fake = await startModelServer({ script: { turns: [] } });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-goal-")));
    app = await startApp({
      env: claude.env,
      files: {
        "settings.json": JSON.stringify({ folders: [folder] }),
        "commands.json": JSON.stringify({ [folder]: [
          { name: "fail", run: "echo first; echo broken; exit 3" },
          { name: "wait", run: "sleep 30" },
        ] }),
      },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    // What the bar says, each change of it, as the user would have seen it.
    await app.client.executeScript(`window.seenBar = [];
      setInterval(() => {
        const t = document.querySelector(".pane.here .goalbar .goal-two")?.textContent;
        if (t && window.seenBar[window.seenBar.length - 1] !== t) window.seenBar.push(t);
      }, 15);`, []);
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const bar = () => app.client.executeScript(`const b = document.querySelector(".pane.here .goalbar");
    return b ? { cls: b.className, says: b.querySelector(".goal-two").textContent, turn: b.querySelector(".goal-turn").textContent,
      button: b.querySelector(".goal-button").textContent, height: b.getBoundingClientRect().height } : null;`, []);
  const click = (css, text) => app.client.executeScript(`const b = [...document.querySelectorAll(arguments[0])]
      .filter((e) => !arguments[1] || e.textContent.includes(arguments[1])).pop();
    if (!b || b.disabled) return false; b.click(); return true;`, [css, text || ""]);
  const box = async () => Object.values(await app.client.findElement("css selector", ".pane.here textarea.text"))[0];
  const running = () => app.client.executeScript("return goalRuns.has(view.chat.id)", []);

  test("/goal runs two turns with the AI check: NO, then a bold YES", { timeout: 120000 }, async () => {
    fake.setScript({ turns: [
      { text: ["I started notes.md."] },
      { text: ["NO: notes.md does not say done yet"] },
      { text: ["notes.md now says done."] },
      { text: ["Checked the file.\n**YES**: notes.md says done"] },
    ] });
    await app.client.elementSendKeys(await box(), "/goal make notes.md say done" + ENTER);
    await waitFor(async () => !(await running()) && (await bar())?.says.startsWith("Goal met"), { timeout: 100000, what: "the goal to be met" });
    const shown = await bar();
    assert.equal(shown.says, "Goal met: notes.md says done");
    assert.equal(shown.turn, "Turn 2 of 10");
    assert.equal(shown.button, "Clear");
    assert.equal(shown.height, 52);
    const seen = await app.client.executeScript("return window.seenBar", []);
    const order = ["Working", "Checking if the goal is met", "Goal met: notes.md says done"].map((t) => seen.indexOf(t));
    assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), JSON.stringify(seen));

    const record = await app.client.executeScript(`const c = view.chat;
      return { goal: c.goal, title: c.title, kinds: c.panes[0].messages.map((m) => m.goal || "") };`, []);
    assert.deepEqual(record.goal, { text: "make notes.md say done", check: { words: "" }, max: 10, turn: 2, state: "met", why: "notes.md says done" });
    assert.equal(record.title, "Goal: make notes.md say done");
    assert.deepEqual(record.kinds, ["start", "", "check", "check", "next", "", "check", "check"]);
    const asked = fake.requests().map((r) => JSON.stringify(r.body?.messages ?? "")).filter((t) => t.includes("Goal check, short answer"));
    assert.ok(asked.length >= 2, "the check's question reached the model");
  });

  test("a command check picked in the form that fails at its only turn", { timeout: 120000 }, async () => {
    await inPage(app.client, "(f) => { view.chat.folder = f; delete view.chat.approve; drawView(view); return true; }", folder);
    fake.setScript({ turns: [{ text: ["I tried again."] }] });
    await app.client.elementSendKeys(await box(), "/goal" + ENTER);
    await waitFor(() => click("#menu.goal .goal-choice", "Run fail"), { what: "the folder's commands in the form" });
    const form = await app.client.executeScript(`const m = document.querySelector("#menu.goal");
      return { on: m.querySelector(".goal-choice.on").textContent, words: m.querySelector(".goal-words").disabled,
        choices: [...m.querySelectorAll(".goal-choice")].map((c) => c.firstChild.textContent) };`, []);
    assert.deepEqual(form, { on: "Run failIt passes when it ends with no error", words: true,
      choices: ["The AI checks it", "Run fail", "Run wait"] });
    const goalBox = Object.values(await app.client.findElement("css selector", "#menu.goal textarea"))[0];
    await app.client.elementSendKeys(goalBox, "the check passes");
    await app.client.executeScript("document.querySelector('#menu.goal .goal-most').value = '1'", []);
    assert.ok(await click("#menu.goal .goal-go"));
    await waitFor(async () => (await bar())?.says === "Waiting for you", { timeout: 60000, what: "the check's card" });
    assert.ok(await waitFor(() => click(".pane.here .card.waiting button[data-answer='yes']"), { what: "Allow" }));
    await waitFor(async () => !(await running()), { timeout: 30000, what: "the goal to end" });
    const shown = await bar();
    assert.equal(shown.says, "Not met after 1 turns. Last check: fail failed with exit code 3.\nThe end of its output:\nfirst\nbroken");
    assert.match(shown.cls, /\blimit\b/);
    const m = await app.client.executeScript("const p = view.chat.panes[0]; return p.messages[p.messages.length - 1];", []);
    assert.equal(m.who, "Goal check");
    assert.equal(m.text, "fail failed with exit code 3.");
  });

  test("Stop goal while the check's card waits: Stopped, and the card refused", { timeout: 120000 }, async () => {
    fake.setScript({ turns: [{ text: ["Waiting on the check."] }] });
    await inPage(app.client, `() => { const v = view; v.text.value = "sleep a while"; return true; }`);
    await app.client.elementSendKeys(await box(), ENTER);  // an ordinary message: not a goal
    await waitFor(() => app.client.executeScript("return !busy[view.chat.panes[0].id]", []), { timeout: 60000, what: "the answer" });
    fake.setScript({ turns: [{ text: ["Working on it."] }] });
    await inPage(app.client, "() => startGoal(view, { text: 'wait for it', command: 'wait', max: 3 }) && true");
    await waitFor(async () => (await bar())?.says === "Waiting for you", { timeout: 60000, what: "the check's card" });
    assert.equal((await bar()).button, "Stop goal");
    const box2 = await app.client.executeScript(`const p = document.querySelector(".pane.here");
      return { go: p.querySelector("button.go").textContent, chips: [...p.querySelectorAll(".cchip")].map((c) => c.textContent) };`, []);
    assert.equal(box2.go, "Stop");
    assert.ok(box2.chips.some((t) => t.startsWith("Goal: wait for it")), JSON.stringify(box2.chips));
    assert.ok(await click(".pane.here .goalbar .goal-button", "Stop goal"));
    await waitFor(async () => !(await running()), { timeout: 20000, what: "the goal to stop" });
    const shown = await bar();
    assert.equal(shown.says, "Stopped");
    assert.equal(shown.button, "Clear");
    // Returned under other names: a reply with an "error" key reads to the WebDriver client as its own error.
    const m = await app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
      return { states: (m.changes || []).map((c) => c.state), failure: m.error || null };`, []);
    assert.deepEqual(m, { states: ["refused"], failure: "Stopped" });
  });

  test("a goal cut off by closing the app shows Stopped and Clear, and Clear removes it", async () => {
    await inPage(app.client, `() => { view.chat.goal = { text: "left over", check: { words: "" }, max: 4, turn: 2,
      state: "checking", why: "" }; drawGoals(); return true; }`);
    const shown = await bar();
    assert.equal(shown.says, "Stopped");
    assert.equal(shown.button, "Clear");
    assert.equal(shown.turn, "Turn 2 of 4");
    assert.ok(await click(".pane.here .goalbar .goal-button", "Clear"));
    assert.equal(await bar(), null);
    assert.equal(await app.client.executeScript("return 'goal' in view.chat", []), false);
  });
});

// A chat saved while its goal was checking, as a closed app leaves it.
const leftOver = [{ id: "c-left", title: "Left over", panes: [{ id: "p-left", pick: { kind: "auto" }, messages: [
  { id: "m1", role: "user", goal: "start", text: "Goal: tidy up" },
  { id: "m2", role: "assistant", text: "Tidied.", who: "Claude" },
] }], goal: { text: "tidy up", check: { words: "" }, max: 5, turn: 1, state: "checking", why: "" } }];

describe("goal rules in the page", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  before(async () => {
    app = await startApp({ files: { "chats.json": JSON.stringify(leftOver) } });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => { await app?.stop(); });

  test("most turns, verdict lines and the refusals of startGoal", async () => {
    const got = await inPage(app.client, `() => ({
      max: ["", 0, 0.4, -3, 75, 7.6, "x"].map(goalMax),
      verdicts: ["**YES**: the file says done", "YES.", "> NO - tests fail", "YESTERDAY it worked", "I think so",
        "no", "Nope\\nyes: found it", "x".repeat(500)].map(readVerdict),
      empty: [startGoal(view, { text: "  " }), view.goalWhy],
      noFolder: [startGoal(view, { text: "g", command: "test" }), view.goalWhy],
    })`);
    assert.deepEqual(got.max, [10, 10, 10, 1, 50, 8, 10]);
    assert.deepEqual(got.verdicts.slice(0, 7), [
      { met: true, why: "the file says done" },
      { met: true, why: "the AI says it is done" },
      { met: false, why: "tests fail" },
      { met: false, why: "YESTERDAY it worked" },
      { met: false, why: "I think so" },
      { met: false, why: "the AI did not say it is done" },
      { met: true, why: "found it" },
    ]);
    assert.equal(got.verdicts[7].why.length, 400);
    assert.deepEqual(got.empty, [false, "Write the goal first."]);
    assert.deepEqual(got.noFolder, [false, "A check command needs a folder."]);
  });

  test("/goal alone opens the form, and /goalx is an ordinary message", async () => {
    const sent = await inPage(app.client, `() => {
      view.text.value = "/goal";
      send(view);
      const form = document.querySelector("#menu.goal");
      const opened = !!form && !form.hidden && form.querySelector("textarea").value === "";
      closeMenu();
      view.text.value = "/goalx hello";
      const before = view.chat.panes[0].messages.length;
      send(view);
      const m = view.chat.panes[0].messages[before];
      stopAll(view);
      return { opened, first: m ? { role: m.role, text: m.text, goal: m.goal || null } : null };
    }`);
    assert.deepEqual(sent, { opened: true, first: { role: "user", text: "/goalx hello", goal: null } });
  });

  test("a goal cut off by closing the app shows Stopped and Clear once its chat opens again", async () => {
    const shown = await inPage(app.client, `() => {
      show(chats.find((c) => c.id === "c-left"));
      const b = document.querySelector(".pane.here .goalbar");
      return b && { says: b.querySelector(".goal-two").textContent, button: b.querySelector(".goal-button").textContent,
        cls: b.className, turn: b.querySelector(".goal-turn").textContent };
    }`);
    assert.deepEqual(shown, { says: "Stopped", button: "Clear", cls: "goalbar stopped", turn: "Turn 1 of 5" });
  });
});
