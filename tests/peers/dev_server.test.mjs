// A project's dev server through corvella-cmd --session, with the real npm and Node: it starts, its
// address is found in its output (or by its port), it ends with its code, and a stop ends its whole tree,
// the processes that left its group included.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { describe, test } from "node:test";
import { cmdDirs, cmdEnv, notBuilt, onPath, startSession } from "./session.mjs";

const npm = onPath("npm");
const node = onPath("node");
const missing = notBuilt || (!npm && "npm is not installed") || (!node && "node is not installed");

// The server prints its page's address in colour, starts one child in its group and one that leaves it
// (Node's detached is setsid), says where they all are in a file, and listens on 127.0.0.1.
const serverJs = `const { spawn } = require("node:child_process");
const fs = require("node:fs");
const port = Number(process.argv[process.argv.indexOf("--port") + 1]);
const quiet = process.argv.includes("--quiet");
const keep = ["-e", "setInterval(() => {}, 1000)"];
const inGroup = spawn(process.execPath, keep, { stdio: "ignore" });
const away = spawn(process.execPath, keep, { stdio: "ignore", detached: true });
const server = require("node:http").createServer((q, r) => r.end("dev page"));
server.listen(port, "127.0.0.1", () => {
  const group = Number(fs.readFileSync("/proc/self/stat", "utf8").split(") ")[1].split(" ")[2]);
  // Written whole, then put in place: the test reads it as soon as it is there.
  fs.writeFileSync("tree.json.new", JSON.stringify({ group, inGroup: inGroup.pid, away: away.pid, listening: Date.now() }));
  fs.renameSync("tree.json.new", "tree.json");
  if (!quiet) console.log("\\x1b[32m  Local: \\x1b[1mhttp://localhost:" + server.address().port + "/\\x1b[0m.");
});
`;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function project(root, name, dev, files = {}) {
  const folder = path.join(root, name);
  mkdirSync(folder);
  writeFileSync(path.join(folder, "package.json"), JSON.stringify({ name, scripts: { dev } }));
  for (const [file, text] of Object.entries(files)) writeFileSync(path.join(folder, file), text);
  return folder;
}

// The processes of a group, and whether one process still runs (a zombie counts as gone).
function groupMembers(group) {
  const out = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      if (Number(stat[2]) === group && stat[0] !== "Z") out.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
function runs(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1][0] !== "Z";
  } catch {
    return false;
  }
}
async function gone(check, what, ms = 8000) {
  for (const end = Date.now() + ms; ;) {
    if (check()) return;
    assert.ok(Date.now() < end, `${what} still runs`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
// Every process of a server's tree (from its tree.json) has ended.
const allEnded = (tree, what) =>
  gone(() => groupMembers(tree.group).length === 0 && !runs(tree.inGroup) && !runs(tree.away), what);
// The tree of a server run again in `folder`, once its tree.json is no longer that of the run before.
async function nextTree(folder, before) {
  let tree = before;
  await gone(() => (tree = JSON.parse(readFileSync(path.join(folder, "tree.json"), "utf8"))).group !== before.group,
    `the old tree file of ${folder}`);
  return tree;
}

describe("a dev server in the chat's browser", { skip: missing }, () => {
  test("starts, is shown at its printed address, and a stop ends its whole tree", { timeout: 90000 }, async () => {
    const dirs = cmdDirs("dev", { more: ["work"] });
    const [port, silentPort] = [await freePort(), await freePort()];
    const web = project(dirs.work, "web", `node server.js --port ${port}`, { "server.js": serverJs });
    const silent = project(dirs.work, "silent", `node server.js --quiet --port ${silentPort}`, { "server.js": serverJs });
    const exits = project(dirs.work, "exits", `node -e "console.log('bye'); process.exit(2)"`);
    const none = path.join(dirs.work, "none");
    mkdirSync(none);
    writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [web, silent, exits, none] }));
    const s = startSession({ stamp: true, env: cmdEnv(dirs, { PATH: `${path.dirname(npm)}:${path.dirname(node)}:/usr/bin:/bin`,
      npm_config_update_notifier: "false", npm_config_cache: path.join(dirs.root, "npm-cache") }) });
    const dev = (pane, state, from = 0) => s.find((l) => l.event === "browser" && l.payload.pane === pane &&
      l.payload.dev?.state === state, `${pane} ${state}`, { from });

    assert.deepEqual((await s.call("browser_dev", {})).ok, null);
    assert.deepEqual((await s.call("browser_dev", { folder: null })).ok, null);
    assert.deepEqual((await s.call("browser_dev", { folder: "" })).ok, null);
    assert.deepEqual((await s.call("browser_dev", { folder: none })).ok, null);
    assert.equal((await s.call("browser_dev", { folder: dirs.home })).error, "Pick that folder again");
    assert.deepEqual((await s.call("browser_dev", { folder: web })).ok, { show: "npm run dev", url: `http://localhost:${port}` });
    assert.equal((await s.call("browser_dev_start", { pane: "p1", folder: "", show: "npm run dev" })).error,
      "Pick a folder first");
    const before = s.lines.length;
    assert.equal((await s.call("browser_dev_start", { pane: "p1", folder: web, show: "npm run de" })).error,
      "The dev server setup changed. Look at the button again.");
    assert.ok(!s.lines.slice(before).some((l) => l.event), "a refused start sends nothing");

    assert.equal((await s.call("browser_dev_start", { pane: "p1", folder: web, show: "npm run dev" })).ok, null);
    assert.deepEqual((await dev("p1", "starting")).payload.dev, { state: "starting", show: "npm run dev" });
    const shown = await s.find((l) => l.event === "browser" && l.payload.open, "the page shown");
    assert.deepEqual(shown.payload, { pane: "p1", open: true, dev: { state: "running", url: `http://localhost:${port}/` } });
    // The first line goes out at once; the lines right behind it wait for a later one, or for the end.
    await s.find((l) => l.event === "browser" && l.payload.dev?.state === "running" && "out" in l.payload.dev,
      "the first output");
    assert.equal(s.lines.filter((l) => l.payload?.open).length, 1);
    const tree = JSON.parse(readFileSync(path.join(web, "tree.json"), "utf8"));
    assert.ok(groupMembers(tree.group).length >= 3, "npm, its shell, the server and its child share a group");
    assert.equal((await s.call("browser_state", { pane: "p1" })).ok.dev, true);

    const stopAt = s.lines.length;
    assert.equal((await s.call("browser_dev_stop", { pane: "p1" })).ok, null);
    const stopped = await dev("p1", "stopped", stopAt);
    assert.ok(stopped.payload.dev.out.includes(`\x1b[1mhttp://localhost:${port}/\x1b[0m.`), "escapes stay in the output");
    await gone(() => groupMembers(tree.group).length === 0, "the server's group");
    await gone(() => !runs(tree.away), "the child that left the group");
    assert.equal((await s.call("browser_dev_stop", { pane: "p1" })).ok, null);

    // A server that prints nothing is found by its port, soon after it listens.
    const silentAt = s.lines.length;
    await s.call("browser_dev_start", { pane: "p2", folder: silent, show: "npm run dev" });
    const found = await s.find((l) => l.event === "browser" && l.payload.pane === "p2" && l.payload.open, "the silent page",
      { from: silentAt });
    assert.equal(found.payload.dev.url, `http://localhost:${silentPort}/`);
    const silentTree = JSON.parse(readFileSync(path.join(silent, "tree.json"), "utf8"));
    const listening = silentTree.listening;
    assert.ok(found.at - listening < 1600, `shown ${found.at - listening} ms after it listened`);
    // A second start cancels the first run; closing the pane's browser stops the second with no output.
    const againAt = s.lines.length;
    await s.call("browser_dev_start", { pane: "p2", folder: web, show: "npm run dev" });
    await dev("p2", "stopped", againAt);
    await dev("p2", "starting", againAt);
    await s.find((l) => l.event === "browser" && l.payload.pane === "p2" && l.payload.open, "the second run's page",
      { from: againAt });
    const secondTree = await nextTree(web, tree);
    const closeAt = s.lines.length;
    assert.equal((await s.call("browser_close", { pane: "p2" })).ok, null);
    assert.deepEqual((await dev("p2", "stopped", closeAt)).payload.dev, { state: "stopped", out: "" });

    // A script that fails ends with its code and its last lines.
    await s.call("browser_dev_start", { pane: "p3", folder: exits, show: "npm run dev" });
    const ended = await dev("p3", "ended");
    assert.equal(ended.payload.dev.code, 2);
    assert.match(ended.payload.dev.out, /bye/);
    assert.deepEqual(Object.keys(ended.payload.dev), ["state", "code", "out"]);
    // The program ends while the closed pane's server may still be in its grace after the ask to end: the
    // child that left its group is ended with the program, not left running.
    assert.deepEqual(await s.end(), { code: 0, signal: null });
    await allEnded(silentTree, "the cancelled silent server");
    await allEnded(secondTree, "the closed pane's server");
  });

  // Each road that ends a server ends all of it, the child that called setsid included: a restart, the
  // pane's close, the program's own end (its input's or a quit by signal), and a kill -9 of the program
  // (its watcher sweeps then).
  test("no process of a server outlives a restart, a pane's close, the program's end, a quit by signal or its kill",
    { timeout: 90000 }, async () => {
      const dirs = cmdDirs("dev-end", { more: ["work"] });
      const folders = [];
      // Each server takes a free port itself: a port picked here is not held until the server listens on
      // it, and another test's connection may take it meanwhile.
      for (let i = 0; i < 6; ++i)
        folders.push(project(dirs.work, `w${i}`, "node server.js --port 0", { "server.js": serverJs }));
      writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders }));
      const env = cmdEnv(dirs, { PATH: `${path.dirname(npm)}:${path.dirname(node)}:/usr/bin:/bin`,
        npm_config_update_notifier: "false", npm_config_cache: path.join(dirs.root, "npm-cache") });
      const start = async (s, pane, folder) => {
        const file = path.join(folder, "tree.json");
        rmSync(file, { force: true });
        assert.equal((await s.call("browser_dev_start", { pane, folder, show: "npm run dev" })).ok, null);
        await gone(() => existsSync(file), `the tree file of ${folder}`, 20000).catch(() => assert.fail(`${folder} did not start`));
        return JSON.parse(readFileSync(file, "utf8"));
      };

      const s = startSession({ env });
      const first = await start(s, "p1", folders[0]);
      const second = await start(s, "p1", folders[1]);
      await allEnded(first, "the restarted server");
      assert.equal((await s.call("browser_close", { pane: "p1" })).ok, null);
      await allEnded(second, "the closed pane's server");
      const third = await start(s, "p2", folders[2]);
      assert.deepEqual(await s.end(), { code: 0, signal: null });
      await allEnded(third, "the server of the program that ended");
      // A logout's SIGTERM and a terminal's Ctrl-C are the user's quit, with the same end.
      for (const [i, signal] of [[4, "SIGTERM"], [5, "SIGINT"]]) {
        const quit = startSession({ env });
        const tree = await start(quit, "p1", folders[i]);
        process.kill(quit.pid, signal);
        assert.deepEqual(await quit.exited, { code: 0, signal: null }, signal);
        await allEnded(tree, `the server of the program that took ${signal}`);
      }

      const killed = startSession({ env });
      const fourth = await start(killed, "p1", folders[3]);
      killed.kill("SIGKILL");
      await allEnded(fourth, "the server of the program that was killed");
    });
});
