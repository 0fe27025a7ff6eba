// A note suggested by the real Claude Code, against the loopback fake, in the real window: the chat's
// pane belongs to a project, the note card shows the line, Allow writes it into projects.json and the
// model is told; Don't allow writes nothing.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

const suggesting = (id, text) => ({
  turns: [
    { tool_calls: [{ id, name: "mcp__corvella__suggest_note", input: { text } }] },
    { text: ["I ", "suggested ", "a note."] },
  ],
});

describe("a note card from Claude Code", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;
  const notes = () => JSON.parse(readFileSync(join(app.dirs.data, "projects.json"), "utf8")).list[0].notes;

  before(async () => {
    fake = await startModelServer({ script: suggesting("toolu_note_1", "* Run the tests\n  before each commit") });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-notes-")));
    app = await startApp({
      env: claude.env,
      files: {
        "settings.json": JSON.stringify({ folders: [folder] }),
        "projects.json": JSON.stringify({ v: 1, list: [{ id: "p-shop", name: "Web shop", notes: "- Ship on Fridays" }] }),
      },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    // The chat joins the project as "Move to project" does it; the page tells the backend before each question.
    await waitFor(() => app.client.executeScript("return !!window.Projects && !!Projects.byId('p-shop')", []),
      { what: "the project list" });
    await inPage(app.client, `(f) => { view.chat.folder = f; view.chat.project = "p-shop";
      return Projects.tell(view.chat).then(() => true); }`, folder);
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const box = async () => Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
  const noteCard = () => app.client.executeScript(`const c = [...document.querySelectorAll(".pane.here .card")].pop();
    return c ? { id: c.dataset.id, state: c.dataset.state, text: c.textContent,
      buttons: [...c.querySelectorAll("button")].map((b) => b.dataset.answer || b.textContent) } : null;`, []);
  const click = (css) => app.client.executeScript(`const b = [...document.querySelectorAll(".pane.here " + arguments[0])].pop();
    if (!b || b.disabled) return false; b.click(); return true;`, [css]);
  const finished = () => waitFor(async () => {
    const m = await app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
      return { text: m.text || "", busy: !!busy[p.id], error: m.error || null };`, []);
    return !m.busy && m.text ? m : null;
  }, { timeout: 60000, what: "the answer to end" });
  // The tool's answer as the model got it: the tool_result of that call in a later request.
  const toldModel = (id) => {
    for (const r of fake.requests().slice().reverse()) {
      const text = JSON.stringify(r.body?.messages ?? "");
      const at = text.lastIndexOf(id);
      if (at >= 0 && text.includes("tool_result")) return text.slice(at, at + 300);
    }
    return "";
  };

  test("Allow on the note card writes the cleaned line to the project's notes", async () => {
    await app.client.elementSendKeys(await box(), "Remember how we work" + ENTER);
    const card = await waitFor(async () => {
      const c = await noteCard();
      return c?.state === "waiting" && c.text.includes("+ Run the tests before each commit") ? c : null;
    }, { timeout: 60000, what: "a waiting note card with its line" });
    assert.match(card.id, /^note-/);
    assert.match(card.text, /Add to the notes of Web shop/);
    assert.match(card.text, /The AI suggests adding this line to the project notes\. Nothing is saved unless you press Allow\./);
    assert.deepEqual(card.buttons, ["yes", "no"]);
    assert.equal(notes(), "- Ship on Fridays", "nothing is written before Allow");
    assert.ok(await waitFor(() => click(".card.waiting button[data-answer='yes']"), { what: "Allow to be enabled" }));
    const answer = await finished();
    assert.equal(answer.error, null);
    assert.equal(answer.text, "I suggested a note.");
    assert.equal(notes(), "- Ship on Fridays\n- Run the tests before each commit");
    assert.match(toldModel("toolu_note_1"), /Saved to the project notes\./);
    assert.equal((await noteCard()).state, "done");
  });

  test("Don't allow leaves the notes and tells the model not to suggest it again", async () => {
    fake.setScript(suggesting("toolu_note_2", "Deploy straight to production"));
    await app.client.elementSendKeys(await box(), "Any other rule?" + ENTER);
    await waitFor(async () => (await noteCard())?.state === "waiting", { timeout: 60000, what: "a waiting note card" });
    assert.ok(await click(".card.waiting button[data-answer='no']"));
    await finished();
    assert.equal(notes(), "- Ship on Fridays\n- Run the tests before each commit");
    assert.match(toldModel("toolu_note_2"), /The user did not allow this note\. Nothing was saved\. Do not suggest it again\./);
  });
});
