// The approvals picker in the message box's bottom row: its menu, the Full access question, and what the
// chat keeps and sends.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { deliver, inPage, sleep, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";

const element = async (client, css) => Object.values(await client.findElement("css selector", css))[0];
const click = async (client, css) => client.elementClick(await element(client, css));

// `ask` is faked as the gateway does it: it settles with the end record of the pane's "reply" events.
const fakeAsk = (client) =>
  inPage(client, `() => {
    window.__asks = [];
    window.corvella.ask = (pane, pick, messages, useKey, folder, approve) => {
      window.__asks.push({ pane, approve });
      return new Promise((resolve) => window.__CORVELLA_INTERNALS__.listen("reply", ({ payload }) => {
        if (payload && payload.pane === pane && "end" in payload) resolve(payload.end);
      }));
    };
    return true;
  }`);

const picker = ".pane.here button.mode[data-id='approve']";

// What the page shows and keeps for the chat in the main view.
const state = (client) =>
  client.executeScript(`const b = document.querySelector(${JSON.stringify(picker)});
    const m = document.getElementById("menu");
    return {
      shown: b && b.querySelector(".mtext").textContent,
      has: "approve" in view.chat, approve: view.chat.approve ?? null,
      menu: !m.hidden && m.classList.contains("approvals"),
      dialog: !!document.querySelector("dialog.ask[open]"),
    };`, []);

const menu = (client) =>
  client.executeScript(`const m = document.getElementById("menu");
    return {
      head: m.querySelector(".ahead").textContent,
      modes: [...m.querySelectorAll("button")].map((b) => ({ id: b.dataset.mode,
        name: b.querySelector(".clabel").textContent, line: b.querySelector(".cabout").textContent,
        on: b.getAttribute("aria-current") === "true" })),
    };`, []);

async function openPicker(client) {
  await click(client, picker);
  await waitFor(async () => (await state(client)).menu, { what: "the approvals menu" });
}

async function chooseMode(client, id) {
  await openPicker(client);
  await click(client, `#menu.approvals button[data-mode='${id}']`);
}

describe("the approvals picker", () => {
  let app;
  let client;
  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => client.executeScript(
      `return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size && !!document.querySelector(${JSON.stringify(picker)})`, []),
      { what: "the first chat with its picker" });
  });
  after(() => app?.stop());

  test("a chat shows its mode by name; no mode or an unknown one counts as Ask me", async () => {
    const cases = [
      [undefined, "Ask me", "Ask", "ask"],
      ["ask", "Ask me", "Ask", "ask"],
      ["yolo", "Ask me", "Ask", "ask"],
      ["auto", "Approve for me", "Auto", "auto"],
      ["full", "Full access", "Full", "full"],
    ];
    for (const [approve, name, short, marked] of cases) {
      const got = await inPage(client, `(approve) => {
        fresh(view);
        if (approve !== null) view.chat.approve = approve;
        Composer.draw(view);
        const b = document.querySelector(${JSON.stringify(picker)});
        return [b.querySelector(".mtext").textContent, b.querySelector(".mshort").textContent, b.title];
      }`, approve ?? null);
      assert.deepEqual(got, [name, short, name], String(approve));
      await openPicker(client);
      const { modes } = await menu(client);
      assert.deepEqual(modes.filter((m) => m.on).map((m) => m.id), [marked], String(approve));
      await inPage(client, "() => { closeMenu(); return true; }");
    }
  });

  test("the menu: its heading and one button per mode with its name and line", async () => {
    await inPage(client, "() => { fresh(view); return true; }");
    await openPicker(client);
    const got = await menu(client);
    assert.equal(got.head, "Who says yes to changes and commands in this chat.");
    assert.deepEqual(got.modes.map((m) => [m.id, m.name, m.line]), [
      ["ask", "Ask me", "You see a card for every change and command."],
      ["auto", "Approve for me", "A small fast model checks each card against your last message and the folder's CLAUDE.md, " +
        "and says why. Deleting, keys, passwords, payments and commands not on your list still ask you."],
      ["full", "Full access", "Changes and commands run without cards. Deleting, keys, passwords, payments and commands " +
        "not on your list still ask you."],
    ]);
    // A second press on the picker closes its menu again.
    await click(client, picker);
    assert.equal((await state(client)).menu, false);
  });

  test("the box's / list offers approvals and opens the same menu", async () => {
    await inPage(client, "() => { fresh(view); return true; }");
    await client.elementSendKeys(await element(client, ".pane.here textarea"), "/appr");
    const rows = await waitFor(() => client.executeScript(
      "return [...document.querySelectorAll('.pane.here .cpop .crow')].map((r) => r.querySelector('.clabel').textContent)", []),
      { what: "the / list" });
    assert.equal(rows[0], "/approvals");
    await client.elementSendKeys(await element(client, ".pane.here textarea"), ENTER);
    await waitFor(async () => (await state(client)).menu, { what: "the approvals menu" });
    assert.equal(await client.executeScript("return view.text.value", []), "");
  });

  test("Approve for me is kept, saved with a listed chat and sent with the next question", async () => {
    await inPage(client, `() => {
      fresh(view);
      chats = [view.chat, ...chats.filter((c) => c !== view.chat)];
      window.__saves = [];
      const real = window.__realSave || (window.__realSave = window.corvella.save);
      window.corvella.save = (list, extra) => {
        window.__saves.push(list.find((c) => c.id === view.chat.id)?.approve ?? null);
        return real(list, extra);
      };
      return true;
    }`);
    await chooseMode(client, "auto");
    const s = await state(client);
    assert.deepEqual([s.approve, s.shown, s.menu, s.dialog], ["auto", "Approve for me", false, false]);
    await waitFor(() => client.executeScript("return window.__saves.includes('auto')", []), { what: "the save" });

    await fakeAsk(client);
    await client.elementSendKeys(await element(client, ".pane.here textarea"), "Tidy the folder" + ENTER);
    const sent = await waitFor(() => client.executeScript("return window.__asks[0]", []), { what: "the question" });
    assert.equal(sent.approve, "auto");
    await deliver(client, "reply", { pane: sent.pane, end: {} });
    await waitFor(() => client.executeScript("return !anyBusy(view)", []), { what: "the end" });
  });

  test("Full access asks first; Cancel keeps the mode, Turn it on stores full", async () => {
    await inPage(client, "() => { fresh(view); view.chat.approve = 'auto'; Composer.draw(view); return true; }");
    await chooseMode(client, "full");
    const asked = await waitFor(() => client.executeScript(`const d = document.querySelector("dialog.ask[open]");
      return d && [d.querySelector("b").textContent, d.querySelector("p").textContent,
        [...d.querySelectorAll("button")].map((b) => b.textContent)];`, []), { what: "the question" });
    assert.deepEqual(asked, ["Turn on Full access for this chat?",
      "Changes and commands in this chat's folder run without asking you. Deleting, keys, passwords, payments and commands not on your list still ask.",
      ["Turn it on", "Cancel"]]);
    await click(client, "dialog.ask button.solid");
    let s = await waitFor(async () => { const x = await state(client); return !x.dialog && x; }, { what: "the dialog to close" });
    assert.deepEqual([s.approve, s.shown], ["auto", "Approve for me"]);

    await chooseMode(client, "full");
    await waitFor(async () => (await state(client)).dialog, { what: "the question again" });
    await click(client, "dialog.ask button.yes");
    s = await waitFor(async () => { const x = await state(client); return x.approve === "full" && x; }, { what: "full" });
    assert.deepEqual([s.shown, s.dialog], ["Full access", false]);
  });

  test("leaving or keeping Full access asks nothing; Ask me removes the chat's mode", async () => {
    await inPage(client, "() => { fresh(view); view.chat.approve = 'full'; Composer.draw(view); return true; }");
    const steps = [
      ["full", { has: true, approve: "full", shown: "Full access" }],
      ["auto", { has: true, approve: "auto", shown: "Approve for me" }],
      ["ask", { has: false, approve: null, shown: "Ask me" }],
    ];
    for (const [mode, want] of steps) {
      await chooseMode(client, mode);
      await sleep(150);
      const s = await state(client);
      assert.deepEqual({ has: s.has, approve: s.approve, shown: s.shown }, want, mode);
      assert.equal(s.dialog, false, mode);
    }
  });

  test("while an answer runs, the heading says a change counts from the next message", async () => {
    await inPage(client, "() => { fresh(view); return true; }");
    await fakeAsk(client);
    await client.elementSendKeys(await element(client, ".pane.here textarea"), "Keep going" + ENTER);
    const sent = await waitFor(() => client.executeScript("return window.__asks[0]", []), { what: "the question" });
    assert.equal(sent.approve, "ask");
    await openPicker(client);
    assert.equal((await menu(client)).head,
      "Who says yes to changes and commands in this chat. A change counts from your next message.");
    // The choice is taken at once; the running answer keeps the mode it was sent with.
    await click(client, "#menu.approvals button[data-mode='auto']");
    assert.equal((await state(client)).approve, "auto");
    await deliver(client, "reply", { pane: sent.pane, end: {} });
    await waitFor(() => client.executeScript("return !anyBusy(view)", []), { what: "the end" });
    await openPicker(client);
    assert.equal((await menu(client)).head, "Who says yes to changes and commands in this chat.");
  });

  test("where the pane is narrow the picker shows the short name", async () => {
    const shown = await inPage(client, `async () => {
      fresh(view);
      view.chat.approve = "auto";
      Composer.draw(view);
      const b = document.querySelector(${JSON.stringify(picker)});
      const look = () => [getComputedStyle(b.querySelector(".mtext")).display !== "none",
        getComputedStyle(b.querySelector(".mshort")).display !== "none"];
      const wide = look();
      view.el.style.maxWidth = "420px";
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const narrow = look();
      view.el.style.maxWidth = "";
      return { wide, narrow, width: view.el.getBoundingClientRect().width };
    }`);
    assert.deepEqual(shown.wide, [true, false]);
    assert.deepEqual(shown.narrow, [false, true]);
  });
});
