// Auto and "Approve for me" in the real window, with the real Claude Code against the loopback fake: the
// router picks the model and says why before the answer, and the reviewer's yes makes an agent's change.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

const routerSays = (model, why) => ({
  match: { body_contains: "You route messages to AI models" },
  text: JSON.stringify({ kind: "claude", model, level: "low", why }),
});
const reviewerSays = (answer) => ({ match: { body_contains: "You review one action" }, text: JSON.stringify(answer) });

describe("Auto and the reviewer in the window", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;
  let model;  // a Claude model of the list that the models command stored

  before(async () => {
    fake = await startModelServer({ script: { turns: [] } });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    app = await startApp({ env: claude.env, files: { "settings.json": JSON.stringify({ folders: [folder] }) } });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    const list = await waitFor(() => {
      try {
        const groups = JSON.parse(readFileSync(join(app.dirs.data, "models.json"), "utf8"));
        const claudes = groups.find((g) => g.id === "claude")?.models || [];
        return claudes.length ? claudes : null;
      } catch {
        return null;
      }
    }, { timeout: 60000, what: "the stored model list" });
    model = (list.find((m) => String(m.id).includes("haiku")) || list[0]);
    await inPage(app.client, "() => { choose(view, AUTO); return true; }");
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const box = async () => Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
  const finished = () => waitFor(async () => {
    const m = await app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
      return { text: m.text || "", busy: !!busy[p.id], error: m.error || null, who: m.who || "", why: m.why || "",
        changes: m.changes || [] };`, []);
    return !m.busy && m.text ? m : null;
  }, { timeout: 60000, what: "the answer to end" });
  const chatRequests = () => fake.requests().filter((r) => r.path === "/v1/messages" &&
    !JSON.stringify(r.body).includes("You route messages to AI models") && !JSON.stringify(r.body).includes("You review one action"));

  test("an Auto question shows the chosen model and why, then the answer", async () => {
    fake.setScript({ turns: [routerSays(model.id, "a quick question"), { text: ["Paris"] }] });
    await app.client.elementSendKeys(await box(), "What is the capital of France?" + ENTER);
    const answer = await finished();
    assert.equal(answer.error, null);
    assert.equal(answer.text, "Paris");
    assert.equal(answer.why, "a quick question");
    const line = await app.client.executeScript(
      "const a = document.querySelectorAll('.pane.here .msg.answer'); return a[a.length - 1].textContent", []);
    assert.match(line, /Auto: a quick question/);
    assert.equal(chatRequests().pop().body.model, model.id);
  });

  test("Approve for me: the reviewer's yes makes the change and its card says so", async () => {
    writeFileSync(join(folder, "hello.txt"), "Hello world\n");
    await inPage(app.client, "(f) => { view.chat.folder = f; view.chat.approve = 'auto'; return true; }", folder);
    fake.setScript({ turns: [
      routerSays(model.id, "a small edit"),
      reviewerSays({ allow: true, why: "the asked-for greeting" }),
      { tool_calls: [{ id: "toolu_edit", name: "mcp__corvella__edit_file",
        input: { path: "hello.txt", old_text: "Hello", new_text: "Goodbye" } }] },
      { text: ["I changed it."] },
    ] });
    await app.client.elementSendKeys(await box(), "Change the greeting to Goodbye" + ENTER);
    const answer = await finished();
    assert.equal(answer.error, null);
    assert.equal(readFileSync(join(folder, "hello.txt"), "utf8"), "Goodbye world\n");
    assert.deepEqual(answer.changes.map((c) => [c.file, c.state]), [["hello.txt", "done"]]);
    assert.match(answer.changes[0].who, /^Approved for you: the asked-for greeting/);
    const card = await app.client.executeScript(
      "return [...document.querySelectorAll('.pane.here .card')].pop()?.textContent || ''", []);
    assert.match(card, /Approved for you: the asked-for greeting/);
  });
});
