// A ChatGPT question in the real window answered by the real Codex app-server, against the loopback fake.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { startApp, waitFor } from "./harness.mjs";

const run = promisify(execFile);
const pgrep = (...args) => run("pgrep", args).then(({ stdout }) => stdout.split("\n").filter(Boolean), () => []);
const codexInstalled = fileURLToPath(new URL(
  "../../node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", import.meta.url));
const ENTER = "\uE007";

describe("Codex in the window", { skip: !fs.existsSync(codexInstalled) && "Codex is not installed" }, () => {
  let app, fake, dirs;
  before(async () => {
    fake = await startModelServer({
      script: { turns: [{ text: ["Hello ", "from ", "ChatGPT"], usage: { in: 40, out: 6 }, piece_delay_ms: 30 }] },
    });
    const top = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-codex-"));
    dirs = { top, bin: path.join(top, "bin"), home: path.join(top, "codex-home"), tmp: path.join(top, "tmp") };
    for (const d of [dirs.bin, dirs.home, dirs.tmp]) fs.mkdirSync(d);
    fs.symlinkSync(codexInstalled, path.join(dirs.bin, "codex"));
    // The last three settings keep Codex off the network at start, so it reaches only the fake.
    fs.writeFileSync(path.join(dirs.home, "config.toml"),
      `model = "gpt-5.5"\nmodel_provider = "fake"\ncheck_for_update_on_startup = false\n\n` +
      `[model_providers.fake]\nname = "fake"\nbase_url = "${fake.url}/v1"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\n` +
      `[features]\nplugins = false\n[analytics]\nenabled = false\n`);
    app = await startApp({
      env: { PATH: `${dirs.bin}:${process.env.PATH}`, CODEX_HOME: dirs.home, OPENAI_API_KEY: "sk-dummy", TMPDIR: dirs.tmp },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    if (dirs) fs.rmSync(dirs.top, { recursive: true, force: true });
  });

  test("a ChatGPT pick asks Codex and the answer streams into the chat; no Codex is left after the exit", async () => {
    await app.client.executeScript(`choose(view, { kind: "codex", model: "gpt-5.5", level: null, fast: false })`, []);
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, "Say hello" + ENTER);
    const answer = await waitFor(async () => {
      const m = await app.client.executeScript(`const ms = view.chat.panes[0].messages; const m = ms[ms.length - 1];
        return { text: m.text, busy: !!busy[view.chat.panes[0].id], error: m.error || null };`, []);
      return !m.busy && m.text ? m : null;
    }, { timeout: 60000, what: "the answer" });
    assert.equal(answer.error, null);
    assert.equal(answer.text, "Hello from ChatGPT");
    const shown = await waitFor(() => app.client.executeScript(`const a = document.querySelectorAll('.pane.here .msg.answer');
      return a.length ? a[a.length - 1].querySelector('.mtext')?.textContent || '' : ''`, []), { what: "the drawn answer" });
    assert.match(shown, /Hello from ChatGPT/);
    assert.ok(fake.requests().some((r) => r.path === "/v1/responses"), "Codex asked the fake");
    assert.equal((await pgrep("-f", path.join(dirs.bin, "codex"))).length, 1, "one app-server runs");
    await app.stop();
    app = null;
    await waitFor(async () => (await pgrep("-f", path.join(dirs.bin, "codex"))).length === 0,
      { timeout: 5000, what: "the app-server to end with the program" });
  });
});
