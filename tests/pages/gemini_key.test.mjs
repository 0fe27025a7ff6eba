// Gemini on the user's own key in a folder chat of the real window, against the loopback fake: the key is
// saved through the window's own command, the plan's refusal offers the key, and the user's click on
// "Use my API key for this one" runs Corvella's own loop, whose read_file call reaches the folder.
import assert from "node:assert/strict";
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { inPage, startApp, waitFor } from "./harness.mjs";

const KEY = "AIzaSyPAGEkey0123456789abcd";

describe("Gemini on a key in the window", () => {
  let app, fake, folder;
  before(async () => {
    fake = await startModelServer({ script: { turns: [
      { match: { api: "gemini" }, thinking: "Reading the file", tool_calls: [{ name: "read_file", input: { path: "notes.txt" } }] },
      { match: { api: "gemini" }, text: ["It says ", "plum."], piece_delay_ms: 20 }] } });
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-gemwork-")));
    writeFileSync(join(folder, "notes.txt"), "the secret word is plum\n");
    app = await startApp({ env: { CORVELLA_TEST_API: fake.url },
      // The Gemini models the agent listed in an earlier run; no agent answers in this one.
      files: { "settings.json": JSON.stringify({ folders: [folder] }),
        "models.json": JSON.stringify([{ id: "gemini", name: "Gemini", models: [{ id: "gemini-4-carbon", name: "Gemini 4 Carbon" }] }]) } });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test("the key answers with a read step and the model's text", async () => {
    const { client } = app;
    const saved = await inPage(client, "(k) => S.keySave('gemini', k).then((r) => JSON.stringify(r))", KEY);
    assert.match(saved, /"gemini":\{"end":"abcd"\}/);
    // A folder chat on Gemini whose plan has just run out, as the pane draws it.
    await inPage(client, `(f) => {
      view.chat.folder = f;
      choose(view, { kind: "gemini", model: "gemini-4-carbon", level: null, fast: false });
      const p = view.chat.panes[0];
      p.messages.push({ role: "user", text: "What does notes.txt say?" },
        { role: "assistant", text: "", error: "You hit your usage limit", canPay: true });
      draw();
      return true;
    }`, folder);
    const clicked = await client.executeScript(`const b = [...document.querySelectorAll(".pane.here .retry button")]
      .find((x) => x.textContent === "Use my API key for this one"); if (!b) return false; b.click(); return true;`, []);
    assert.ok(clicked, "no button to use the key");
    const m = await waitFor(async () => {
      const got = await client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
        return { m: JSON.parse(JSON.stringify(m)), busy: !!busy[p.id] };`, []);
      return got.m.role === "assistant" && !got.busy && (got.m.text || got.m.error) && got.m;
    }, { timeout: 30000, what: "the answer" });
    assert.equal(m.error ?? null, null);
    assert.equal(m.text, "It says plum.");
    const kinds = (m.steps || []).map((s) => s.kind);
    assert.ok(kinds.includes("think") && kinds.includes("read"), JSON.stringify(m.steps));
    const shown = await client.executeScript(`const a = document.querySelectorAll('.pane.here .msg.answer');
      const last = a[a.length - 1]; return { text: last.querySelector('.mtext')?.textContent || '', all: last.textContent };`, []);
    assert.match(shown.text, /It says plum\./);
    assert.match(shown.all, /read 1 file/);
    const sent = fake.requests().filter((r) => r.path.includes(":streamGenerateContent"));
    assert.equal(sent.length, 2);
    assert.equal(sent[0].headers["x-goog-api-key"], KEY);
    const back = sent[1].body.contents.at(-1).parts[0].functionResponse;
    assert.equal(back.name, "read_file");
    assert.match(back.response.result, /the secret word is plum/);
  });
});
