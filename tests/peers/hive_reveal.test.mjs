// hive_reveal through corvella-cmd --session on a fixture home: a map file is shown by the file
// manager on a private session bus (dbus-run-session with a stand-in that records its calls), without
// that bus the stand-in xdg-open gets the file's folder and never the file, and a hidden run starts
// nothing.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, chmodSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { cmd, helpers, notBuilt, onPath, startSession as start, tempFolder } from "./session.mjs";

const standIn = helpers ? path.join(helpers, "file_manager_stand_in") : "";
const dbusRunSession = onPath("dbus-run-session");
const sh = onPath("sh");

const root = tempFolder("hive");

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

const home = path.join(root, "home"), data = path.join(root, "data"), bin = path.join(root, "bin");
const shop = path.join(root, "code", "shop-api");
const opened = path.join(root, "opened.txt"), shown = path.join(root, "shown.txt");
const note = path.join(home, ".claude", "projects", "-home-u-code-shop-api", "memory", "MEMORY.md");
put(path.join(shop, "CLAUDE.md"), "# Rules\n");
put(note, "- [[deploy]]\n");
put(path.join(root, "unmapped.md"), "x\n");
// Skills as the agent apps keep them: an advisor in the shared folder, a Claude-only one, one switched off.
put(path.join(home, ".agents", "skills", "advisor-review", "SKILL.md"), "---\nname: advisor-review\ndescription: Reviews.\n---\n");
put(path.join(home, ".claude", "skills", "browse", "SKILL.md"), "---\nname: browse\n---\nUse mcp__claude-in-chrome to look.\n");
put(path.join(home, ".claude", "skills", "deploy", "SKILL.md"), "---\nname: deploy\n---\n");
put(path.join(data, "settings.json"), JSON.stringify({ skills: { deploy: false, browse: true } }));
put(path.join(bin, "xdg-open"), `#!${sh}\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(path.join(bin, "xdg-open"), 0o755);

// One session in its own process group; with `bus`, inside a private session bus that has the stand-in
// file manager on it before the session starts.
function startSession({ bus = false, hidden = false } = {}) {
  const run = mkdtempSync(path.join(root, "run-"));
  const env = { PATH: `${bin}:/usr/bin:/bin`, HOME: home, CORVELLA_HOME: data, XDG_RUNTIME_DIR: run };
  if (hidden) env.CORVELLA_HIDDEN = "1";
  const ready = path.join(run, "ready");
  const s = start({ env, ms: 20000, program: bus
    ? [dbusRunSession, "--", sh, "-c", `"$0" "$1" > "$2" & until [ -s "$2" ]; do sleep 0.05; done; exec "$3" --session`,
      standIn, shown, ready, cmd]
    : undefined });
  return {
    // Sends one command and gives its answer line.
    ask: (name, args) => s.call(name, args),
    end: async () => assert.equal((await s.end()).code, 0),
  };
}

async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail(`${what} did not happen`);
}
const text = (file) => (existsSync(file) ? readFileSync(file, "utf8") : "");

describe("hive_reveal", { skip: notBuilt || (!dbusRunSession && "dbus-run-session is missing") }, () => {
  test("the file manager on the session bus shows map files, and only those", { timeout: 60000 }, async () => {
    const s = startSession({ bus: true });
    const map = await s.ask("hive_map", { folders: [shop, "/home/u/code/shop-api"] });
    const ids = map.ok.nodes.map((n) => n.id);
    assert.deepEqual(ids, [`file:${shop.toLowerCase()}/claude.md`, "note:-home-u-code-shop-api/memory.md",
      "skill:advisor-review", "skill:browse", "skill:deploy"]);
    assert.equal(map.ok.nodes[1].folder, "folder:/home/u/code/shop-api");
    const [advisor, browse, deploy] = map.ok.nodes.slice(2);
    assert.deepEqual([advisor.kind, advisor.sub, advisor.path], ["advisor", "Divevuv from Shared folder (.agents)",
      path.join(home, ".agents", "skills", "advisor-review", "SKILL.md")]);
    assert.deepEqual([browse.off, deploy.off, deploy.sub], [false, true, "Skill from Claude, switched off"]);
    const skillLinks = map.ok.links.filter((l) => l[2] === "skill").map((l) => `${l[0]} ${l[1]}`);
    assert.deepEqual(skillLinks, ["skill:advisor-review model:claude", "skill:advisor-review model:codex",
      "skill:advisor-review model:gemini", "skill:browse model:claude", "skill:deploy brain"]);

    assert.deepEqual(await s.ask("hive_reveal", { path: path.join(root, "unmapped.md") }),
      { answer: "hive_reveal", error: "That file is not on the map" });
    assert.deepEqual(await s.ask("hive_reveal", { path: path.join(shop, "CLAUDE.md") }), { answer: "hive_reveal", ok: null });
    assert.deepEqual(await s.ask("hive_reveal", { path: note }), { answer: "hive_reveal", ok: null });
    assert.equal(text(shown), `ShowItems file://${shop}/CLAUDE.md\nShowItems file://${note}\n`);
    assert.equal(text(opened), "", "xdg-open is not needed while the file manager answers");
    await s.end();
  });

  test("without the file manager the folder is opened, and a hidden run opens nothing", { timeout: 60000 }, async () => {
    const before = text(shown);
    const hidden = startSession({ bus: true, hidden: true });
    await hidden.ask("hive_map", { folders: [shop] });
    assert.deepEqual(await hidden.ask("hive_reveal", { path: path.join(shop, "CLAUDE.md") }), { answer: "hive_reveal", ok: null });
    await hidden.end();
    assert.equal(text(shown), before);
    assert.equal(text(opened), "");

    const s = startSession();
    await s.ask("hive_map", { folders: [shop] });
    assert.deepEqual(await s.ask("hive_reveal", { path: path.join(shop, "CLAUDE.md") }), { answer: "hive_reveal", ok: null });
    await until(() => text(opened) !== "", "the stand-in xdg-open's call");
    assert.equal(text(opened), `${shop}\n`);
    await s.end();
  });
});
