// A picture asked for in the real window: the real Claude Code calls make_picture through its door, a
// stand-in of Codex's picture tool (tests/fakes/picture_agents.mjs) makes it, and the answer shows it.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

describe("a picture made for the chat", { skip: !fs.existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  let codexHome;
  before(async () => {
    fake = await startModelServer({
      script: { turns: [
        { tool_calls: [{ id: "toolu_draw", name: "mcp__corvella__make_picture", input: { prompt: "A red dot" } }] },
        { text: "There it is" },
      ] },
    });
    claude = claudeOnPath(fake.url);
    const agent = path.resolve("tests/fakes/picture_agents.mjs");
    fs.writeFileSync(path.join(claude.bin, "codex"), `#!/bin/sh\nexec '${process.execPath}' '${agent}' "$@"\n`, { mode: 0o700 });
    codexHome = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-codex-"));
    app = await startApp({ env: { ...claude.env, CODEX_HOME: codexHome, PICTURE_MODE: "saved" } });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    if (codexHome) fs.rmSync(codexHome, { recursive: true, force: true });
  });

  test("the answer shows the made picture, and it opens", async () => {
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, "Draw me a red dot" + ENTER);
    const answer = await waitFor(async () => {
      const m = await app.client.executeScript(`const ms = view.chat.panes[0].messages; const m = ms[ms.length - 1];
        return { text: m.text, busy: !!busy[view.chat.panes[0].id], error: m.error || null, made: m.made || [] };`, []);
      return !m.busy && m.text ? m : null;
    }, { timeout: 60000, what: "the answer" });
    assert.equal(answer.error, null);
    assert.equal(answer.text, "There it is");
    assert.equal(answer.made.length, 1);
    assert.equal(answer.made[0].name, "A red dot");
    assert.match(answer.made[0].path, /[/]pictures[/][0-9a-f-]{36}\.png$/);

    // The thumbnail has the picture's bytes; a click opens it in the viewer.
    await waitFor(() => app.client.executeScript(`const i = document.querySelector('.pane.here .made .thumb img');
      return !!i && i.complete && i.naturalWidth > 0`, []), { timeout: 10000, what: "the thumbnail" });
    await app.client.executeScript("document.querySelector('.pane.here .made .thumb').click()", []);
    await waitFor(() => app.client.executeScript(`const d = document.querySelector('dialog.viewer');
      const i = d && d.open && d.querySelector('.stage img'); return !!i && i.complete && i.naturalWidth > 0`, []),
    { timeout: 10000, what: "the picture in the viewer" });
  });
});
