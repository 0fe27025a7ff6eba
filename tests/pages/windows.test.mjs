// Windows: chats in their own windows, the close sequence and zoom, in the real program.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { inPage, mappedWindows, startApp, waitFor, withApp } from "./harness.mjs";

const invoke = (client, cmd, args) =>
  inPage(client, "(cmd, args) => window.__CORVELLA_INTERNALS__.invoke(cmd, args)", cmd, args);

describe("own windows", () => {
  test("a chat opens in a window of its own once, and the main window hears what is away", () =>
    withApp(async (client, app) => {
      await inPage(client, `() => { window.__away = []; return window.__CORVELLA_INTERNALS__.listen("away",
        (e) => window.__away.push(e.payload), { target: "main" }).then(() => null); }`);
      const open = { chat: "c1", text: "" };
      assert.equal(await invoke(client, "chat_window", { key: "c1", title: "Plans for the week", open }), "chat-1");
      assert.equal(await invoke(client, "chat_window", { key: "c1", title: "other", open }), "chat-1");
      assert.equal(await invoke(client, "chat_window", { key: "b", title: "   ", open }), "chat-2");
      assert.deepEqual((await invoke(client, "away", {})).sort(), ["b", "c1"]);
      await waitFor(async () => {
        const heard = await client.executeScript("return window.__away", []);
        return heard.some((keys) => JSON.stringify(keys) === '["b","c1"]');
      }, { what: "the away event" });
      await waitFor(async () => (await mappedWindows(app.display, "Plans for the week - Corvella")).length === 1,
        { what: "the own window on the screen" });
      await waitFor(async () => (await mappedWindows(app.display, "Corvella")).length === 2,
        { what: "the main window and the untitled own window" });

      await assert.rejects(invoke(client, "chat_window", { key: "k".repeat(301), title: "", open }), /No chat to open/);
      await assert.rejects(invoke(client, "chat_window", { key: "", title: "", open }), /No chat to open/);
    }));

  test("an own window shows its one chat with the unsent text, and saves it back", () =>
    withApp(async (client, app) => {
      const chat = { id: "c1", title: "Plans", panes: [{ id: "p1", pick: { kind: "auto", model: "auto" },
        messages: [{ id: "m1", role: "user", text: "What is left to do?" }] }] };
      assert.equal(await invoke(client, "save", { chats: [chat], last: null, trio: null }), null);
      assert.equal(await invoke(client, "chat_window",
        { key: "c1", title: "Plans", open: { chat: "c1", text: "draft words" } }), "chat-1");
      const main = await client.getWindowHandle();
      // In a test run the driver's next window is the oldest own window.
      const { handle } = await client.createWindow("window");
      await client.switchToWindow(handle);
      const seen = await waitFor(async () => {
        const s = await client.executeScript(`return document.body && document.body.classList.contains("alone") &&
          { box: document.querySelector("textarea.text") && document.querySelector("textarea.text").value,
            views: document.querySelectorAll("textarea.text").length,
            text: document.body.textContent.includes("What is left to do?") }`, []);
        return s && s.text && s;
      }, { what: "the own window's chat" });
      assert.deepEqual(seen, { box: "draft words", views: 1, text: true });
      // The own window may save the chat it holds; the main window hears of it.
      await client.switchToWindow(main);
      await inPage(client, `() => { window.__saved = []; return window.__CORVELLA_INTERNALS__.listen("chat-saved",
        (e) => window.__saved.push(e.payload.id), { target: "main" }).then(() => null); }`);
      await client.switchToWindow(handle);
      const changed = { ...chat, title: "Plans, renamed" };
      assert.equal(await invoke(client, "save_one", { chat: changed }), null);
      await client.switchToWindow(main);
      await waitFor(async () => (await client.executeScript("return window.__saved", [])).includes("c1"),
        { what: "chat-saved in the main window" });
      const stored = JSON.parse(fs.readFileSync(path.join(app.dirs.data, "chats.json"), "utf8"));
      assert.equal(stored.find((c) => c.id === "c1").title, "Plans, renamed");
    }));

  test("the main window keeps its arrangement; other shapes are refused", () =>
    withApp(async (client, app) => {
      const layout = { cols: [{ w: 1, list: [{ h: 1, chat: null, from: null }] }], here: 0 };
      assert.equal(await invoke(client, "keep_layout", { layout }), null);
      const settings = JSON.parse(fs.readFileSync(path.join(app.dirs.data, "settings.json"), "utf8"));
      assert.deepEqual(settings.layout, layout);
      await assert.rejects(invoke(client, "keep_layout", { layout: [1] }), /That arrangement cannot be kept/);
      await assert.rejects(invoke(client, "keep_layout", { layout: { x: "y".repeat(20000) } }),
        /That arrangement cannot be kept/);
    }));

  test("the main window's end closes every window and the program ends", () =>
    withApp(async (client, app) => {
      assert.equal(await invoke(client, "chat_window", { key: "c1", title: "Own", open: { chat: "c1" } }), "chat-1");
      await waitFor(async () => (await mappedWindows(app.display, "Own - Corvella")).length === 1, { what: "chat-1" });
      // The title bar's close: held, "closing" to the page, which saves and ends its window.
      client.executeScript("window.corvella && document.querySelector('.winbar .close').click()", []).catch(() => {});
      await waitFor(async () => (await mappedWindows(app.display, "Corvella")).length === 0 &&
        (await mappedWindows(app.display, "Own - Corvella")).length === 0, { timeout: 5000, what: "all windows gone" });
    }));
});

describe("zoom", () => {
  test("Ctrl and = zooms one step, remembered, with the pill; the command holds the range", () =>
    withApp(async (client) => {
      const shown = await inPage(client, `() => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "=", ctrlKey: true, bubbles: true, cancelable: true }));
        return { stored: localStorage.getItem("zoom"), pill: document.getElementById("zoom-pill").textContent };
      }`);
      assert.deepEqual(shown, { stored: "110", pill: "110%" });
      const untouched = await inPage(client, `() => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "=", ctrlKey: true, altKey: true }));
        return localStorage.getItem("zoom");
      }`);
      assert.equal(untouched, "110");
      assert.equal(await invoke(client, "zoom", { to: 5 }), null);
      await assert.rejects(invoke(client, "zoom_test", {}), /Only in a test run/);
    }));
});
