// The Skills and plugins page in the real window, over a home folder that holds skills of Claude Code and
// Codex: the counts, the search by where a skill comes from, and a switch that holds after "Look again"
// and after a restart.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

function skill(folder, text) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "SKILL.md"), text);
}

describe("the Skills and plugins page", () => {
  let app;
  let home;

  before(() => {
    home = realpathSync(mkdtempSync(join(tmpdir(), "corvella-home-")));
    skill(join(home, ".claude", "skills", "alpha"), "---\nname: alpha\ndescription: Formats code. Run it first.\n---\n");
    skill(join(home, ".claude", "skills", "Beta"), "No header.\n");
    skill(join(home, ".claude", "skills", "chrome"), "---\nname: chrome\n---\nIt needs mcp__claude-in-chrome.\n");
    skill(join(home, ".codex", "skills", "gamma"), "---\nname: gamma\ndescription: Plans the release\n---\n");
  });
  after(async () => {
    await app?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const start = async (files = {}) => {
    app = await startApp({ env: { HOME: home }, files });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  };
  const run = (source, ...args) => app.client.executeScript(source, args);
  const count = () => run(`return document.querySelector("#admin .skills h3 .dim")?.textContent ?? null`);
  const shown = () => run(`return [...document.querySelectorAll("#admin .skills .skrow")].filter((r) => !r.hidden)
    .map((r) => r.querySelector(".skname").textContent + " " + r.querySelector(".switch").getAttribute("aria-checked"))`);
  const open = async () => {
    await run(`document.getElementById("skills").click(); return true;`);
    await waitFor(async () => (await count()) !== null, { what: "the skills" });
  };

  test("counts, search, a switch that holds after Look again and a restart", async () => {
    await start();
    await open();
    assert.equal(await count(), "4 found, 3 on");
    assert.deepEqual(await shown(), ["alpha true", "Beta true", "chrome false", "gamma true"]);
    const small = await run(`return [...document.querySelectorAll("#admin .skills .skrow small")].map((s) => s.textContent)`);
    assert.deepEqual(small, ["Formats code. From Claude.", "From Claude.",
      "From Claude. It uses a tool only Claude's own apps have, so it starts off.", "Plans the release From ChatGPT (Codex)."]);

    // A source label finds the skill that came from it.
    await run(`const f = document.querySelector("#admin .skfind"); f.value = "  CODEX "; f.dispatchEvent(new Event("input")); return true;`);
    assert.deepEqual(await shown(), ["gamma true"]);
    await run(`const f = document.querySelector("#admin .skfind"); f.value = ""; f.dispatchEvent(new Event("input")); return true;`);

    await run(`document.querySelector("#admin .skills .switch[aria-label='alpha']").click(); return true;`);
    await waitFor(async () => (await count()) === "4 found, 2 on", { what: "the count after the switch" });
    assert.deepEqual(JSON.parse(readFileSync(join(app.dirs.data, "settings.json"), "utf8")).skills, { alpha: false });
    // The "/" list no longer offers it.
    await waitFor(() => run(`return JSON.stringify(Composer.skills().map((s) => s.name))`).then((t) => t === '["Beta","gamma"]'),
      { what: "the / names" });

    await run(`[...document.querySelectorAll("#admin .skills button")].find((b) => b.textContent === "Look again").click(); return true;`);
    await waitFor(async () => (await shown()).length === 4, { what: "the list again" });
    assert.deepEqual(await shown(), ["alpha false", "Beta true", "chrome false", "gamma true"]);
    assert.equal(await run(`return document.querySelector("#admin .skills .none").textContent`),
      "No MCP servers were found in Claude, Codex or Gemini.");

    const settings = readFileSync(join(app.dirs.data, "settings.json"), "utf8");
    await app.stop();
    app = null;
    await start({ "settings.json": settings });
    await open();
    assert.equal(await count(), "4 found, 2 on");
    assert.deepEqual(await shown(), ["alpha false", "Beta true", "chrome false", "gamma true"]);
  });
});
