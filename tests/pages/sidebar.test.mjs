// The main page's sidebar, drafts, composer lists, title bar and kept arrangement, in the real program.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { deliver, inPage, pageStarted, sleep, waitFor, withApp } from "./harness.mjs";

const ENTER = "\uE007";
const ESCAPE = "\uE00C";

// Typed as the user types: into whatever has the keyboard.
const typeKeys = (client, text) =>
  client.performActions([{ type: "key", id: "kb", actions: [...text].flatMap((c) =>
    [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]) }]).then(() => client.releaseActions());

const pageReady = (client) =>
  pageStarted(client, { chats: "some", view: false, also: "!!all()[0].pop", what: "the first chat on the screen" });

const focusBox = (client) => client.executeScript("all()[0].text.focus(); return null;", []);

async function reload(client) {
  await client.executeScript("window.__before = true; setTimeout(() => location.reload(), 0); return null;", []);
  await waitFor(() => client.executeScript("return !window.__before && document.readyState === 'complete'", []),
    { what: "the reloaded page" });
  await pageReady(client);
}

describe("drafts and the sidebar's stored state", () => {
  test("unsent text comes back after a reload; an emptied saved chat loses its draft", () =>
    withApp(async (client) => {
      await pageReady(client);
      await focusBox(client);
      await typeKeys(client, "half a thought");
      // A saved chat with text of its own, stored the way the page saves it.
      await inPage(client, `async () => {
        const chat = blank();
        chat.id = "saved-1";
        chat.title = "Kept";
        paneOf(chat).messages.push({ role: "user", text: "hi" });
        chats = [chat, ...chats];
        await saveNow();
        keepIn("sbw", 1000);
      }`);
      assert.equal(await client.executeScript("return localStorage.getItem('corvella-draft:slot0')", []), "half a thought");
      await reload(client);
      assert.equal(await client.executeScript("return all()[0].text.value", []), "half a thought");
      assert.equal(await client.executeScript("return sidebarState().w", []), 480);

      await inPage(client, `() => show(findChat("saved-1"))`);
      await focusBox(client);
      await typeKeys(client, "x");
      assert.equal(await client.executeScript("return localStorage.getItem('corvella-draft:saved-1')", []), "x");
      await typeKeys(client, "\uE003");
      assert.equal(await client.executeScript("return localStorage.getItem('corvella-draft:saved-1')", []), null);
    }));
});

describe("sidebar", () => {
  test("dragging the grip resizes; letting go near the edge hides it, and showing it again gives the old width", () =>
    withApp(async (client) => {
      await pageReady(client);
      const drag = (from, to) => client.performActions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: "viewport", x: from, y: 400 }, { type: "pointerDown", button: 0 },
          { type: "pointerMove", origin: "viewport", x: Math.round((from + to) / 2), y: 400, duration: 50 },
          { type: "pointerMove", origin: "viewport", x: to, y: 400, duration: 50 }, { type: "pointerUp", button: 0 }] }])
        .then(() => client.releaseActions());
      await drag(261, 320);
      const state = () => client.executeScript(`return [sidebarState(), localStorage.getItem("sbw"),
        document.body.classList.contains("sb-off"), document.getElementById("sidebtn").hidden]`, []);
      assert.deepEqual(await state(), [{ w: 320, off: false }, "320", false, true]);
      await drag(317, 120);
      assert.deepEqual(await state(), [{ w: 320, off: true }, "320", true, false]);
      await client.executeScript("document.getElementById('sidebtn').click(); return null;", []);
      assert.deepEqual(await state(), [{ w: 320, off: false }, "320", false, true]);
    }));

  test("the fullest plan row fills the ring and turns it to the warning colour above 85", () =>
    withApp(async (client) => {
      await pageReady(client);
      const ring = await inPage(client, `() => {
        const r = document.getElementById("ring");
        const before = r.title || r.dataset.tip;
        ringFeed("claude", { rows: [{ left: 40 }, { left: 10 }] });
        ringFeed("gemini", { rows: [{ left: 70 }] });
        const full = { title: r.title, bad: r.classList.contains("bad"),
          arc: [...r.querySelectorAll("circle")].pop().getAttribute("stroke-dasharray") };
        ringFeed("claude", { rows: [] });
        return { before, full, after: r.title || r.dataset.tip, bad: r.classList.contains("bad") };
      }`);
      assert.deepEqual(ring, {
        before: "Usage: nothing known yet",
        full: { title: "Claude: 90% used\nGemini: 30% used", bad: true, arc: "90 100" },
        after: "Gemini: 30% used",
        bad: false,
      });
    }));
});

describe("title bar", () => {
  test("titleOf shows a title, or the first user message's first six words without marks", () =>
    withApp(async (client) => {
      await pageReady(client);
      const got = await inPage(client, `() => [
        Topbar.titleOf(null),
        Topbar.titleOf({ title: "Mine", panes: [{ messages: [{ role: "user", text: "other" }] }] }),
        Topbar.titleOf({ title: "", panes: [{ messages: [{ role: "assistant", text: "not me" },
          { role: "user", text: "## Fix *the* _bold_ [link]   \`code\` > quote and more words" }] }] }),
        Topbar.titleOf({ title: "", panes: [{ messages: [] }] }),
      ]`);
      assert.deepEqual(got, ["", "Mine", "Fix the bold link code quote", ""]);
    }));

  test("the rename field: Enter keeps, Escape cancels, blank keeps the old title", () =>
    withApp(async (client) => {
      await pageReady(client);
      await inPage(client, `() => { view.chat.title = "Old name"; Topbar.sync(); }`);
      const button = await client.executeScript(`const b = document.querySelector("#hmid .ttl");
        return [b.hidden, b.textContent, b.title || b.dataset.tip, b.getAttribute("aria-label")];`, []);
      assert.deepEqual(button, [false, "Old name", "Old name\nClick to rename", "Chat title: Old name. Click to rename"]);

      const rename = async (keys) => {
        await client.executeScript("document.querySelector('#hmid .ttl').click(); return null;", []);
        const field = await client.executeScript(`const f = document.querySelector("#hmid input");
          return f && [f.value, document.activeElement === f, f.getAttribute("aria-label")];`, []);
        await typeKeys(client, keys);
        return field;
      };
      assert.deepEqual(await rename("Better" + ESCAPE), ["Old name", true, "New name"]);
      assert.equal(await client.executeScript("return view.chat.title", []), "Old name");
      await rename("   " + ENTER);
      assert.equal(await client.executeScript("return view.chat.title", []), "Old name");
      await rename("  New   name " + ENTER);
      const after = await client.executeScript(`return [view.chat.title, !!document.querySelector("#hmid input"),
        document.querySelector("#hmid .ttl").textContent]`, []);
      assert.deepEqual(after, ["New name", false, "New name"]);
    }));
});

describe("composer lists", () => {
  test("@ lists the folder's files best first through mention; choosing one writes it into the box", () => {
    const folder = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "proj-")));
    fs.mkdirSync(path.join(folder, "app"));
    for (const f of ["myapp.css", "app.js", "app/x.txt", "my notes.txt", "readme.md"])
      fs.writeFileSync(path.join(folder, f), "x");
    // The backend only walks a folder the user picked, i.e. one remembered in the settings. It is there
    // from the start: written behind the running program's back, a save of its own could take it out.
    return withApp(async (client) => {
      await pageReady(client);
      await inPage(client, "(f) => { view.chat.folder = f; }", folder);
      await focusBox(client);
      await typeKeys(client, "see@app");
      await sleep(300);
      assert.equal(await client.executeScript("return all()[0].pop.hidden", []), true, "@ inside a word opens nothing");

      await inPage(client, "() => { view.text.value = ''; }");
      await typeKeys(client, "look at @app");
      const rows = () => client.executeScript(`const p = all()[0].pop;
        return p.hidden || p.classList.contains("busy") ? null
          : [...p.querySelectorAll(".crow")].map((r) => r.textContent).join("|") || p.textContent;`, []);
      assert.equal(await waitFor(rows, { what: "the file list" }), "app.jsapp.js|myapp.cssmyapp.css|x.txtapp/x.txt");
      await typeKeys(client, "\uE015" + ENTER);
      assert.deepEqual(await client.executeScript("return [all()[0].text.value, all()[0].pop.hidden]", []),
        ["look at @myapp.css ", true]);

      await typeKeys(client, "@notes");
      await waitFor(async () => ((await rows()) || "").startsWith("my notes.txt"), { what: "the spaced name" });
      await typeKeys(client, "\uE004");
      assert.equal(await client.executeScript("return all()[0].text.value", []), 'look at @myapp.css @"my notes.txt" ');

      await typeKeys(client, "@zzz");
      assert.equal(await waitFor(rows, { what: "the empty answer" }), 'Files in ' + path.basename(folder) +
        '↑↓ to pick · Enter · EscNo file has "zzz" in its name');
      // A folder the user never picked is refused with the backend's sentence.
      await inPage(client, "(f) => { view.chat.folder = f + '/app'; view.text.value = ''; }", folder);
      await typeKeys(client, "@");
      assert.match(await waitFor(rows, { what: "the refusal" }), /Pick that folder again$/);
    }, { files: { "settings.json": JSON.stringify({ folders: [folder] }) } }).finally(() =>
      fs.rmSync(folder, { recursive: true, force: true }));
  });

  test("/ at the start lists commands, names starting with the word first; Escape closes", () =>
    withApp(async (client) => {
      await pageReady(client);
      await focusBox(client);
      await typeKeys(client, "/mo");
      const names = await client.executeScript(
        "return [...all()[0].pop.querySelectorAll('.crow .clabel')].map((r) => r.textContent)", []);
      assert.equal(names[0], "/model");
      assert.ok(!names.includes("/new"), names.join());
      await typeKeys(client, ESCAPE);
      assert.deepEqual(await client.executeScript("return [all()[0].pop.hidden, all()[0].text.value]", []), [true, "/mo"]);
      await inPage(client, "() => { view.text.value = 'a /mo'; }");
      await typeKeys(client, "d");
      assert.equal(await client.executeScript("return all()[0].pop.hidden", []), true);
    }));
});

describe("own windows and the kept arrangement", () => {
  test("isAway follows the away event by id and by the other app's key", () =>
    withApp(async (client) => {
      await pageReady(client);
      await deliver(client, "away", ["abc", "claude:7"], "main");
      const got = await inPage(client, `() => [isAway({ id: "abc" }), isAway({ id: "x", from: { app: "claude", id: "7" } }),
        isAway({ id: "q" }), isAway({ id: "x", from: { app: "codex", id: "7" } })]`);
      assert.deepEqual(got, [true, true, false, false]);
      await deliver(client, "away", [], "main");
      assert.equal(await inPage(client, `() => isAway({ id: "abc" })`), false);
    }));

  test("changes in a row make one keep_layout 500 ms after the last; an unchanged arrangement sends nothing", () =>
    withApp(async (client, app) => {
      await pageReady(client);
      await sleep(800);
      const calls = await inPage(client, `async () => {
        const sent = [];
        const real = window.corvella.keepLayout;
        window.corvella.keepLayout = (layout) => { sent.push({ at: performance.now(), layout }); return real(layout); };
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        let last = 0;
        for (let i = 0; i < 6; i++) {
          cols[0].w = 1 + i / 10;
          keepLayout();
          last = performance.now();
          await wait(150);
        }
        const early = sent.length;
        await wait(500);
        const once = sent.map((s) => ({ after: Math.round(s.at - last), layout: s.layout }));
        keepLayout();
        await wait(700);
        return { early, once, total: sent.length };
      }`);
      assert.equal(calls.early, 0);
      assert.equal(calls.once.length, 1);
      assert.ok(calls.once[0].after >= 490 && calls.once[0].after < 700, `kept ${calls.once[0].after} ms after`);
      assert.deepEqual(calls.once[0].layout, { cols: [{ w: 1.5, list: [{ h: 1, chat: null, from: null }] }], here: 0 });
      assert.equal(calls.total, 1);
      const settings = JSON.parse(fs.readFileSync(path.join(app.dirs.data, "settings.json"), "utf8"));
      assert.deepEqual(settings.layout, calls.once[0].layout);
    }));

  test("a kept arrangement comes back without deleted chats and without the same chat twice", () =>
    withApp(async (client) => {
      await pageReady(client);
      const got = await inPage(client, `() => {
        const a = blank(); a.id = "a"; paneOf(a).messages.push({ role: "user", text: "one" });
        const b = blank(); b.id = "b"; paneOf(b).messages.push({ role: "user", text: "two" });
        chats = [a, b];
        const back = restoreLayout({ cols: [
          { w: 2, list: [{ h: 1, chat: "gone" }, { h: 3, chat: "a" }] },
          { w: -1, list: [{ h: 1, chat: "a" }, { h: 1, chat: "b" }] },
        ], here: 1 });
        return { back, shape: cols.map((c) => [c.w, c.list.map((v) => [v.chat.id, v.h])]), here: view.chat.id,
          lone: restoreLayout({ cols: [{ w: 1, list: [{ h: 1, chat: null, from: null }] }] }) };
      }`);
      assert.deepEqual(got, { back: true, shape: [[2, [["a", 3]]], [1, [["b", 1]]]], here: "b", lone: false });
    }));
});
