// The shell, the page gateway and the start-up paths, in the real program.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import {
  deliver, end, exitWithin, inPage, kill, makeDirs, mappedWindows, removeDirs, sleep, spawnApp, startApp, startDisplay, waitFor, withApp } from "./harness.mjs";

const pressKey = (client, key) =>
  client.performActions([{ type: "key", id: "keys", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }]);
const ESCAPE = "\uE00C";
const ENTER = "\uE007";

describe("main page", () => {
  test("loads from our own origin and shows the user's name", () =>
    withApp(async (client) => {
      const url = new URL(await client.getUrl());
      assert.equal(url.protocol, "corvella:");
      assert.equal(url.host, "localhost");
      assert.equal(await client.getTitle(), "Corvella");
      // The account button in the sidebar shows the profile's name.
      await waitFor(async () => {
        const text = await client.executeScript("return document.getElementById('me').textContent", []);
        return text.includes("Tess Tester");
      }, { what: "the name on the account button" });
    }));

  test("the page security policy refuses inline scripts and eval", () =>
    withApp(async (client) => {
      const ran = await client.executeScript(
        `const s = document.createElement("script");
         s.textContent = "window.__x = 1";
         document.body.append(s);
         return typeof window.__x;`, []);
      assert.equal(ran, "undefined");
      const evaluated = await client.executeScript(
        `const out = [];
         try { eval("1"); out.push("eval ran"); } catch (e) { out.push(e.name); }
         try { new Function("return 1")(); out.push("Function ran"); } catch (e) { out.push(e.name); }
         return out;`, []);
      assert.deepEqual(evaluated, ["EvalError", "EvalError"]);
    }));

  test("the title bar has its three labelled buttons, out of the Tab order", () =>
    withApp(async (client) => {
      const buttons = await client.executeScript(
        `const bars = document.querySelectorAll("div.winbar");
         if (bars.length !== 1 || bars[0].parentElement !== document.body) return null;
         return [...bars[0].querySelectorAll("button")].map((b) =>
           [b.className, b.getAttribute("aria-label"), b.title || b.dataset.tip, b.tabIndex, !!b.querySelector("svg")].join("|"));`, []);
      assert.deepEqual(buttons, [
        "min|Minimize|Minimize|-1|true",
        "max|Maximize|Maximize|-1|true",
        "close|Close|Close|-1|true",
      ]);
      const drag = await client.executeScript("return document.getElementById('top').getAttribute('data-corvella-drag')", []);
      assert.equal(drag, "");
    }));
});

describe("page gateway", () => {
  test("profile answers the name and quiet, in that order", () =>
    withApp(async (client) => {
      const text = await inPage(client, "async () => JSON.stringify(await window.corvella.profile())");
      assert.equal(text, JSON.stringify({ name: "Tess Tester", quiet: false }));
    }));

  test("a long answer reaches the page whole: every character, every key in its order, once per call", () => {
    // Well past the size from which answers are fetched instead of handed over as a string.
    const chats = Array.from({ length: 40 }, (_, c) => ({
      zeta: c, id: `c${c}`, title: `Chat ${c} ünïcode 日本 🙂`,
      panes: [{ id: `p${c}`, pick: { kind: "auto" },
        messages: Array.from({ length: 20 }, (_, m) => ({ id: `m${c}-${m}`, role: m % 2 ? "assistant" : "user",
          text: `line "${m}"\n\t\u0001 ${"é€𝄞 ".repeat(120)}`, alpha: m })) }],
    }));
    const text = JSON.stringify(chats);
    assert.ok(Buffer.byteLength(text) > 512 * 1024);
    return withApp(async (client, app) => {
      const lists = await inPage(client, `async () => {
        const a = await window.corvella.load();
        const b = await window.corvella.load();
        return [JSON.stringify(a.chats), JSON.stringify(b.chats), Object.keys(a).join()];
      }`);
      assert.equal(lists[0], text);
      assert.equal(lists[1], text);
      assert.equal(lists[2], "chats,settings,models,claudeKey,folders,shelf");
      // The one-time copy is written behind the answer, and holds the file as it was.
      const copy = path.join(app.dirs.data, "chats before sync.json");
      await waitFor(() => fs.existsSync(copy), { what: "the copy before sync" });
      assert.equal(fs.readFileSync(copy, "utf8"), text);
    }, { files: { "chats.json": text } });
  });

  test("a long command reaches the backend whole, in its place among the commands around it", () => {
    // Well past the size from which a command is handed in as bytes instead of a string, and a list long
    // enough to be written over several tasks.
    const chats = Array.from({ length: 200 }, (_, c) => ({
      id: `c${c}`, title: `Chat ${c} ünïcode 日本 🙂`,
      panes: [{ id: `p${c}`, pick: { kind: "auto" },
        messages: Array.from({ length: 20 }, (_, m) => ({ id: `m${c}-${m}`, role: m % 2 ? "assistant" : "user",
          text: `line "${m}"\n\t\u0001 ${"é€𝄞 ".repeat(120)}` })) }],
    }));
    assert.ok(JSON.stringify(chats).length > 256 * 1024);
    return withApp(async (client, app) => {
      const from = app.driver.output.length;
      const back = await inPage(client, `async (chats) => {
        const I = window.__CORVELLA_INTERNALS__;
        const before = I.invoke("nosuch_before", {}).catch(() => {});
        const saved = window.corvella.save(chats, { last: chats[0].id, trio: null });
        const after = I.invoke("nosuch_after", {}).catch(() => {});
        await Promise.all([before, saved, after]);
        return JSON.stringify((await window.corvella.load()).chats);
      }`, chats);
      assert.equal(back, JSON.stringify(chats));
      const order = app.driver.output.slice(from).match(/command (nosuch_before|save|nosuch_after)\b/g);
      assert.deepEqual(order, ["command nosuch_before", "command save", "command nosuch_after"]);
      // A further piece goes only to a command that is being handed in.
      const stray = await inPage(client, `() => fetch("ipc://localhost/command/no-such-command", { method: "POST", body: "]}" })
        .then((r) => r.status, () => "refused")`);
      assert.equal(stray, "refused");
    });
  });

  test("failures reject with the backend's sentence unchanged", () =>
    withApp(async (client) => {
      await assert.rejects(inPage(client, "() => window.corvella.workLook('pc-gone')"), (e) => {
        assert.deepEqual(e.fromPage, {
          rejected: "That computer is not paired any more. Pick where this chat works under the message box.",
        });
        return true;
      });
      // The shell's own invoke rejects with the plain text; the gateway is what makes it an Error.
      await assert.rejects(inPage(client, "() => window.__CORVELLA_INTERNALS__.invoke('nosuch', {})"), (e) => {
        assert.deepEqual(e.fromPage, { rejectedRaw: "Command nosuch not found" });
        return true;
      });
    }));

  test("voice events reach this window when sent to it or to all, never another's", () =>
    withApp(async (client) => {
      await inPage(client, "() => { window.__heard = []; return window.corvella.onVoice((p) => window.__heard.push(p)).then(() => true); }");
      await deliver(client, "voice", { n: 1 }, null);
      await deliver(client, "voice", { n: 2 }, "main");
      await deliver(client, "voice", { n: 3 }, "chat-9");
      // Delivery is synchronous, so anything not heard by now never will be.
      const heard = await client.executeScript("return JSON.stringify(window.__heard)", []);
      assert.equal(heard, JSON.stringify([{ n: 1 }, { n: 2 }]));
    }));

  test("confirm says yes only when its yes-button is pressed", () =>
    withApp(async (client) => {
      const open = () =>
        inPage(client, `() => {
          window.__answer = undefined;
          window.corvella.confirm("Delete chat?", "<i>gone</i>", "Delete").then((v) => (window.__answer = v));
          const d = document.querySelector("dialog.ask");
          return [d.open, d.querySelector("p").textContent, document.activeElement.className];
        }`);
      const answer = () =>
        waitFor(async () => {
          const [a, left] = await client.executeScript("return [window.__answer, document.querySelectorAll('dialog').length]", []);
          return a !== undefined && a !== null && { a, left };
        }, { what: "the answer" });

      assert.deepEqual(await open(), [true, "<i>gone</i>", "solid"]);
      await pressKey(client, ESCAPE);
      assert.deepEqual(await answer(), { a: false, left: 0 });

      await open();
      await pressKey(client, ENTER);
      assert.deepEqual(await answer(), { a: false, left: 0 });

      await open();
      const yes = await client.findElement("css selector", "dialog.ask button.yes");
      await client.elementClick(Object.values(yes)[0]);
      assert.deepEqual(await answer(), { a: true, left: 0 });
    }));
});

describe("start-up", () => {
  // Runs the program straight from the shell, as a user does, under its own X server.
  async function withDisplay(fn) {
    const x = await startDisplay();
    const dirs = makeDirs();
    const children = [];
    try {
      await fn({ display: x.display, xsaid: x.said, dirs, run: (options) => {
        const child = spawnApp(dirs, x.display, options);
        children.push(child);
        return child;
      } });
    } finally {
      try {
        // A run that ended by itself was judged by its case; one still running ends as the user's quit.
        for (const c of children) if (c.exitCode === null && c.signalCode === null) await end(c, "the program");
      } finally {
        for (const c of children) await kill(c);
        await x.stop();
        removeDirs(dirs);
      }
    }
  }

  test("a second start hands over and ends while the first runs on", () =>
    withDisplay(async ({ display, xsaid, run }) => {
      const first = run();
      await waitFor(async () => {
        if (first.exitCode !== null) throw new Error(`first run ended: ${first.output}; the X server said: ${xsaid()}`);
        return (await mappedWindows(display)).length > 0;
      }, { timeout: 30000, what: "the first window" });
      const second = run();
      const ended = await exitWithin(second, 20000);
      assert.deepEqual(ended, { code: 0, signal: null }, second.output);
      await sleep(500);
      assert.equal(first.exitCode, null, first.output);
      assert.equal((await mappedWindows(display)).length, 1);
    }));

  test("a hidden run shows no window", () =>
    withDisplay(async ({ display, run }) => {
      const hidden = run({ env: { CORVELLA_HIDDEN: "1" } });
      // A shown run maps its window well within this time (the case above).
      const end = Date.now() + 5000;
      while (Date.now() < end) {
        assert.equal(hidden.exitCode, null, hidden.output);
        assert.deepEqual(await mappedWindows(display), []);
        await sleep(250);
      }
    }));

  test("a data folder that cannot be made stops the start with a message", () =>
    withDisplay(async ({ dirs, run }) => {
      const file = path.join(dirs.root, "plain");
      fs.writeFileSync(file, "not a folder");
      const child = run({ env: { CORVELLA_HOME: path.join(file, "data") } });
      const ended = await exitWithin(child, 30000);
      assert.deepEqual(ended, { code: 101, signal: null }, child.output);
      assert.match(child.errors, /Corvella could not start/);
    }));
});
