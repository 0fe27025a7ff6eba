// What the window shows before its page has drawn: the page's own background, light or dark as the page
// will be. A light page once came up solid dark for a good part of a second.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { buildDir, end, kill, makeDirs, mappedWindows, removeDirs, sleep, spawnApp, startDisplay, waitFor } from "./harness.mjs";

const watcher = path.join(buildDir, "tests", "screen_grounds");

// What filled a part of the sidebar, from before the window came until the page had drawn there: the
// screen's own ground (dim), the window's ground (white or black) for as long as it showed, which may be too
// short to be seen, then the drawn sidebar, bright or dim. The page counts as drawn once the window is up
// and `drawn` has held for a second.
async function sidebarStates({ env = {}, gtkSettings, drawn }) {
  const x = await startDisplay();
  const dirs = makeDirs();
  if (gtkSettings) {
    fs.mkdirSync(path.join(dirs.home, ".config/gtk-3.0"), { recursive: true });
    fs.writeFileSync(path.join(dirs.home, ".config/gtk-3.0/settings.ini"), `[Settings]\n${gtkSettings}\n`);
  }
  const watch = spawn(watcher, ["10", "600", "240", "100", "60000"], {
    env: { ...process.env, DISPLAY: `:${x.display}` }, stdio: ["ignore", "pipe", "inherit"], detached: true });
  let seen = "";
  watch.stdout.on("data", (d) => (seen += d));
  const states = () => seen.trim().split("\n").filter(Boolean);
  let app;
  try {
    await waitFor(() => states().length > 0, { what: "the watcher's first look" });
    app = spawnApp(dirs, x.display, { env });
    let since = 0;
    for (const end = Date.now() + 30000; ; await sleep(100)) {
      if (app.exitCode !== null) throw new Error(`the program ended: ${app.output}`);
      if (Date.now() > end) throw new Error(`the page was not seen drawn within 30 s; seen: ${states().join(" ")}`);
      if (states().at(-1) !== drawn || !(await mappedWindows(x.display)).length) since = 0;
      else if (!since) since = Date.now();
      else if (Date.now() - since > 1000) break;
    }
    return states();
  } finally {
    try {
      await kill(watch);
      if (app) await end(app, "the program");
    } finally {
      await kill(app);
      await x.stop();
      removeDirs(dirs);
    }
  }
}

const cases = [
  { name: "a light page by default", ground: "white", wrong: "black", drawn: "bright" },
  { name: "a dark GTK_THEME", env: { GTK_THEME: "Adwaita:dark" }, ground: "black", wrong: "white", drawn: "dim" },
  { name: "the GTK settings' dark preference", gtkSettings: "gtk-application-prefer-dark-theme=1", ground: "black",
    wrong: "white", drawn: "dim" },
];

for (const c of cases) {
  test(`the window's ground before the page draws is the page's own: ${c.name}`, { timeout: 60000 }, async () => {
    const states = await sidebarStates(c);
    assert.ok(!states.includes(c.wrong), `the ${c.wrong} ground showed before a page drawn ${c.drawn}: ${states.join(" ")}`);
    assert.equal(states.at(-1), c.drawn, states.join(" "));
  });
}
