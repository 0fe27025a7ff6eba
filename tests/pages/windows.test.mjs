// Windows: chats in their own windows, the close sequence and zoom, in the real program.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { end, inPage, mappedWindows, spawnApp, waitFor, withApp } from "./harness.mjs";

const invoke = (client, cmd, args) =>
  inPage(client, "(cmd, args) => window.__CORVELLA_INTERNALS__.invoke(cmd, args)", cmd, args);

// Still running: there, and not a zombie.
function runs(pid) {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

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

describe("own windows asked for as the main window ends", () => {
  // The page asks for own windows and for the main window's end in one go, so the windows' jobs meet
  // the event loop's last turns; with an own window already open the loop runs on for its close.
  for (const [name, alreadyOpen] of [["with only the main window", false], ["with an own window open", true]])
    test(`${name}: the program ends at once, and the next start shows a window`, () =>
      withApp(async (client, app) => {
        if (alreadyOpen)
          assert.equal(await invoke(client, "chat_window", { key: "c0", title: "Own", open: { chat: "c0" } }), "chat-1");
        const program = await waitFor(() => app.program(), { what: "the program's pid" });
        client.executeScript(`const I = window.__CORVELLA_INTERNALS__;
          for (let i = 1; i <= 6; i++) I.invoke("chat_window", { key: "k" + i, title: "Late", open: { chat: "k" + i } }).catch(() => {});
          I.invoke("window", { what: "end" }).catch(() => {});`, []).catch(() => {});
        await waitFor(() => !runs(program), { timeout: 6000, what: "the program's end" });
        // Its single-instance lock went with it: a new start is not handed to a program that hangs on.
        const next = spawnApp(app.dirs, app.display);
        try {
          await waitFor(async () => {
            if (next.exitCode !== null) throw new Error(`the next start ended (${next.exitCode}): ${next.output}`);
            return (await mappedWindows(app.display)).length > 0;
          }, { timeout: 30000, what: "the next start's window" });
        } finally {
          await end(next, "the next start");
        }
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

  test("the pill covers no button, at every step up to 200%", () =>
    withApp(async (client) => {
      const seen = [];
      for (let i = 0; i < 6; i++) {
        seen.push(await inPage(client, `async () => {
          window.dispatchEvent(new KeyboardEvent("keydown", { key: "=", ctrlKey: true, bubbles: true, cancelable: true }));
          // The new zoom reaches the window as a change of its size.
          await new Promise((r) => setTimeout(r, 400));
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const pill = document.getElementById("zoom-pill");
          const p = pill.getBoundingClientRect();
          const covered = [...document.querySelectorAll("button")].filter((b) => {
            const r = b.getBoundingClientRect();
            return r.width > 0 && r.left < p.right && p.left < r.right && r.top < p.bottom && p.top < r.bottom;
          }).map((b) => b.textContent.trim() || b.getAttribute("aria-label"));
          return [pill.textContent, pill.matches(":popover-open"), covered];
        }`));
      }
      assert.deepEqual(seen, ["110%", "125%", "150%", "175%", "200%", "200%"].map((z) => [z, true, []]));
    }));
});
