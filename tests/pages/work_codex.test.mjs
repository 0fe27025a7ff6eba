// The Work panel of an Auto chat whose last answer came from the real Codex app-server, against the fake.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { inPage, startApp, waitFor } from "./harness.mjs";

const codexInstalled = fileURLToPath(new URL(
  "../../node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", import.meta.url));
const ENTER = "\uE007";

describe("the Work panel after a Codex answer", { skip: !fs.existsSync(codexInstalled) && "Codex is not installed" }, () => {
  let app, fake, dirs;
  before(async () => {
    fake = await startModelServer({ script: { turns: [{ text: ["Hello ", "from ", "ChatGPT"] }] } });
    const top = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-codex-"));
    dirs = { top, bin: path.join(top, "bin"), home: path.join(top, "codex-home"), tmp: path.join(top, "tmp") };
    for (const d of [dirs.bin, dirs.home, dirs.tmp]) fs.mkdirSync(d);
    fs.symlinkSync(codexInstalled, path.join(dirs.bin, "codex"));
    // The last settings keep Codex off the network at start, so it reaches only the fake.
    fs.writeFileSync(path.join(dirs.home, "config.toml"),
      `model = "gpt-5.5"\nmodel_provider = "fake"\ncheck_for_update_on_startup = false\n\n` +
      `[model_providers.fake]\nname = "fake"\nbase_url = "${fake.url}/v1"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\n` +
      `[features]\nplugins = false\n[analytics]\nenabled = false\n`);
    app = await startApp({
      env: { PATH: `${dirs.bin}:${process.env.PATH}`, CODEX_HOME: dirs.home, OPENAI_API_KEY: "sk-dummy", TMPDIR: dirs.tmp },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size && !!view.work", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    if (dirs) fs.rmSync(dirs.top, { recursive: true, force: true });
  });

  test("an Auto chat whose last answer was Codex shows the Codex look; its Terminal tile takes the + page's place", async () => {
    await app.client.executeScript(`choose(view, { kind: "codex", model: "gpt-5.5", level: null, fast: false })`, []);
    const box = Object.values(await app.client.findElement("css selector", ".pane.here .box textarea"))[0];
    await app.client.elementSendKeys(box, "Say hello" + ENTER);
    const answer = await waitFor(() => app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
      return !busy[p.id] && m.role === "assistant" && (m.text || m.error) ? { text: m.text, error: m.error || null } : null;`, []),
    { timeout: 60000, what: "the answer" });
    assert.deepEqual(answer, { text: "Hello from ChatGPT", error: null });
    await inPage(app.client, "() => { paneOf(view.chat).pick = { kind: 'auto' }; drawView(view); view.work.button.click(); return true; }");
    const shown = () => app.client.executeScript(`const p = view.work; return p.frame ? null : { kind: p.kind,
      heads: [...p.el.querySelectorAll(".wtabs .wtname")].map((b) => b.textContent), mark: p.el.querySelector(".wname")?.textContent,
      button: view.work.button.textContent, tiles: [...p.el.querySelectorAll(".wtile")].map((t) => t.textContent) }`, []);
    const codex = await waitFor(async () => { const s = await shown(); return s && s.heads.length && s; }, { what: "the panel" });
    assert.deepEqual(codex, { kind: "codex", heads: ["New tab"], mark: "Codex", button: "Panel",
      tiles: ["Browser", "Side chat", "Terminal", "Page", "Files changed", "Plan", "Background"] });
    await inPage(app.client, "() => { [...view.work.el.querySelectorAll('.wtile')].find((t) => t.textContent === 'Terminal').click(); return true; }");
    const after = await waitFor(async () => { const s = await shown(); return s && s.heads[0] !== "New tab" && s; }, { what: "the tab" });
    assert.deepEqual(after.heads, ["Terminal"]);
  });
});
