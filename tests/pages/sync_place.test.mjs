// Placing a synced folder in the real window: sync_place opens the system's folder dialog over the
// main window; closed, it places nothing; with a folder typed into it by xdotool, the place and the
// recent folders take the folder's real path and the other settings stay.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { inPage, sleep, startApp, waitFor } from "./harness.mjs";

const xdotool = (process.env.PATH || "").split(":").filter((d) => d.startsWith("/")).map((d) => path.join(d, "xdotool"))
  .find((p) => { try { accessSync(p, constants.X_OK); return true; } catch { return false; } });

test("sync_place records the folder typed into the real dialog by its real path", { skip: !xdotool && "xdotool is not installed" },
  async () => {
    const top = realpathSync(mkdtempSync(path.join(tmpdir(), "corvella-place-")));
    const real = path.join(top, "real");
    mkdirSync(path.join(real, "project"), { recursive: true });
    symlinkSync(real, path.join(top, "link"));
    const { client, stop, dirs, display } = await startApp({ files: { "settings.json": JSON.stringify({ kept: "yes" }) } });
    try {
      const x = (...args) => execFileSync(xdotool, args, { env: { ...process.env, DISPLAY: `:${display}` }, encoding: "utf8" }).trim();
      // Asks for a place and gives the dialog, focused; the answer lands in window.placed.
      const ask = async () => {
        await inPage(client, `() => { window.placed = null;
          window.__CORVELLA_INTERNALS__.invoke("sync_place", { fid: "f1" }).then((v) => { window.placed = { ok: v }; },
            (e) => { window.placed = { error: String(e) }; }); }`);
        const dialog = await waitFor(() => { try { return x("search", "--onlyvisible", "--name", "Where should this folder be").split("\n")[0]; } catch { return false; } },
          { timeout: 20000, what: "the folder dialog" });
        x("windowfocus", "--sync", dialog);
      };
      const answer = () => waitFor(() => inPage(client, "() => window.placed"), { timeout: 20000, what: "the answer of sync_place" });

      await ask();
      x("key", "Escape");
      assert.deepEqual(await answer(), { ok: null }, "a closed dialog places nothing");

      await ask();
      // A "/" typed into the dialog opens its location field with the path.
      x("type", "--delay", "60", path.join(top, "link", "project"));
      await sleep(800);
      x("key", "Return");
      const placed = await answer();
      const wanted = path.join(real, "project");
      assert.deepEqual(placed, { ok: wanted });
      const devices = JSON.parse(readFileSync(path.join(dirs.data, "sync/devices.json"), "utf8"));
      assert.deepEqual(devices.places.f1, { path: wanted, on: true, full: false });
      const settings = JSON.parse(readFileSync(path.join(dirs.data, "settings.json"), "utf8"));
      assert.equal(settings.kept, "yes");
      assert.deepEqual(settings.folders, [wanted]);
    } finally {
      await stop();
      rmSync(top, { recursive: true, force: true });
    }
  });
