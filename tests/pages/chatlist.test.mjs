// The sidebar's chat list in the real window: the row menu, the own chats' items, the other apps'
// grouped lists and opening their chats. The other apps' answers come from page-side stand-ins.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { inPage, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const BACKSPACE = "\uE003";
const DOWN = "\uE015";

const typeKeys = (client, text) =>
  client.performActions([{ type: "key", id: "kb", actions: [...text].flatMap((c) =>
    [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]) }]).then(() => client.releaseActions());

// The driver's right button does not raise the page's contextmenu here; the event itself does, at the row.
const rightClick = (client, selector) => client.executeScript(`const row = document.querySelector(arguments[0]);
  const r = row.getBoundingClientRect();
  row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2,
    clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
  return null;`, [selector]);

const menu = (client) => client.executeScript(`const m = document.getElementById("menu");
  return m.hidden ? null : { width: Math.round(m.getBoundingClientRect().width),
    items: [...m.querySelectorAll("button .it")].map((b) => b.textContent),
    focused: document.activeElement && m.contains(document.activeElement) ? document.activeElement.querySelector(".it").textContent : null };`, []);

const rowTitles = (client) => client.executeScript(
  "return [...document.querySelectorAll('#chats .row .rtitle')].map((r) => r.textContent)", []);

// A group of 27 "Planning" chats, a small group, and one whose name is markup.
function bigShelf(now) {
  const chat = (id, title, at = now) => ({ id, title, folder: "", at, model: "", level: "", mac: "", offline: false });
  return { groups: [
    { id: "p", name: "Planning", closed: false, chats: Array.from({ length: 27 }, (_, i) => chat(`p${i}`, `Step ${i}`)) },
    { id: "m", name: "Misc", closed: false, chats: [chat("c1", "Plan for Monday"), chat("c2", "Lunch"),
      chat("x", "<img src=x onerror=window.__hit=1>")] },
    { id: "s", name: "Shut", closed: true, chats: [chat("s1", "Hidden one")] },
  ] };
}

describe("the chat list", () => {
  let app;
  let client;
  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => client.executeScript("return typeof rowOf === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await inPage(client, `() => {
      window.__dropped = [];
      window.__opened = [];
      window.corvella.drop = (pane) => { window.__dropped.push(pane); return Promise.resolve(null); };
      window.corvella.macs = () => Promise.resolve([]);
    }`);
  });
  after(() => app?.stop());

  test("the row menu by mouse and keys: pin, copy, rename, then delete with drop_pane, gone after a reload", async () => {
    const long = "L".repeat(100);
    const id = await inPage(client, `(long) => {
      const a = blank(); a.title = long; const b = blank(); b.title = "Second";
      chats = [b, a, ...chats]; show(b); drawChats(); return a.id; }`, long);
    const sel = `#chats .row[data-id="${id}"]`;
    await rightClick(client, sel);
    const m = await waitFor(() => menu(client), { what: "the row menu" });
    assert.equal(m.width, 220);
    assert.deepEqual(m.items, ["Open here", "Open beside", "Open below", "Open in new window", "Pin", "Rename", "Make a copy",
      "Fork", "Move to project", "Delete"]);
    assert.equal(m.focused, "Open here");
    // Each label starts at the item's left edge, on one line with its key letter at the right edge.
    const placed = await client.executeScript(`return [...document.querySelectorAll("#menu .item")].map((b) => {
      const r = b.getBoundingClientRect();
      const t = b.querySelector(".it").getBoundingClientRect();
      const k = b.querySelector("small")?.getBoundingClientRect();
      return [b.querySelector(".it").textContent, Math.round(t.left - r.left) <= 12,
        !k || (k.top < t.bottom && t.top < k.bottom && r.right - k.right <= 12)];
    })`, []);
    assert.deepEqual(placed, m.items.map((item) => [item, true, true]));
    await typeKeys(client, DOWN);
    assert.equal((await menu(client)).focused, "Open beside");

    await typeKeys(client, "p");
    assert.equal(await menu(client), null);
    assert.deepEqual((await rowTitles(client))[0], long);
    assert.equal(await client.executeScript(`return document.querySelector('${sel} .rtag').textContent`, []), "Pinned");

    await rightClick(client, sel);
    await waitFor(() => menu(client), { what: "the menu again" });
    await typeKeys(client, "c");
    const copy = await client.executeScript(`const c = chats[0]; return { title: c.title, id: c.id, pinned: c.pinned ?? null,
      shown: view.chat === c, pane: paneOf(c).id !== paneOf(findChat(arguments[0])).id }`, [id]);
    assert.equal(copy.title, "L".repeat(92) + " (copy)");
    assert.deepEqual([copy.pinned, copy.shown, copy.pane], [null, true, true]);

    for (const [typed, want] of [["   " + ENTER, long], ["  New   name " + ENTER, "New name"]]) {
      await rightClick(client, sel);
      await waitFor(() => menu(client), { what: "the menu for rename" });
      await typeKeys(client, "r");
      const field = await client.executeScript(`const f = document.querySelector('#chats input.rename');
        return f && [f.getAttribute("aria-label"), f.maxLength, document.activeElement === f]`, []);
      assert.deepEqual(field, ["New name", 100, true]);
      await typeKeys(client, typed);
      assert.equal(await client.executeScript("return findChat(arguments[0]).title", [id]), want);
    }

    // Refused while the chat is in its own window.
    const refused = await inPage(client, `async (id) => { away.add(id); await deleteChat(findChat(id)); away.delete(id);
      return [!!findChat(id), [...view.list.querySelectorAll(".note")].map((n) => n.textContent)]; }`, id);
    assert.deepEqual(refused, [true, ["This chat is open in its own window. Close that window first."]]);

    const pane = await client.executeScript("return paneOf(findChat(arguments[0])).id", [id]);
    await rightClick(client, sel);
    await waitFor(() => menu(client), { what: "the menu for delete" });
    await typeKeys(client, BACKSPACE);
    const asked = await waitFor(() => client.executeScript(`const d = document.querySelector("dialog.ask[open]");
      return d && [d.querySelector("b").textContent, d.querySelector("p").textContent]`, []), { what: "the question" });
    assert.deepEqual(asked, ["Delete this chat?", "New name"]);
    await client.executeScript('document.querySelector("dialog.ask .yes").click(); return null;', []);
    await waitFor(() => client.executeScript("return !findChat(arguments[0])", [id]), { what: "the chat gone" });
    assert.deepEqual(await client.executeScript("return window.__dropped", []), [pane]);

    await inPage(client, "() => saveNow()");
    await client.executeScript("window.__before = true; setTimeout(() => location.reload(), 0); return null;", []);
    await waitFor(() => client.executeScript("return !window.__before && typeof chats !== 'undefined' && all().length > 0 && !listComing && !unread.size", []),
      { what: "the reloaded page" });
    const after = await client.executeScript("return [chats.some((c) => c.id === arguments[0]), chats.some((c) => c.title === 'Second')]", [id]);
    assert.deepEqual(after, [false, true]);
  });

  test("another app's groups: 5, 25, 27 rows; folding is kept; search; titles as text; a failure above the old list", async () => {
    const now = Date.now();
    await inPage(client, `(shelf) => {
      window.corvella.macs = () => Promise.resolve([]);
      window.__shelf = shelf;
      window.corvella.shelf = (kind) => window.__fail ? Promise.reject(new Error(window.__fail)) : Promise.resolve(window.__shelf);
      localStorage.removeItem("shut");
      const mine = blank();
      mine.title = "Asked ChatGPT here";
      paneOf(mine).pick = { kind: "codex", model: "gpt-5", level: "high", fast: false };
      chats.unshift(mine);
    }`, bigShelf(now));
    await client.executeScript('document.querySelector(\'#apps [data-app="codex"]\').click(); return null;', []);
    const groupRows = (id) => client.executeScript(`return [...document.querySelectorAll("#chats .group")]
      .filter((g) => g.querySelector(".gname").textContent === arguments[0]).map((g) => g.querySelectorAll(".row").length)[0] ?? null`, [id]);
    await waitFor(async () => (await groupRows("Planning")) === 5, { what: "five rows" });
    assert.deepEqual(await client.executeScript(`const g = document.querySelector("#chats .group");
      return [g.querySelector(".gname").textContent, [...g.querySelectorAll(".rtitle")].map((t) => t.textContent)]`, []),
    ["Started in Corvella", ["Asked ChatGPT here"]]);
    for (const want of [25, 27]) {
      await client.executeScript(`[...document.querySelectorAll("#chats .group")].find((g) => g.querySelector(".gname").textContent === "Planning")
        .querySelector(".gmore").click(); return null;`, []);
      assert.equal(await groupRows("Planning"), want);
    }
    assert.equal(await client.executeScript(`return [...document.querySelectorAll("#chats .group")].find((g) =>
      g.querySelector(".gname").textContent === "Planning").querySelector(".gmore")`, []), null);
    assert.equal(await groupRows("Shut"), 0);
    await client.executeScript(`[...document.querySelectorAll("#chats .ghead")].find((h) => h.textContent.startsWith("Misc")).click(); return null;`, []);
    assert.equal(await groupRows("Misc"), 0);
    assert.deepEqual(await client.executeScript('return JSON.parse(localStorage.getItem("shut"))', []), { "codex|m": true });
    await client.executeScript(`[...document.querySelectorAll("#chats .ghead")].find((h) => h.textContent.startsWith("Misc")).click(); return null;`, []);
    assert.deepEqual(await client.executeScript(`return [document.querySelectorAll("#chats img").length, window.__hit ?? null,
      [...document.querySelectorAll("#chats .rtitle")].some((t) => t.textContent === "<img src=x onerror=window.__hit=1>")]`, []), [0, null, true]);

    const find = await client.findElement("css selector", "#find");
    await client.elementSendKeys(Object.values(find)[0], "plan");
    const found = await client.executeScript(`return [...document.querySelectorAll("#chats .group")].map((g) =>
      [g.querySelector(".gname").textContent, g.querySelector(".gcount").textContent, g.querySelectorAll(".row").length])`, []);
    assert.deepEqual(found, [["Planning", "27", 27], ["Misc", "1", 1]]);
    await client.elementSendKeys(Object.values(find)[0], "zzz");
    assert.deepEqual(await client.executeScript(`return [document.querySelectorAll("#chats .group").length,
      document.querySelector("#chats > p.none").textContent]`, []), [0, "No chat has that name."]);
    await client.elementClear(Object.values(find)[0]);
    await client.executeScript('document.getElementById("find").dispatchEvent(new Event("input")); return null;', []);

    await inPage(client, `async () => { window.__fail = "The ChatGPT list could not be read."; await refresh("codex"); }`);
    const shown = await client.executeScript(`const p = document.querySelector("#chats > .problem");
      return [p && p.textContent, p === document.querySelector("#chats").firstElementChild, document.querySelectorAll("#chats .row").length > 0]`, []);
    assert.deepEqual(shown, ["The ChatGPT list could not be read.", true, true]);
    await inPage(client, "() => { window.__fail = null; }");
  });

  test("an app that keeps no chats here is no failure; the apps' records of Corvella's own runs are not listed", async () => {
    const now = Date.now();
    await inPage(client, `(now) => {
      const chat = (id, title, folder) => ({ id, title, folder, at: now, model: "", level: "", mac: "", offline: false });
      window.corvella.shelf = (kind) => kind === "claude"
        ? Promise.reject(new Error("Error invoking remote method 'shelf': Error: The Claude desktop app has no chats on this computer"))
        : Promise.resolve({ groups: [
          { id: "chats", name: "Chats", closed: false, chats: [chat("t1", "Asked in Corvella", "/run/user/0/corvella-chat"),
            chat("t2", "A team task", "/home/u/app-corvella/team-ab12-login"), chat("t3", "Mine", "/home/u/app"),
            chat("t4", "In my own copy", "/home/u/app-corvella/fix-it")] },
          { id: "inner", name: "corvella-chat", closed: false, chats: [chat("t5", "Also Corvella's", "/home/u/.corvella/corvella-chat/")] },
        ] });
      delete fetchedAt.claude;
    }`, now);
    // Without chats of its own in the list the tab says so in its plain dim line; with some, it shows them.
    const claudeTab = () => client.executeScript(`document.querySelector('#apps [data-app="claude"]').click();
      return null;`, []).then(() => waitFor(() => client.executeScript(`if (!fetchedAt.claude || fetching.has("claude")) return null;
      const p = document.querySelector("#chats > p.none");
      return { none: p ? [p.textContent, getComputedStyle(p).color === getComputedStyle(document.querySelector("#chats .site")).color] : null,
        problems: [...document.querySelectorAll("#chats .problem")].map((x) => x.textContent),
        own: document.querySelectorAll("#chats .row").length > 0 }`, []), { what: "the Claude tab" }));
    assert.deepEqual(await claudeTab(), { none: null, problems: [], own: true });
    await inPage(client, `() => { window.__kept = chats; chats = chats.filter((c) => homeOf(c) !== "claude");
      delete fetchedAt.claude; return true; }`);
    try {
      assert.deepEqual(await claudeTab(), { none: ["Claude has no chats on this computer yet.", true], problems: [], own: false });
    } finally {
      await inPage(client, "() => { chats = window.__kept; drawChats(); return true; }");
    }
    await client.executeScript('document.querySelector(\'#apps [data-app="codex"]\').click(); return null;', []);
    const groups = await waitFor(() => client.executeScript(`const g = [...document.querySelectorAll("#chats .group")]
      .filter((x) => x.querySelector(".gname").textContent !== "Started in Corvella");
      return g.length && g.map((x) => [x.querySelector(".gname").textContent, [...x.querySelectorAll(".rtitle")].map((t) => t.textContent)])`, []),
    { what: "the ChatGPT tab" });
    assert.deepEqual(groups, [["Chats", ["Mine", "In my own copy"]]]);
  });

  test("opening another app's chat: 40 messages, then 160; a failure brings the view back; ownOf's minute", async () => {
    const now = Date.now();
    await inPage(client, `(now) => {
      window.__wants = [];
      window.corvella.openChat = (kind, id, want) => {
        window.__wants.push([kind, id, want]);
        if (id === "bad") return Promise.reject(new Error("That chat could not be read."));
        const messages = Array.from({ length: Math.min(want, 200) }, (_, i) =>
          ({ role: i % 2 ? "assistant" : "user", text: "<b>m" + i + "</b>", model: "" }));
        return Promise.resolve({ messages, model: "", level: "", more: want < 200 });
      };
      const chat = (id, title, at) => ({ id, title, folder: "", at, model: "", level: "", mac: "", offline: false });
      window.__shelf = { groups: [{ id: "g", name: "Chats", closed: false,
        chats: [chat("long", "Long chat", now), chat("bad", "Broken", now), chat("went", "Went on", now + 30000),
          { ...chat("mac:studio:1", "On the Mac", now), mac: "Studio", offline: true }] }] };
      window.corvella.shelf = () => Promise.resolve(window.__shelf);
      side = "codex";
      return refresh("codex");
    }`, now);
    const click = (key) => client.executeScript(`document.querySelector('#chats .row[data-key="codex:${key}"]').click(); return null;`, []);

    await click("long");
    await waitFor(() => client.executeScript("return !view.chat.loading && paneOf(view.chat).messages.length === 40", []),
      { what: "40 messages" });
    assert.equal(await client.executeScript("return view.log.querySelectorAll('b').length", []), 0);
    assert.equal(await client.executeScript("return view.bar.querySelector('.from .badge').textContent", []), "ChatGPT chat");
    await client.executeScript("view.bar.querySelector('.earlier').click(); return null;", []);
    await waitFor(() => client.executeScript("return !view.chat.loading && paneOf(view.chat).messages.length === 160", []),
      { what: "160 messages" });
    assert.deepEqual(await client.executeScript("return window.__wants", []), [["codex", "long", 40], ["codex", "long", 160]]);

    const before = await client.executeScript("return view.chat.id", []);
    await click("bad");
    await waitFor(() => client.executeScript("return view.chat.id === arguments[0] && view.list.querySelector('.note')", [before]),
      { what: "the view back with the note" });
    assert.equal(await client.executeScript("return view.list.querySelector('.note').textContent", []), "That chat could not be read.");

    // A Corvella copy of "went", made 30 s before the app's list time: the row still opens the copy.
    const own = await inPage(client, `(now) => { const c = blank(); c.title = "My copy";
      c.from = { app: "codex", id: "went", folder: "", at: now, live: false }; chats.unshift(c); save(); return c.id; }`, now);
    await client.executeScript("window.__wants = []; return null;", []);
    await click("went");
    await waitFor(() => client.executeScript("return view.chat.id === arguments[0]", [own]), { what: "the Corvella copy" });
    // The app's chat went on 61 s past the copy: the row opens the newest messages; the copy stays listed.
    await inPage(client, `(now) => { window.__shelf.groups[0].chats[2].at = now + 61000; return refresh("codex"); }`, now);
    await click("went");
    await waitFor(() => client.executeScript("return view.chat.id !== arguments[0] && !view.chat.loading", [own]), { what: "the app's chat" });
    assert.deepEqual(await client.executeScript("return [window.__wants, !!findChat(arguments[0])]", [own]),
      [[["codex", "went", 40]], true]);
    const bar = await inPage(client, `(id) => { show(findChat(id)); return [...view.bar.querySelectorAll(".from > *")].map((e) => e.textContent); }`, own);
    assert.deepEqual(bar, ["Copy of your ChatGPT chat", "Open the newest ChatGPT version"]);

    // A chat on a Mac that is off is not opened.
    await client.executeScript("window.__wants = []; return null;", []);
    await client.executeScript(`document.querySelector('#chats .row[data-key="codex:mac:studio:1"]').click(); return null;`, []);
    await waitFor(() => client.executeScript("return [...view.list.querySelectorAll('.note')].some((n) => n.textContent === 'Studio is off: opens when it is on')", []),
      { what: "the Mac's note" });
    assert.deepEqual(await client.executeScript("return [window.__wants, view.chat.id]", []), [[], own]);
  });
});
