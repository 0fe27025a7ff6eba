// The program as a user installs it: ./dev install into a fresh HOME, the desktop's own checks of its
// entry and metainfo, the installed program's window known to the desktop by the entry's name and icon,
// then ./dev uninstall leaving nothing but the data folder.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { appEnv, buildDir, exitWithin, makeDirs, mappedWindows, removeDirs, startDisplay, waitFor } from "./harness.mjs";

const run = promisify(execFile);
const dev = fileURLToPath(new URL("../../dev", import.meta.url));
const id = "com.dovik.corvella";

// Every file and folder under `root`, as paths relative to it.
function tree(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      out.push(path.relative(root, full));
      if (entry.isDirectory()) walk(full);
    }
  };
  walk(root);
  return out.sort();
}

test("installed for the user alone, started from there, and uninstalled whole", { timeout: 150000 }, async () => {
  const dirs = makeDirs();
  // The data folder in its usual place in HOME, so that uninstall is seen to leave it.
  const data = path.join(dirs.home, ".corvella");
  fs.mkdirSync(data, { mode: 0o700 });
  fs.writeFileSync(path.join(data, "chats.json"), "[]");
  const env = { ...process.env, HOME: dirs.home };
  for (const k of ["XDG_BIN_HOME", "XDG_DATA_HOME", "CORVELLA_HOME"]) delete env[k];
  const x = await startDisplay();
  let app;
  try {
    const installing = await run("bash", [dev, "install", "--built", buildDir], { env });
    assert.match(installing.stdout, /Corvella is installed/);
    const program = path.join(dirs.home, ".local", "bin", "corvella");
    const share = path.join(dirs.home, ".local", "share");
    const entry = path.join(share, "applications", `${id}.desktop`);
    const metainfo = path.join(share, "metainfo", `${id}.metainfo.xml`);

    assert.ok(fs.statSync(program).size < 40 * 1024 * 1024, "the installed program is under 40 MB");
    await run("desktop-file-validate", [entry]);
    await run("appstreamcli", ["validate", "--no-net", metainfo]);
    const text = fs.readFileSync(entry, "utf8");
    // An absolute Exec=: a session begun before ~/.local/bin existed has it off PATH.
    assert.match(text, new RegExp(`^Exec="${program.replace(/[.]/g, "\\.")}"$`, "m"));
    assert.match(text, new RegExp(`^StartupWMClass=${id}$`, "m"));
    for (const size of [16, 32, 48, 128, 192, 256, 512])
      assert.ok(fs.existsSync(path.join(share, "icons", "hicolor", `${size}x${size}`, "apps", `${id}.png`)), `${size} icon`);

    // The installed program, not the build's, under its own HOME and data folder. The drawing library's
    // shader cache is the user's, not the install's: it goes beside the home, out of the count below.
    app = spawn(program, [], { env: appEnv({ ...dirs, data }, x.display, { XDG_CACHE_HOME: path.join(dirs.root, "cache") }),
      stdio: ["ignore", "pipe", "pipe"], detached: true });
    let output = "";
    app.stdout.on("data", (d) => (output += d));
    app.stderr.on("data", (d) => (output += d));
    app.exited = new Promise((resolve) => app.on("exit", (code, signal) => resolve({ code, signal })));
    const [window] = await waitFor(async () => {
      const found = await mappedWindows(x.display);
      return found.length ? found : null;
    }, { timeout: 60000, what: `the installed program's window (it printed: ${output})` });
    const { stdout: props } = await run("xprop", ["-id", window, "-display", `:${x.display}`, "WM_CLASS", "_NET_WM_ICON"]);
    assert.match(props, new RegExp(`WM_CLASS\\(STRING\\) = "${id}", "${id}"`));
    assert.match(props, /_NET_WM_ICON\(CARDINAL\) =\s+(Icon \(\d+ x \d+\)|\d)/, "the window has an icon");

    process.kill(-app.pid, "SIGTERM");
    const ended = await exitWithin(app, 20000);
    assert.deepEqual(ended, { code: 0, signal: null }, `the program's end after SIGTERM; it printed: ${output}`);
    app = null;

    const uninstalling = await run("bash", [dev, "uninstall"], { env });
    assert.match(uninstalling.stdout, /uninstalled/);
    // What the run of the program kept is the user's data: the data folder and the computer's key.
    const left = tree(dirs.home).filter((p) => !p.startsWith(".corvella") && !p.startsWith(path.join(".local", "share", "corvella")));
    assert.deepEqual(left.filter((p) => ![".local", path.join(".local", "share")].includes(p)), [],
      "nothing of the install is left");
    assert.ok(fs.existsSync(path.join(data, "chats.json")), "the data folder stays");
  } finally {
    if (app) {
      try {
        process.kill(-app.pid, "SIGKILL");
      } catch {
        // already gone
      }
      await app.exited;
    }
    await x.stop();
    removeDirs(dirs);
  }
});
