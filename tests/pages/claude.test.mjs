// A question in the real window answered by the real Claude Code, against the loopback fake.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { claudeInstalled, claudeOnPath, mappedWindows, startApp, waitFor } from "./harness.mjs";

const run = promisify(execFile);
// The ids of the processes in that session, or of those whose command line holds that text.
const pgrep = (...args) => run("pgrep", args).then(({ stdout }) => stdout.split("\n").filter(Boolean), () => []);

const ENTER = "\uE007";

describe("Claude Code in the window", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  before(async () => {
    fake = await startModelServer({
      script: { turns: [{ text: ["Hello ", "from ", "Claude"], usage: { in: 50, out: 7 }, piece_delay_ms: 30 }] },
    });
    claude = claudeOnPath(fake.url);
    app = await startApp({
      env: claude.env,
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
  });

  test("the default pick asks Claude Code and the answer streams into the chat", async () => {
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, "Say hello" + ENTER);
    const answer = await waitFor(async () => {
      const m = await app.client.executeScript(`const ms = view.chat.panes[0].messages; const m = ms[ms.length - 1];
        return { text: m.text, busy: !!busy[view.chat.panes[0].id], error: m.error || null };`, []);
      return !m.busy && m.text ? m : null;
    }, { timeout: 60000, what: "the answer" });
    assert.equal(answer.error, null);
    assert.equal(answer.text, "Hello from Claude");
    const shown = await waitFor(() => app.client.executeScript(`const a = document.querySelectorAll('.pane.here .msg.answer');
      return a.length ? a[a.length - 1].querySelector('.mtext')?.textContent || '' : ''`, []), { what: "the drawn answer" });
    assert.match(shown, /Hello from Claude/);
    assert.ok(fake.requests().some((r) => r.path === "/v1/messages"), "Claude Code asked the fake");
  });

  test("ending the program mid-answer leaves no Claude Code process behind", async () => {
    fake.setScript({ turns: [{ text: ["never"], delay_ms: 60000 }] });
    const asked = fake.requests().length;
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, "Take your time" + ENTER);
    await waitFor(() => fake.requests().length > asked, { timeout: 30000, what: "the model to be asked" });
    const [pid] = await pgrep("-f", join(claude.bin, "claude"));
    assert.ok(pid, "a Claude Code process runs");
    assert.ok((await pgrep("-s", pid)).length >= 1);
    app.client.executeScript("document.querySelector('.winbar .close').click()", []).catch(() => {});
    await waitFor(async () => (await mappedWindows(app.display, "Corvella")).length === 0,
      { timeout: 10000, what: "the window to close" });
    await waitFor(async () => (await pgrep("-s", pid)).length === 0 && (await pgrep("-g", pid)).length === 0,
      { timeout: 5000, what: "Claude Code's session to be empty" });
  });
});
