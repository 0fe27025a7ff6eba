// The list of commands the AI may run in a folder, kept on its page in the real window: add, edit, switch
// off and remove, with commands.json holding what the page shows after each step, and the saved yes shown
// only while the named script is unchanged.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

// The fingerprint of a lasting yes, made here from its bytes: the line, then the named file's word, its
// length as 8 little-endian bytes, and its contents.
function fingerprint(line, word, contents) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(Buffer.byteLength(contents)));
  return createHash("sha256").update(line).update(word).update(length).update(contents).digest("hex");
}

describe("the commands page", () => {
  let app;
  let folder;
  const file = () => JSON.parse(readFileSync(join(app.dirs.data, "commands.json"), "utf8"))[folder];

  before(async () => {
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    writeFileSync(join(folder, "t.sh"), "echo ok\n");
    app = await startApp({
      files: {
        "settings.json": JSON.stringify({ folders: [folder] }),
        "commands.json": JSON.stringify({ [folder]: [{ name: "Tests", run: "bash t.sh", ok: fingerprint("bash t.sh", "t.sh", "echo ok\n") }] }),
      },
    });
    await waitFor(() => app.client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await app.client.executeScript("view.chat.folder = arguments[0]; drawPicks(view); return true;", [folder]);
  });
  after(async () => {
    await app?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const run = (source, ...args) => app.client.executeScript(source, args);
  // The rows as the user reads them: name, state text and command line, or the editor.
  const rows = () => run(`return [...document.querySelectorAll("#admin .commands .cmd")].map((r) => r.classList.contains("editing")
    ? "editing" : [r.querySelector(".cname").textContent, r.querySelector(".cstate").textContent, r.querySelector(".crun").textContent,
      r.querySelector(".switch").getAttribute("aria-checked")].join(" | "))`);
  const problem = () => run(`const p = document.querySelector("#admin .cproblem"); return p && !p.hidden ? p.textContent : "";`);
  const press = (label) => run(`const b = [...document.querySelectorAll("#admin .commands button")].find((x) =>
    (x.getAttribute("aria-label") || x.textContent) === arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`, label);
  const fill = (name, line) => run(`const e = document.querySelector("#admin .cmd.editing");
    e.querySelector("input").value = arguments[0]; e.querySelector("textarea").value = arguments[1]; return true;`, name, line);
  const open = async () => {
    await run(`view.folder.click(); return true;`);
    assert.ok(await waitFor(() => run(`const b = [...document.querySelectorAll("#menu .item")].find((x) => x.textContent.startsWith("Commands the AI may run"));
      if (!b) return false; b.click(); return true;`), { what: "the folder menu's item" }));
    await waitFor(() => run(`return !!document.querySelector("#admin .commands button:not([aria-label])") &&
      [...document.querySelectorAll("#admin .commands button")].some((b) => b.textContent === "Add a command")`), { what: "the list" });
  };

  test("add, edit, switch off and remove, each kept in commands.json", async () => {
    await open();
    assert.match(await run(`return document.querySelector("#admin .commands p").textContent`), /^The AI can run only these, by name, in corvella-work-/);
    assert.deepEqual(await rows(), ["Tests | You allowed it | bash t.sh | true"]);

    // A new command without a line is refused under the list and the editor stays open.
    assert.ok(await press("Add a command"));
    // The name box takes the focus once the editor has been drawn.
    await waitFor(async () => (await run(`return document.activeElement?.getAttribute("aria-label")`)) === "Name of the command",
      { what: "the name box's focus" });
    assert.equal(await run(`return [...document.querySelectorAll("#admin .commands button")].find((b) => b.textContent === "Add a command").disabled`), true);
    await fill("Lint", "   ");
    assert.ok(await press("Save"));
    await waitFor(async () => (await problem()) === "Every command needs a name and something to run", { what: "the refusal" });
    assert.deepEqual(await rows(), ["Tests | You allowed it | bash t.sh | true", "editing"]);
    await fill(" tests ", "npm run lint");
    assert.ok(await press("Save"));
    await waitFor(async () => (await problem()) === "Two commands are called tests", { what: "the second refusal" });
    await fill(" Lint ", " npm run lint ");
    assert.ok(await press("Save"));
    await waitFor(async () => (await rows()).length === 2 && !(await rows()).includes("editing"), { what: "the saved row" });
    assert.equal(await problem(), "");
    assert.deepEqual(await rows(), ["Tests | You allowed it | bash t.sh | true", "Lint | Asks you before it first runs | npm run lint | true"]);
    const yes = fingerprint("bash t.sh", "t.sh", "echo ok\n");
    assert.deepEqual(file(), [{ name: "Tests", run: "bash t.sh", ok: yes }, { name: "Lint", run: "npm run lint" }]);

    // Switched off and on again, the yes stays; the switch waits for its save.
    assert.ok(await press("Allow the AI to run Tests"));
    await waitFor(async () => (await rows())[0] === "Tests | Off: the AI does not see it | bash t.sh | false", { what: "the switch" });
    assert.deepEqual(file()[0], { name: "Tests", run: "bash t.sh", ok: yes, on: false });
    assert.ok(await press("Allow the AI to run Tests"));
    await waitFor(async () => (await rows())[0] === "Tests | You allowed it | bash t.sh | true", { what: "the switch back" });
    assert.deepEqual(file()[0], { name: "Tests", run: "bash t.sh", ok: yes });

    // An edited line loses the yes; Cancel leaves the list as it was.
    assert.ok(await press("Edit Lint"));
    await fill("Nothing", "saved");
    assert.ok(await press("Cancel"));
    assert.deepEqual(await rows(), ["Tests | You allowed it | bash t.sh | true", "Lint | Asks you before it first runs | npm run lint | true"]);
    assert.ok(await press("Edit Tests"));
    await fill("Tests", "bash t.sh -v");
    assert.ok(await press("Save"));
    await waitFor(async () => (await rows())[0] === "Tests | Asks you before it first runs | bash t.sh -v | true", { what: "the edited row" });
    assert.deepEqual(file(), [{ name: "Tests", run: "bash t.sh -v" }, { name: "Lint", run: "npm run lint" }]);

    // Removing the last one leaves the empty text and an empty list for the folder.
    assert.ok(await press("Remove Tests"));
    await waitFor(async () => (await rows()).length === 1, { what: "one row" });
    assert.ok(await press("Remove Lint"));
    await waitFor(() => run(`return document.querySelector("#admin .commands .none")?.textContent`), { what: "the empty text" });
    assert.equal(await run(`return document.querySelector("#admin .commands .none").textContent`),
      "No commands yet. Add one, like Tests, and the AI can ask to run it.");
    assert.deepEqual(file(), []);
  });

  test("a yes shows while the script is unchanged, and Back returns to the chat", async () => {
    writeFileSync(join(app.dirs.data, "commands.json"), JSON.stringify({ [folder]: [{ name: "Tests", run: "bash t.sh",
      ok: fingerprint("bash t.sh", "t.sh", "echo ok\n") }] }));
    await open();
    assert.deepEqual(await rows(), ["Tests | You allowed it | bash t.sh | true"]);
    writeFileSync(join(folder, "t.sh"), "echo oK\n");
    await open();
    assert.deepEqual(await rows(), ["Tests | Asks you before it first runs | bash t.sh | true"]);
    assert.ok(await press("Back to the chat"));
    assert.equal(await run(`return document.getElementById("admin").hidden && !document.getElementById("panes").hidden`), true);
  });
});
