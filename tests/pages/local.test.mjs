// A question on a model server in the real window: the saved server's model is picked on the menu's Local
// tab, and the answer's thinking and text stream in from the loopback fake.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const element = async (client, css) => Object.values(await client.findElement("css selector", css))[0];

describe("a local model in the window", () => {
  let app;
  let fake;
  before(async () => {
    fake = await startModelServer({ script: { local: { kind: "openai" }, models: { openai: ["qwen-local"] },
      turns: [{ match: { api: "chat" }, thinking: ["Let me ", "think"], text: ["Hello ", "from ", "qwen"], piece_delay_ms: 30 }] } });
    const servers = { list: [{ id: "s0123456789", name: "Fake box", url: `${fake.url}/v1` }] };
    app = await startApp({ files: { "servers.json": JSON.stringify(servers) } });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
  });

  test("picked, it streams its thinking and its text", async () => {
    const { client } = app;
    // The model menu's Local tab lists the saved server's model; picking it is the user's click.
    await client.elementClick(await element(client, ".pane.here .pick"));
    await client.elementClick(await element(client, '#menu .tabs button[data-tab="local"]'));
    // The menu is drawn again when the start's model lists come, which waits for the slowest agent's.
    const entry = await waitFor(() => client.executeScript(`
      const b = [...document.querySelectorAll('#menu .mlist button')].find((x) => x.textContent.includes('qwen-local'));
      return b ? b.textContent : null`, []), { timeout: 45000, what: "the Local tab's entry" });
    assert.match(entry, /qwen-local/);
    await client.executeScript(
      "[...document.querySelectorAll('#menu .mlist button')].find((x) => x.textContent.includes('qwen-local')).click()", []);
    assert.deepEqual(await client.executeScript("return view.chat.panes[0].pick.kind + ' ' + view.chat.panes[0].pick.model", []),
      "local s0123456789#qwen-local");
    await client.elementSendKeys(await element(client, ".pane.here textarea"), "Say hello" + ENTER);
    const m = await waitFor(async () => {
      const got = await client.executeScript(`const ms = view.chat.panes[0].messages; const m = ms[ms.length - 1];
        return { m: JSON.parse(JSON.stringify(m)), busy: !!busy[view.chat.panes[0].id] };`, []);
      return got.m.role === "assistant" && !got.busy && got.m;
    }, { timeout: 30000, what: "the answer" });
    assert.equal(m.error ?? null, null);
    assert.equal(m.text, "Hello from qwen");
    const think = (m.steps || []).find((s) => s.kind === "think");
    assert.ok(think, JSON.stringify(m.steps));
    assert.equal(think.text, "Let me think");
    const shown = await client.executeScript(
      "const a = document.querySelectorAll('.pane.here .msg.answer'); return a[a.length - 1].querySelector('.mtext')?.textContent || ''", []);
    assert.match(shown, /Hello from qwen/);
    const sent = fake.requests().filter((r) => r.path === "/v1/chat/completions");
    assert.equal(sent.length, 1);
    assert.equal(sent[0].body.model, "qwen-local");
  });
});
