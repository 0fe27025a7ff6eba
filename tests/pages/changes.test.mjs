// The first whole chat in the real window: the real Claude Code, against the loopback fake, reads a file
// of the chat's folder and changes it through a card; the user allows, undoes, refuses, or lets it run.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

// The model reads hello.txt, then replaces its greeting, then says it is done.
const readThenEdit = (to) => ({
  turns: [
    { tool_calls: [{ id: `toolu_read_${to}`, name: "mcp__corvella__read_file", input: { path: "hello.txt" } }] },
    {
      tool_calls: [{ id: `toolu_edit_${to}`, name: "mcp__corvella__edit_file",
        input: { path: "hello.txt", old_text: "Hello", new_text: to } }],
    },
    { text: ["I ", "changed ", "the greeting."] },
  ],
});

describe("a chat that changes a file", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;
  const file = () => join(folder, "hello.txt");

  before(async () => {
    fake = await startModelServer({ script: readThenEdit("Goodbye") });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    app = await startApp({
      env: claude.env,
      // The folder counts as picked by the user.
      files: { "settings.json": JSON.stringify({ folders: [folder] }) },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await inPage(app.client, "(f) => { view.chat.folder = f; return true; }", folder);
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const box = async () => Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
  const lastAnswer = () => app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
    return { text: m.text || "", busy: !!busy[p.id], error: m.error || null, changes: m.changes || [] };`, []);
  const cardOnScreen = (css) => app.client.executeScript(`const c = [...document.querySelectorAll(".pane.here .card" + arguments[0])].pop();
    return c ? { id: c.dataset.id, state: c.dataset.state, text: c.textContent } : null;`, [css]);
  const click = (css) => app.client.executeScript(`const b = [...document.querySelectorAll(".pane.here " + arguments[0])].pop();
    if (!b || b.disabled) return false; b.click(); return true;`, [css]);
  async function ask(text, mode) {
    await inPage(app.client, "(m) => { if (m === 'ask') delete view.chat.approve; else view.chat.approve = m; return true; }", mode);
    await app.client.elementSendKeys(await box(), text + ENTER);
  }
  const finished = () => waitFor(async () => {
    const m = await lastAnswer();
    return !m.busy && m.text ? m : null;
  }, { timeout: 60000, what: "the answer to end" });
  // What the tool told the model about the edit to `to`: its tool_result block in a later request.
  const toldModel = (to) => {
    for (const r of fake.requests().slice().reverse()) {
      const text = JSON.stringify(r.body?.messages ?? "");
      const at = text.lastIndexOf(`toolu_edit_${to}`);
      if (at >= 0 && text.includes("tool_result")) return text.slice(at, at + 400);
    }
    return "";
  };

  test("ask: the card shows the change, Allow writes it, Undo puts the old bytes back", async () => {
    writeFileSync(file(), "Hello world\n");
    await ask("Change the greeting", "ask");
    const card = await waitFor(() => cardOnScreen(".waiting"), { timeout: 60000, what: "a waiting card" });
    assert.match(card.text, /hello\.txt/);
    await waitFor(async () => (await cardOnScreen(".waiting"))?.text.includes("+ Goodbye world"), { what: "the rows" });
    assert.match((await cardOnScreen(".waiting")).text, /- Hello world/);
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n", "nothing is written before Allow");
    assert.ok(await waitFor(() => click(".card.waiting button[data-answer='yes']"), { what: "Allow to be enabled" }));
    const answer = await finished();
    assert.equal(answer.error, null);
    assert.equal(answer.text, "I changed the greeting.");
    assert.equal(readFileSync(file(), "utf8"), "Goodbye world\n");
    assert.deepEqual(answer.changes.map((c) => [c.file, c.act, c.state]), [["hello.txt", "edit", "done"]]);
    assert.match(toldModel("Goodbye"), /Done\. Saved hello\.txt\./);

    // Show fetches the rows from the change's undo record once the page no longer holds them.
    await inPage(app.client, "() => { diffs.clear(); return true; }");
    assert.ok(await click(".card[data-state='done'] button.small:first-child"), "Show is offered");
    const shown = await waitFor(() => app.client.executeScript(
      "return [...document.querySelectorAll('.pane.here .card .diff')].pop()?.textContent || ''", []), { what: "the rows" });
    assert.match(shown, /- Hello world/);
    assert.match(shown, /\+ Goodbye world/);

    assert.ok(await click(".card[data-state='done'] button.small:last-child"), "Undo is offered");
    await waitFor(async () => (await cardOnScreen(""))?.state === "undone", { what: "the card to read Undone" });
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n");
    // A second undo of the same change finds the old text and leaves it.
    await inPage(app.client, "(id) => window.corvella.undo(id)", answer.changes[0].id);
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n");
  });

  test("full: the change is written without a card", async () => {
    writeFileSync(file(), "Hello world\n");
    fake.setScript(readThenEdit("Hi"));
    await ask("Change the greeting", "full");
    const answer = await finished();
    assert.equal(readFileSync(file(), "utf8"), "Hi world\n");
    assert.deepEqual(answer.changes.map((c) => [c.state, c.who]), [["done", "Full access: ran without asking"]]);
    assert.match(toldModel("Hi"), /Done\. Saved hello\.txt\./);
  });

  test("ask: Don't allow leaves the file and tells the agent", async () => {
    writeFileSync(file(), "Hello world\n");
    fake.setScript(readThenEdit("Bye"));
    await ask("Change the greeting", "ask");
    await waitFor(() => cardOnScreen(".waiting"), { timeout: 60000, what: "a waiting card" });
    assert.ok(await click(".card.waiting button[data-answer='no']"));
    const answer = await finished();
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n");
    assert.equal(answer.changes.at(-1).state, "refused");
    assert.match(toldModel("Bye"), /The user refused this change\. Nothing was written\./);
    assert.deepEqual(readdirSync(folder), ["hello.txt"], "nothing else was left in the folder");
  });

  test("full: a delete still asks, goes to the trash, and Undo brings it back", async () => {
    writeFileSync(file(), "Hello world\n");
    fake.setScript({
      turns: [
        { tool_calls: [{ id: "toolu_delete", name: "mcp__corvella__delete_file", input: { path: "hello.txt" } }] },
        { text: ["Deleted."] },
      ],
    });
    await ask("Delete the greeting", "full");
    const card = await waitFor(() => cardOnScreen(".waiting"), { timeout: 60000, what: "a waiting card" });
    assert.match(card.text, /Deleting a file always needs you\./);
    assert.ok(await waitFor(() => click(".card.waiting button[data-answer='yes']"), { what: "Allow to be enabled" }));
    const answer = await finished();
    assert.equal(answer.changes.at(-1).state, "done");
    assert.ok(!existsSync(file()));
    const trash = join(app.dirs.home, ".local/share/Trash");
    assert.equal(readFileSync(join(trash, "files/hello.txt"), "utf8"), "Hello world\n");
    assert.match(readFileSync(join(trash, "info/hello.txt.trashinfo"), "utf8"), new RegExp(`Path=${file()}`));
    assert.ok(await click(".card[data-state='done'] button.small:last-child"), "Undo is offered");
    await waitFor(async () => (await cardOnScreen(""))?.state === "undone", { what: "the card to read Undone" });
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n");
  });
});
