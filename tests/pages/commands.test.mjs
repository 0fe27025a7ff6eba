// A folder command in the real window: the real Claude Code, against the loopback fake, asks to run the
// folder's "test" command; the run card shows the line, Allow runs it with real bash, and the run's step
// shows the last lines of its output.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

const runTests = {
  turns: [
    { tool_calls: [{ id: "toolu_run", name: "mcp__corvella__run_command", input: { name: "test" } }] },
    { text: ["The ", "tests ", "ran."] },
  ],
};

describe("a chat that runs a folder command", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let folder;

  before(async () => {
    fake = await startModelServer({ script: runTests });
    claude = claudeOnPath(fake.url);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    writeFileSync(join(folder, "test.sh"), "for i in $(seq 1 20); do echo \"test $i ok\"; done\n");
    app = await startApp({
      env: claude.env,
      files: {
        "settings.json": JSON.stringify({ folders: [folder] }),
        "commands.json": JSON.stringify({ [folder]: [{ name: "test", run: "bash test.sh" }] }),
      },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await inPage(app.client, "(f) => { view.chat.folder = f; delete view.chat.approve; return true; }", folder);
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const cardOnScreen = (css) => app.client.executeScript(`const c = [...document.querySelectorAll(".pane.here .card" + arguments[0])].pop();
    return c ? { state: c.dataset.state, text: c.textContent } : null;`, [css]);
  const click = (css) => app.client.executeScript(`const b = [...document.querySelectorAll(".pane.here " + arguments[0])].pop();
    if (!b || b.disabled) return false; b.click(); return true;`, [css]);

  test("the run card shows the line, Allow runs it, and the step shows the last lines", async () => {
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, "Run the tests" + ENTER);
    const card = await waitFor(() => cardOnScreen(".waiting"), { timeout: 60000, what: "a waiting run card" });
    assert.match(card.text, /test/);
    await waitFor(async () => (await cardOnScreen(".waiting"))?.text.includes("bash test.sh"), { what: "the run line" });
    assert.match((await cardOnScreen(".waiting")).text, /Corvella remembers your yes until the command or its script changes/);
    assert.ok(await waitFor(() => click(".card.waiting button[data-answer='yes']"), { what: "Allow to be enabled" }));

    const answer = await waitFor(async () => {
      const m = await app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
        return { text: m.text || "", busy: !!busy[p.id], error: m.error || null,
          steps: (m.steps || []).filter((s) => s.kind === "run").map((s) => ({ text: s.text, out: s.out || "", done: !!s.done })) };`, []);
      return !m.busy && m.text ? m : null;
    }, { timeout: 60000, what: "the answer to end" });
    assert.equal(answer.error, null);
    assert.equal(answer.text, "The tests ran.");
    const last14 = Array.from({ length: 14 }, (_, i) => `test ${i + 7} ok`).join("\n");
    assert.deepEqual(answer.steps, [{ text: "test", out: last14, done: true }]);

    // The step list, opened, shows the output on screen.
    assert.ok(await click(".steps button.sline"));
    const shown = await waitFor(() => app.client.executeScript(
      "return [...document.querySelectorAll('.pane.here .steps .sout')].pop()?.textContent || ''", []), { what: "the output" });
    assert.equal(shown, last14);

    const told = fake.requests().map((r) => JSON.stringify(r.body?.messages ?? "")).find((t) => t.includes("tool_result") && t.includes("toolu_run"));
    assert.match(told ?? "", /Exit code 0, after 0 seconds\.\\ntest 1 ok/);
  });
});
