// The update question and the Updates page, in a copy of the real program against the loopback update host.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { publishUpdate, startUpdateHost, updateKey } from "../fakes/update_feed.mjs";
import { binary, buildDir, waitFor, withApp } from "./harness.mjs";

// A feed of version 0.4.1 whose Linux program is `file`, signed by a key made here, served from a
// folder of its own; the program under test is a copy, so that no swap touches the build.
async function updateHost(file) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-updates-"));
  const served = path.join(root, "host");
  fs.mkdirSync(served);
  const bytes = fs.readFileSync(file);
  const key = updateKey();
  publishUpdate(served, bytes, key, { notes: ["Faster start", "Fewer clicks"] });
  const program = path.join(root, "bin", "corvella");
  fs.mkdirSync(path.dirname(program));
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
  const host = await startUpdateHost(served);
  return {
    program, bytes,
    env: { CORVELLA_TEST_UPDATE_FEED: host.feed, CORVELLA_TEST_UPDATE_KEY: key.base64 },
    close() {
      host.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

const text = (client, selector) =>
  client.executeScript("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", [selector]);
const click = (client, selector) =>
  client.executeScript("document.querySelector(arguments[0]).click(); return null", [selector]);

describe("updates", () => {
  test("the first start asks once; the Updates page looks, installs and shows Restart", async () => {
    const host = await updateHost(path.join(buildDir, "tests", "sleep_starter"));
    try {
      await withApp(async (client, app) => {
        const shown = () => client.executeScript("const a = document.querySelector('.upd-ask'); return !!a && !a.hidden", []);
        await waitFor(shown, { what: "the update question" });
        assert.equal(await text(client, ".upd-ask b"), "Update Corvella automatically?");
        // The question stands right before the Restart button, the hidden menu button right after it.
        assert.equal(await client.executeScript("return document.getElementById('update').previousElementSibling.className", []), "upd-ask");
        assert.equal(await client.executeScript("return document.getElementById('update').nextElementSibling.id", []), "updates");
        await click(client, ".upd-ask button.solid");
        await waitFor(async () => !(await shown()), { what: "the question to hide" });
        assert.equal(fs.readFileSync(path.join(app.dirs.data, "updates.json"), "utf8"), '{"auto":false}');

        await click(client, "#updates");
        await waitFor(() => text(client, ".upd-page .upd-line"), { what: "the Updates page" });
        assert.equal(await text(client, ".upd-page h2"), "Updates");
        assert.equal(await text(client, ".upd-page .upd-line"), "Automatic updates are off.");
        assert.match(await text(client, ".upd-page .foot"), /^Corvella asks updates\.corvella\.invalid for the newest version number/);
        assert.equal(await client.executeScript("return document.getElementById('update').hidden", []), true);

        await click(client, ".upd-page button.solid");
        await waitFor(async () => (await text(client, ".upd-page .upd-line")) === "Corvella 0.4.1 is ready. Click Restart to update.",
          { timeout: 20000, what: "the ready line" });
        assert.equal(await text(client, ".upd-notes h2"), "New in 0.4.1");
        assert.deepEqual(await client.executeScript("return [...document.querySelectorAll('.upd-notes li')].map((l) => l.textContent)", []),
          ["Faster start", "Fewer clicks"]);
        assert.deepEqual(fs.readFileSync(host.program), host.bytes);
        // `newer` holds back until the new file has rested for 3 seconds; the page asks 3.5 seconds after "ready".
        await waitFor(() => client.executeScript("return !document.getElementById('update').hidden", []),
          { timeout: 8000, what: "the Restart button" });

        // Restart ends this run and starts the new file at the same path: until then the running
        // process's own link names a deleted file.
        const runningNew = () => fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).find((d) => {
          try {
            return fs.readlinkSync(`/proc/${d}/exe`) === host.program;
          } catch {
            return false;
          }
        });
        assert.equal(runningNew(), undefined);
        await client.executeScript("document.getElementById('update').click(); return null", []).catch(() => {});
        const pid = await waitFor(runningNew, { timeout: 15000, what: "the new program file to run" });
        process.kill(Number(pid), "SIGKILL");
      }, { env: host.env, program: host.program, endsBy: "SIGKILL" });
    } finally {
      host.close();
    }
  });
  test("a build without an update address asks nothing and says so when it looks", async () => {
    // The build's own setting, as in the Debian package: no test feed is given.
    await withApp(async (client) => {
      await waitFor(() => client.executeScript("return !!document.getElementById('updates')", []), { what: "the Updates button" });
      assert.equal(await client.executeScript("const a = document.querySelector('.upd-ask'); return !!a && !a.hidden", []), false);
      await click(client, "#updates");
      await waitFor(() => text(client, ".upd-page .upd-line"), { what: "the Updates page" });
      await click(client, ".upd-page button.solid");
      await waitFor(async () => (await text(client, ".upd-page .upd-line.bad")) === "This Corvella has no update address.",
        { timeout: 10000, what: "the no-address line" });
      assert.equal(await client.executeScript("const a = document.querySelector('.upd-ask'); return !!a && !a.hidden", []), false);
    }, { env: { CORVELLA_TEST_UPDATE_FEED: undefined } });
  });
});
