// The Claude desktop app's chats on this computer, as the main page's Claude side shows them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { waitFor, withApp } from "./harness.mjs";

function put(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// The app's folder as it keeps it on Linux: a section of the user's first, then Recents, then Pinned.
function claudeApp(home) {
  const data = path.join(home, ".config", "Claude");
  put(path.join(data, "claude_desktop_config.json"), JSON.stringify({ preferences: { epitaxyPrefs: {
    "dframe-group-scopes": { "acct/org": { groups: [{ id: "g1", name: "Work" }], assignments: { "code:local_w": "g1" } } },
    "dframe-code-sections": { "acct/org": { sections: [{ id: "g1", collapsed: true }, { id: "sessions" }, { id: "pinned" }] } },
  } } }));
  const sessions = path.join(data, "claude-code-sessions", "acct", "org");
  put(path.join(sessions, "local_w.json"), JSON.stringify({ sessionId: "local_w", title: "Work chat", lastActivityAt: 10 }));
  put(path.join(sessions, "local_r.json"),
    JSON.stringify({ sessionId: "local_r", title: "<img src=x onerror=window.__hit=1><b>Recent</b>", lastActivityAt: 30 }));
  put(path.join(sessions, "local_p.json"), JSON.stringify({ sessionId: "local_p", title: "Pinned chat", isStarred: true, lastActivityAt: 20 }));
}

describe("the Claude app's chats", () => {
  test("picking Claude lists the app's chats in its sidebar's order, their titles as plain text", () =>
    withApp(async (client, app) => {
      claudeApp(app.dirs.home);
      const claude = await waitFor(async () => Object.values(
        await client.findElement("css selector", '#apps [data-app="claude"]'))[0], { what: "the Claude button" });
      await client.elementClick(claude);
      // The app keeps its first section folded; the list shows it folded until it is opened.
      const folded = await waitFor(async () => {
        const heads = await client.executeScript(
          "return [...document.querySelectorAll('#chats .ghead[aria-expanded=\"false\"]')].map((h) => h.querySelector('.gname').textContent)", []);
        return heads.length && heads;
      }, { what: "the folded section" });
      assert.deepEqual(folded, ["Work"]);
      await client.executeScript("document.querySelector('#chats .ghead[aria-expanded=\"false\"]').click(); return null;", []);
      const titles = await waitFor(async () => {
        const t = await client.executeScript(
          "return [...document.querySelectorAll('#chats .row .rtitle')].map((e) => e.textContent)", []);
        return t.length === 3 && t;
      }, { what: "the Claude app's chats" });
      assert.deepEqual(titles, ["Work chat", "<img src=x onerror=window.__hit=1><b>Recent</b>", "Pinned chat"]);
      assert.deepEqual(await client.executeScript(
        "return [document.querySelectorAll('#chats img, #chats b').length, window.__hit ?? null]", []), [0, null]);
      const kept = JSON.parse(fs.readFileSync(path.join(app.dirs.data, "shelf.json"), "utf8"));
      assert.deepEqual(kept.claude.groups.map((g) => [g.id, g.closed]), [["g1", true], ["sessions", false], ["pinned", false]]);
    }));
});
