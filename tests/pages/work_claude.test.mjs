// The Work panel beside a real Claude Code answer, against the loopback fake: its tool steps, plan and
// change reach the tabs, a line comment reaches the next question, and a side question runs beside a
// running answer without changing anything.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const SIDE = "A side question about this chat";

describe("the Work panel with Claude Code", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;
  const file = () => join(folder, "hello.txt");

  before(async () => {
    fake = await startModelServer({ script: {} });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    app = await startApp({ env: claude.env, files: { "settings.json": JSON.stringify({ folders: [folder] }) } });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size && !!view.work", []),
      { what: "the first chat" });
    await inPage(app.client, "(f) => { view.chat.folder = f; return true; }", folder);
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const box = async () => Object.values(await app.client.findElement("css selector", ".pane.here .box textarea"))[0];
  const finished = () => waitFor(() => app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
    return !busy[p.id] && m.role === "assistant" && (m.text || m.error) ? { text: m.text, error: m.error || null } : null;`, []),
  { timeout: 90000, what: "the answer to end" });
  const tab = async (key) => {
    await inPage(app.client, "(k) => { W.toggle(view, true); W.openTab(view, k); return true; }", key);
    await new Promise((r) => setTimeout(r, 150));
    return app.client.executeScript("return view.work.el.querySelector('.wbody').textContent", []);
  };
  const toldFake = (text) => fake.requests().some((r) => r.path === "/v1/messages" && JSON.stringify(r.body).includes(text));

  test("tool steps, the plan and the change show in Tasks, Plan and Diff; a line comment reaches the next question", async () => {
    writeFileSync(file(), "Hello world\n");
    fake.setScript({ turns: [
      { tool_calls: [{ id: "toolu_plan", name: "mcp__corvella__checklist",
        input: { steps: [{ text: "Read the file", state: "completed" }, { text: "Change the greeting", state: "in_progress" }] } }] },
      { tool_calls: [{ id: "toolu_read", name: "mcp__corvella__read_file", input: { path: "hello.txt" } }] },
      { tool_calls: [{ id: "toolu_bad", name: "mcp__corvella__write_file", input: { path: "bye.txt" } }] },
      { tool_calls: [{ id: "toolu_edit", name: "mcp__corvella__edit_file", input: { path: "hello.txt", old_text: "Hello", new_text: "Goodbye" } }] },
      { text: ["Changed ", "it."] },
      { match: { body_contains: "Use Hi" }, text: "Noted." },
    ] });
    await inPage(app.client, "() => { view.chat.approve = 'full'; return true; }");
    await app.client.elementSendKeys(await box(), "Tidy the greeting" + ENTER);
    assert.deepEqual(await finished(), { text: "Changed it.", error: null });
    assert.equal(readFileSync(file(), "utf8"), "Goodbye world\n");
    const tasks = await tab("tasks");
    assert.match(tasks, /Tidy the greeting/);
    assert.match(tasks, /Readhello\.txt/);
    assert.match(tasks, /Edithello\.txt/);
    // One row per call, our own tools by their action; the call that failed is a failed row with its sentence.
    assert.doesNotMatch(tasks, /mcp__corvella__/);
    const rows = await app.client.executeScript(`return [...view.work.el.querySelectorAll('.wbody .wrow')].map((r) =>
      [r.querySelector('.wverb').textContent + " " + r.querySelector('.wtext').textContent, r.querySelector('.wdot').getAttribute('aria-label')])`, []);
    assert.deepEqual(rows, [["Read hello.txt", "Done"], ["Edit bye.txt", "Did not work"], ["Edit hello.txt", "Done"]]);
    const chat = await app.client.executeScript(`const m = view.chat.panes[0].messages.find((x) => x.role === "assistant");
      const line = [...document.querySelectorAll('.pane.here .steps .sline')][0];
      return [line && line.textContent, m.steps.filter((s) => s.kind !== "think").map((s) => stepText(s))];`, []);
    assert.deepEqual(chat, ["Read 1 file, did 1 other thing", ["Reading hello.txt", "Writing bye.txt did not work: Give the text"]]);
    const plan = await tab("plan");
    assert.match(plan, /Read the file.*Change the greeting/);
    assert.match(plan, /Approve the plan/);
    const diff = await tab("diff");
    assert.match(diff, /^1 file\+1-1/);
    assert.match(diff, /hello\.txtChanged/);
    await inPage(app.client, "() => { view.work.el.querySelector('.wchange .wline').click(); return true; }");
    await waitFor(() => app.client.executeScript("return !!view.work.el.querySelector('.wchange .dl.add.wcl')", []),
      { what: "the change's lines" });
    await inPage(app.client, "() => { view.work.el.querySelector('.wchange .dl.add.wcl').click(); return true; }");
    const typed = await waitFor(async () => {
      const els = await app.client.findElements("css selector", ".work .wcbox textarea");
      return els.length ? Object.values(els[0])[0] : null;
    }, { what: "the comment box" });
    await app.client.elementSendKeys(typed, "Use Hi" + ENTER);
    assert.deepEqual(await finished(), { text: "Noted.", error: null });
    assert.ok(toldFake('In hello.txt, at the line \\"Goodbye world\\": Use Hi'), "the comment went to Claude");
  });

  test("a side question runs beside the running answer and its change is refused", async () => {
    writeFileSync(file(), "Hello world\n");
    fake.setScript({ turns: [
      { match: { body_contains: SIDE }, tool_calls: [{ id: "toolu_side", name: "mcp__corvella__edit_file",
        input: { path: "hello.txt", old_text: "Hello", new_text: "Sideways" } }] },
      { match: { body_contains: SIDE }, text: "It says hello." },
      { delay_ms: 20000, text: "Main done." },
    ] });
    await inPage(app.client, `() => {
      window.__decided = [];
      const real = window.corvella.decide;
      window.corvella.decide = (id, answer) => { window.__decided.push(answer); return real(id, answer); };
      const chat = fresh(view);
      chat.folder = arguments[0];
      chat.approve = "full";
      return true;
    }`, folder);
    const asked = fake.requests().length;
    await app.client.elementSendKeys(await box(), "Take your time" + ENTER);
    await waitFor(() => fake.requests().slice(asked).some((r) => r.path === "/v1/messages" && JSON.stringify(r.body).includes("Take your time")),
      { timeout: 60000, what: "the main answer to start" });
    await inPage(app.client, `() => {
      W.toggle(view, true);
      W.openTab(view, "side");
      view.work.el.querySelector(".wask textarea").value = "What does the file say?";
      view.work.el.querySelector(".wask .wgo").click();
      return true;
    }`);
    const side = await waitFor(() => app.client.executeScript("const s = paneOf(view.chat).side; return s && s.length && !s[0].live && s[0]", []),
      { timeout: 60000, what: "the side answer" });
    assert.deepEqual(side, { q: "What does the file say?", a: "It says hello.", live: false });
    assert.equal(await app.client.executeScript("return anyBusy(view)", []), true, "the main answer still runs");
    assert.deepEqual(await app.client.executeScript("return window.__decided", []), ["no"]);
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n");
    const drawn = await tab("side");
    assert.match(drawn, /What does the file say\?It says hello\./);
    assert.deepEqual(await finished(), { text: "Main done.", error: null });
    const texts = await app.client.executeScript("return paneOf(view.chat).messages.map((m) => m.text)", []);
    assert.deepEqual(texts, ["Take your time", "Main done."]);
  });
});
