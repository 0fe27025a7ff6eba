// Rules in the real window: "/learn" asks the chat's model (the real Claude Code, against the loopback
// fake) on a pane of its own, the card shows what it proposed, Save puts the edited rule in the folder,
// and the Rules page lists it and deletes it after asking.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

describe("rules in the window", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;

  before(async () => {
    fake = await startModelServer({
      script: { turns: [{ text: ['Here are the rules: ["Use tabs, not spaces.", "Answer briefly"] Hope that helps.'],
        usage: { in: 50, out: 7 }, repeat: true }] },
    });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    writeFileSync(join(folder, "CLAUDE.md"), "# My project\r\nKeep this line.\r\n");
    app = await startApp({ env: claude.env, files: { "settings.json": JSON.stringify({ folders: [folder] }) } });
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

  const card = () => app.client.executeScript(`const c = [...document.querySelectorAll(".pane.here article.learn")].pop();
    return c ? c.textContent : null;`, []);

  test("the rules read from a model's answer", async () => {
    const long = "x".repeat(310);
    const cases = [
      ["Sure: [\"a\", \"b\"] done", "", ["a", "b"]],
      ["no brackets here", "", []],
      ["no brackets here", "my wish", ["my wish"]],
      ["[\"broken\", ]", "", []],
      ["[]", "keep it short", ["keep it short"]],
      ["[\"- one\", \"*  two   words\", 3, \"\", \"four\", \"five\"]", "", ["one", "two words", "four"]],
      [JSON.stringify([long]), "", ["x".repeat(300)]],
    ];
    for (const [text, wish, want] of cases)
      assert.deepEqual(await app.client.executeScript("return learnProposed(arguments[0], arguments[1])", [text, wish]), want, text);
  });

  test("/learn proposes, the edited rule is saved in the folder, and the Rules page deletes it", async () => {
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    // Typed, then sent with the button: Enter would pick from the "/" list that the word opens.
    await app.client.elementSendKeys(box, "/learn");
    await app.client.executeScript(`view.form.requestSubmit(); return true;`, []);
    await waitFor(async () => (await card())?.includes("Save the ones you want"), { timeout: 60000, what: "the open card" });
    const rules = await app.client.executeScript(`return [...document.querySelectorAll(".pane.here article.learn .ltext")].map((t) => t.value)`, []);
    assert.deepEqual(rules, ["Use tabs, not spaces.", "Answer briefly"]);
    // The model was asked on its own pane with the learn request.
    const asked = JSON.stringify(fake.requests().filter((r) => r.path === "/v1/messages").pop().body.messages);
    assert.match(asked, /The user typed \/learn\./);

    // Edit the first rule, keep it for this folder, and save it.
    await app.client.executeScript(`const t = document.querySelector(".pane.here article.learn .ltext");
      t.value = "  Use   tabs in this project "; t.dispatchEvent(new Event("input"));
      document.querySelector(".pane.here article.learn .lswitch button[data-where='folder']").click(); return true;`, []);
    await app.client.executeScript(`document.querySelector(".pane.here article.learn .lbuttons .solid").click(); return true;`, []);
    await waitFor(async () => (await card())?.includes("Saved in .corvella/rules.md, CLAUDE.md"), { what: "where it went" });
    assert.match(readFileSync(join(folder, ".corvella", "rules.md"), "utf8"), /\n- Use tabs in this project\n$/);
    assert.equal(readFileSync(join(folder, "CLAUDE.md"), "utf8"),
      "# My project\r\nKeep this line.\r\n\r\n## Rules saved by Corvella\r\n- Use tabs in this project\r\n");

    // The Rules page lists it under the folder; Delete asks first.
    await app.client.executeScript(`document.getElementById("rules").click(); return true;`, []);
    await waitFor(() => app.client.executeScript(`return [...document.querySelectorAll("#admin .rulerow input")].some((i) => i.value === "Use tabs in this project")`, []),
      { what: "the rule on the page" });
    const page = await app.client.executeScript(`return document.getElementById("admin").textContent`, []);
    assert.match(page, /They add about 0 tokens to each message, out of at most 600/);
    assert.match(page, /and under "Rules saved by Corvella" in CLAUDE\.md\./);
    await app.client.executeScript(`const row = [...document.querySelectorAll("#admin .rulerow")].find((r) => r.querySelector("input")?.value === "Use tabs in this project");
      [...row.querySelectorAll("button")].find((b) => b.textContent === "Delete").click(); return true;`, []);
    const dialog = await waitFor(() => app.client.executeScript(`const d = document.querySelector("dialog.ask"); return d ? d.textContent : null`, []),
      { what: "the question" });
    assert.match(dialog, /Delete this rule\?/);
    assert.equal(await app.client.executeScript(`return document.activeElement?.textContent`, []), "Cancel");
    await app.client.executeScript(`document.querySelector("dialog.ask .yes").click(); return true;`, []);
    await waitFor(() => app.client.executeScript(`return document.getElementById("admin").textContent.includes("No folder has its own rules yet")`, []),
      { what: "the page without the rule" });
    assert.doesNotMatch(readFileSync(join(folder, ".corvella", "rules.md"), "utf8"), /Use tabs/);
    assert.equal(readFileSync(join(folder, "CLAUDE.md"), "utf8"),
      "# My project\r\nKeep this line.\r\n\r\n## Rules saved by Corvella\r\n");
  });
});
