// What a new user trips on, measured in the real window at 1280 px: the Devices page's margins and its
// disabled button, the pairing code typed as it is shown, the Updates switch apart from its note, and one
// timer on an answer that waits for its first words; no text cut in the Buzz model box or the header's tags.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

const typeKeys = (client, text) =>
  client.performActions([{ type: "key", id: "kb", actions: [...text].flatMap((c) =>
    [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]) }]).then(() => client.releaseActions());

// Every element under root whose text runs past its own box (an overflow that hides it, or an ellipsis),
// or past the box of an ancestor that clips it, up to root: [{ text, over }].
const CUT = `const cut = (root) => [...root.querySelectorAll("*")].filter((e) => e.getClientRects().length
    && (/^(INPUT|SELECT)$/.test(e.tagName) || e.children.length === 0 && e.textContent.trim())).flatMap((e) => {
    const out = [];
    const text = e.tagName === "SELECT" ? e.selectedOptions[0]?.textContent ?? "" : e.tagName === "INPUT" ? e.value : e.textContent.trim();
    if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) out.push({ text, over: "own box" });
    if (/^(SELECT|INPUT)$/.test(e.tagName)) {
      // A closed select or a field draws its text inside, a select beside its arrow (about 16 px).
      const probe = document.createElement("span");
      const look = getComputedStyle(e);
      probe.style.cssText = "position:fixed;visibility:hidden;white-space:pre;font:" + look.font;
      probe.textContent = text; document.body.append(probe);
      const need = probe.getBoundingClientRect().width; probe.remove();
      const room = e.clientWidth - parseFloat(look.paddingLeft) - parseFloat(look.paddingRight) - (e.tagName === "SELECT" ? 16 : 0);
      if (need > room + 1) out.push({ text, over: "field " + Math.round(need - room) + " px" });
    }
    const r = document.createRange(); r.selectNodeContents(e); const t = r.getBoundingClientRect();
    for (let a = e; a && a !== root.parentElement; a = a.parentElement) {
      const b = a.getBoundingClientRect(); const look = getComputedStyle(a);
      if (look.overflowX !== "visible" && (t.right > b.right + 1 || t.left < b.left - 1)) { out.push({ text, over: a.className || a.tagName }); break; }
    }
    return out;
  });`;

describe("what a new user trips on", () => {
  let app;
  let client;
  const run = (source, ...args) => client.executeScript(source, args);

  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => run("return !!document.getElementById('devices') && !!document.getElementById('updates') && !!view"),
      { what: "the page" });
  });
  after(() => app?.stop());

  test("the Devices page keeps off the sidebar and the edge, dims what cannot be pressed, and takes the code as shown", async () => {
    assert.equal(await run("return innerWidth"), 1280);
    await run("document.getElementById('devices').click(); return true;");
    const got = await waitFor(() => run(`const root = document.querySelector("#admin > .devices");
      const add = root && [...root.querySelectorAll("button")].find((b) => b.textContent === "Add a device");
      const now = root && [...root.querySelectorAll("button")].find((b) => b.textContent === "Sync now");
      if (!add || !now) return null;
      const side = document.getElementById("devices").closest("aside, nav, #side, .sidebar") || document.getElementById("devices").parentElement;
      const texts = [...root.querySelectorAll("h2, h3, p")].map((e) => e.getBoundingClientRect().left);
      const look = getComputedStyle(now);
      const enabled = root.querySelector("button:not(:disabled)");
      return { sideRight: side.getBoundingClientRect().right, textLeft: Math.min(...texts), addRight: add.getBoundingClientRect().right,
        width: document.documentElement.clientWidth, disabled: now.disabled, opacity: Number(look.opacity),
        enabledOpacity: Number(getComputedStyle(enabled).opacity) };`), { what: "the Devices page" });
    assert.ok(got.textLeft - got.sideRight >= 24, `text ${got.textLeft - got.sideRight} px from the sidebar`);
    assert.ok(got.width - got.addRight >= 16, `"Add a device" ${got.width - got.addRight} px from the right edge`);
    assert.equal(got.disabled, true, "nothing serves in a test run, so Sync now cannot be pressed");
    assert.ok(got.opacity <= 0.6 && got.enabledOpacity === 1, `a disabled button at opacity ${got.opacity}`);

    await run(`[...document.querySelectorAll("#admin > .devices button")].find((b) => b.textContent === "Add a device").click(); return true;`);
    await waitFor(() => run(`const c = document.querySelector("#admin .sync-pair input[aria-label='Code']"); if (!c) return false; c.focus(); return true;`),
      { what: "the pairing panel" });
    await typeKeys(client, "119 827");
    assert.equal(await run(`return document.querySelector("#admin .sync-pair input[aria-label='Code']").value`), "119 827");
  });

  test("the Updates switch stands apart from its note", async () => {
    await run("document.getElementById('updates').click(); return true;");
    const got = await waitFor(() => run(`const sw = document.querySelector("#admin .upd-page .switch");
      const note = sw && sw.nextElementSibling; if (!note || note.tagName !== "SMALL") return null;
      const a = sw.getBoundingClientRect(); const b = note.getBoundingClientRect();
      return { label: sw.textContent, gap: b.top - a.bottom, beside: b.left < a.right && b.top < a.bottom };`), { what: "the Updates page" });
    assert.equal(got.label, "Automatic updates");
    assert.equal(got.beside, false, "the note runs on from the label");
    assert.ok(got.gap >= 2, `the note ${got.gap} px under the switch`);
  });

  test("an answer waiting for its first words shows one timer", async () => {
    const timers = await run(`const t0 = Date.now() - 1500;
      const out = [];
      for (const steps of [[], [{ kind: "think", t0, done: false }], [{ kind: "read", name: "a.txt", t0: t0 + 1200, done: false }]]) {
        const m = { role: "assistant", text: "", status: "Thinking", since: t0, steps };
        const pane = paneOf(view.chat);
        busy[pane.id] = { m, t0, tok: 0, extra: 0 };
        try {
          const el = bubble(pane, m);
          out.push(el.querySelectorAll(".stime").length + el.querySelectorAll(".clock").length);
        } finally {
          delete busy[pane.id];
        }
      }
      return out;`);
    // Only a step that began well after the answer did has a time of its own.
    assert.deepEqual(timers, [1, 1, 2]);
  });

  test("the Buzz model box shows its texts whole", async () => {
    // Models as a machine with every engine and a local server lists them, the local one chosen, and
    // the table of a speed test run before.
    await run(`const offered = [
        { id: "claude|claude-haiku-5-5", name: "Claude Haiku 5.5", confirmed: true, note: "The fastest Claude model" },
        { id: "codex|gpt-5.5-codex-mini", name: "ChatGPT GPT-5.5 Codex Mini", confirmed: false,
          note: "Not confirmed as the fastest or as taking pictures: run the speed test" },
        { id: "gemini|gemini-3.5-flash-lite", name: "Gemini 3.5 Flash-Lite Preview", confirmed: true, note: "Gemini's Flash tier" },
        { id: "local|llava-llama3:8b", name: "llava-llama3:8b (ollama)", confirmed: false,
          note: "A local model whose name says it can see pictures. Not confirmed" }];
      const rows = offered.map((o, i) => ({ id: o.id, name: o.name, right: 5 - i, firstMs: 1234 * (i + 1), totalMs: 23456 * (i + 1) }));
      S.buzzModels = async () => ({ offered, pick: offered[3].id, winner: "", uses: offered[3], starts: 0,
        last: { rows, best: offered[2].id, perfect: false } });
      return true;`);
    await run("document.getElementById('bee').click(); return true;");
    const box = await waitFor(() => run(`${CUT} const bm = document.querySelector("#menu .bm");
      if (!bm || !bm.querySelector(".bm-table")) return null; return cut(bm);`), { what: "the Buzz model box" });
    assert.deepEqual(box, []);
    // The approval card lists the models as switches, with their "not confirmed" hints.
    await run(`S.buzzTestPlan = async (ids) => ({ messages: ids.length * 5, models: ids.length, tasks: 5 });
      document.querySelector("#menu .bm-start").click(); return true;`);
    const card = await waitFor(() => run(`${CUT} const bm = document.querySelector("#menu .bm");
      if (!bm.querySelector(".bm-card .bm-switches")) return null; return cut(bm);`), { what: "the approval card" });
    assert.deepEqual(card, []);
  });

  test("the header's tags show their texts whole", async () => {
    // The tags as a chat shows them with its browser and its work open and another computer paired,
    // the computer tag naming the one that does the chat's work.
    for (const name of ["This computer", "Another computer", "Anna's MacBook Pro"]) {
      const head = await run(`${CUT} const right = document.getElementById("hright");
        for (const b of right.querySelectorAll("button")) b.hidden = false;
        right.querySelector(".workon-tag .wname").textContent = arguments[0];
        return cut(right);`, name);
      assert.deepEqual(head, [], name);
    }
  });
});
