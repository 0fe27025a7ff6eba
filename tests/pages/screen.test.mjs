// The bee and its Buzz menu on the main page, against the real program's screen state.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { inPage, waitFor, withApp } from "./harness.mjs";

const pageReady = (client) =>
  waitFor(() => client.executeScript("return typeof all === 'function' && all().length > 0 && !!view && !listComing && !unread.size", []),
    { what: "the first chat on the screen" });

// The page's tips take every title as their own text.
const bee = (client) => client.executeScript(`const b = document.getElementById('bee');
  return { live: b.classList.contains('live'), title: b.title || b.dataset.tip || '', hidden: b.hidden };`, []);

const menu = (client) => client.executeScript(`const m = document.getElementById('menu');
  return { open: !m.hidden && m.classList.contains('buzz'),
    switches: [...m.querySelectorAll('.switch')].map((s) => [s.textContent, s.getAttribute('aria-checked'), s.disabled]),
    note: m.querySelector('.buzznote')?.textContent || '' };`, []);

const clickSwitch = (client, label) => client.executeScript(
  `[...document.querySelectorAll('#menu .switch')].find((s) => s.textContent === arguments[0]).click(); return null;`, [label]);

describe("the bee", () => {
  test("its menu switches Buzz, Guide and Drive; the bee turns live for Guide; a writing pane keeps its state", () =>
    withApp(async (client) => {
      await pageReady(client);
      assert.deepEqual(await bee(client), { live: false, title: "Buzz", hidden: false });
      await client.executeScript("document.getElementById('bee').click(); return null;", []);
      await waitFor(async () => (await menu(client)).open, { what: "the Buzz menu" });
      let m = await menu(client);
      // The talk-back box's own switches follow the three of screen help.
      assert.deepEqual(m.switches.slice(0, 3), [["Buzz", "false", false], ["Guide", "false", true], ["Drive", "false", true]]);
      assert.equal(m.note, "Esc twice stops it and goes back to Dry run. Moving the mouse yourself pauses it.");

      await clickSwitch(client, "Buzz");
      await waitFor(async () => (await bee(client)).title === "Buzz: Dry run", { what: "Buzz on" });
      await clickSwitch(client, "Guide");
      await waitFor(async () => (await bee(client)).live, { what: "the live bee" });
      assert.equal((await bee(client)).title, "Buzz: Guide");
      m = await menu(client);
      assert.deepEqual(m.switches.slice(0, 3), [["Buzz", "true", false], ["Guide", "true", false], ["Drive", "false", false]]);
      const pane = await client.executeScript("return paneOf(view.chat).id", []);
      assert.deepEqual(await inPage(client, "(p) => screenGet(p)", pane), { on: true, mode: "guide", driveOk: false });
      assert.equal(await client.executeScript("return buzzOn(view.chat)", []), true);

      // While the pane writes an answer, Buzz is not switched off.
      const kept = await inPage(client, `async () => {
        busy[paneOf(view.chat).id] = true;
        const s = await setScreen(view, false, "dry");
        delete busy[paneOf(view.chat).id];
        return { s, note: [...view.list.querySelectorAll(".note")].map((n) => n.textContent) };
      }`);
      assert.deepEqual(kept.s, { on: true, mode: "guide", driveOk: false });
      assert.ok(kept.note.includes("Wait for the answer to finish, then switch Buzz."));
      assert.deepEqual(await inPage(client, "(p) => screenGet(p)", pane), { on: true, mode: "guide", driveOk: false });

      await clickSwitch(client, "Buzz");
      await waitFor(async () => (await bee(client)).title === "Buzz", { what: "Buzz off" });
      assert.equal((await bee(client)).live, false);
      assert.deepEqual(await inPage(client, "(p) => screenGet(p)", pane), { on: false, mode: "dry", driveOk: false });
      await assert.rejects(inPage(client, "(p) => screenSet(p, true, 'Drive')", pane),
        /unknown variant `Drive`, expected one of `dry`, `guide`, `drive`/);
    }));
});
