// Runs the real program under a private X server, driven through WebKitWebDriver.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { assertCleanEnd } from "../peers/exits.mjs";

// The client's loggers read their level when loaded. Its failures reach us as thrown errors anyway, and
// it logs one for every session end, because the program quits with its window before the driver answers.
process.env.WDIO_LOG_LEVEL ??= "silent";
const { default: WebDriver } = await import("webdriver");

// The build folder beside this source tree, unless CORVELLA_BUILD names another.
export const buildDir = process.env.CORVELLA_BUILD || fileURLToPath(new URL("../../build", import.meta.url));
export const binary = path.join(buildDir, "corvella");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns something truthy and returns that; fails with `what` after `timeout` ms.
export async function waitFor(fn, { timeout = 10000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(interval);
  }
}

// A fresh HOME, data folder and runtime folder, each private as the program expects.
// files: names in the data folder and the text each starts with, e.g. {"chats.json": "[]"}.
export function makeDirs({ files = {} } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-pages-"));
  const dirs = { root, home: path.join(root, "home"), data: path.join(root, "data"), runtime: path.join(root, "run") };
  for (const d of [dirs.home, dirs.data, dirs.runtime]) fs.mkdirSync(d, { mode: 0o700 });
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(dirs.data, name);
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    fs.writeFileSync(file, text, { mode: 0o600 });
  }
  return dirs;
}

export function removeDirs(dirs) {
  fs.rmSync(dirs.root, { recursive: true, force: true });
}

// The environment a run of ours gets: nothing of the caller's data folder or session leaks in. Its session
// bus is none unless the test gives one: without an address, GLib would start a bus on the X display
// with dbus-launch, which outlives the test. Its cache folder is named as the one its home implies:
// Mesa, which draws the window, finds the account's home folder itself when none is named, not $HOME,
// and would leave its shader cache in the real one.
export function appEnv(dirs, display, extra = {}) {
  const env = { ...process.env, HOME: dirs.home, CORVELLA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.runtime,
    DISPLAY: `:${display}`, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dirs.runtime, "no-bus")}` };
  for (const k of ["CORVELLA_HIDDEN", "CORVELLA_TEST", "CORVELLA_TEST_API", "WAYLAND_DISPLAY",
    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"])
    delete env[k];
  env.XDG_CACHE_HOME = path.join(dirs.home, ".cache");
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined || v === null) delete env[k];
    else env[k] = String(v);
  }
  return env;
}

// Its own process group, so that stopping it takes whatever it started too.
function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], detached: true, ...options });
  child.output = "";
  child.errors = "";
  child.stdout?.on("data", (d) => (child.output += d));
  child.stderr?.on("data", (d) => {
    child.output += d;
    child.errors += d;
  });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

// How the child ended, or null if it still runs after `ms`.
export function exitWithin(child, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)));
  return Promise.race([child.exited, late]).finally(() => clearTimeout(timer));
}

export async function kill(child, { grace = 3000 } = {}) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const signal = (s) => {
    try {
      process.kill(-child.pid, s);
    } catch {
      // already gone
    }
  };
  signal("SIGTERM");
  if (!(await exitWithin(child, grace))) {
    signal("SIGKILL");
    await child.exited;
  }
}

// Ends a program of ours as the user's quit (SIGTERM) and fails unless it then ended cleanly: status 0, no
// signal, no sanitizer's report. One still running after `grace` ms is killed, and that fails too.
export async function end(child, what = path.basename(child.spawnfile), { grace = 15000 } = {}) {
  const over = child.exitCode !== null || child.signalCode !== null;
  let how = over ? { code: child.exitCode, signal: child.signalCode } : null;
  if (!how) {
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    try {
      process.kill(child.pid, "SIGTERM");
    } catch {
      // it is ending already
    }
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), grace)));
    how = await Promise.race([exited, late]).finally(() => clearTimeout(timer));
  }
  if (!how) {
    await kill(child, { grace: 0 });
    assert.fail(`${what} did not end within ${grace} ms of SIGTERM; it printed: ${(child.output ?? "").slice(-3000)}`);
  }
  return assertCleanEnd(how, what, child.errors);
}

// The window program as the driver starts it: a small program between the two passes signals on and
// notes how the window program ended in `note`, which the driver, its parent, would otherwise keep.
function noted(program, note) {
  const between = `${note}.mjs`;
  fs.writeFileSync(between, `#!${process.execPath}
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
const child = spawn(${JSON.stringify(program)}, process.argv.slice(2), { stdio: "inherit" });
writeFileSync(${JSON.stringify(`${note}.pid`)}, String(child.pid));
for (const s of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(s, () => child.kill(s));
child.on("exit", (code, signal) => {
  writeFileSync(${JSON.stringify(note)}, JSON.stringify({ code, signal }));
  process.exit(code === 0 ? 0 : 1);
});
`, { mode: 0o755 });
  const read = (file) => {
    try {
      return fs.readFileSync(file, "utf8");
    } catch {
      return null;
    }
  };
  return {
    between,
    pid: () => Number(read(`${note}.pid`)) || null,
    how: () => JSON.parse(read(note) ?? "null"),
  };
}

// Xvfb picks a free display itself and says which; parallel test files never race for one.
export async function startDisplay({ size = "1280x900" } = {}) {
  // By default an X server starts over when its last client leaves, and a client that comes while it
  // does can find no display: the check below is such a client.
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${size}x24`, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"], detached: true,
  });
  let errors = "";
  xvfb.stderr.on("data", (d) => (errors += d));
  xvfb.exited = new Promise((resolve) => xvfb.on("exit", (code, signal) => resolve({ code, signal })));
  let timer;
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(Number(text.trim()));
    });
    xvfb.exited.then(() => reject(new Error(`Xvfb did not start: ${errors}`)));
    timer = setTimeout(() => reject(new Error("Xvfb gave no display in time")), 15000);
  }).catch(async (e) => {
    await kill(xvfb);
    throw e;
  }).finally(() => clearTimeout(timer));
  // On a loaded machine the first client can come before the server takes any: wait until one is
  // answered, so that a program started next never finds no display.
  for (const end = Date.now() + 15000; ;) {
    try {
      await run("xwininfo", ["-root", "-display", `:${display}`]);
      break;
    } catch (e) {
      if (Date.now() > end) {
        await kill(xvfb);
        throw new Error(`Xvfb on :${display} answered no client: ${e.message} ${errors}`);
      }
      await new Promise((wake) => setTimeout(wake, 50));
    }
  }
  // What the server said, for a test that finds its display gone.
  return { display, stop: () => kill(xvfb), said: () => errors };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function driverPath() {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir || ".", "WebKitWebDriver");
    if (fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/WebKitWebDriver";
}

// WebKitWebDriver picks the port of the program's inspector server by itself, and on a loaded machine
// another process can take it first: the program says so and the session never comes. Such a start is
// made again from the beginning, as is one whose driver finds the port we gave it taken.
const PORT_TAKEN = "Failed to start remote inspector server";
const DRIVER_PORT_TAKEN = "Unable to listen for HTTP server";

// Whether the process itself listens on the TCP port (of 127.0.0.1 or any address).
function listensOn(pid, port) {
  const hex = ":" + port.toString(16).toUpperCase().padStart(4, "0");
  const inodes = new Set();
  // The process's own network namespace: it may not be ours.
  for (const table of [`/proc/${pid}/net/tcp`, `/proc/${pid}/net/tcp6`]) {
    let text = "";
    try {
      text = fs.readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === "0A" && f[1].endsWith(hex)) inodes.add(f[9]);
    }
  }
  if (!inodes.size) return false;
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      return !!m && inodes.has(m[1]);
    } catch {
      return false;
    }
  });
}

// A port of 127.0.0.1 in the network namespace of the process `pid`, reached from ours: a relay there
// listens on a Unix socket (a file, so namespaces do not part it) and one here on a free local port.
async function relayInto({ pid, nsenter }, port, root) {
  const socket = path.join(root, `relay-${port}.sock`);
  const inside = start(nsenter, [`--net=/proc/${pid}/ns/net`, process.execPath, "-e",
    `const net = require("node:net");
     net.createServer((c) => { const t = net.connect(${port}, "127.0.0.1"); c.pipe(t).pipe(c);
       c.on("error", () => t.destroy()); t.on("error", () => c.destroy()); }).listen(${JSON.stringify(socket)});`]);
  await waitFor(() => fs.existsSync(socket), { timeout: 10000, what: "the relay into the namespace" });
  const here = net.createServer((c) => {
    const t = net.connect(socket);
    c.pipe(t).pipe(c);
    c.on("error", () => t.destroy());
    t.on("error", () => c.destroy());
  });
  await new Promise((resolve, reject) => here.once("error", reject).listen(0, "127.0.0.1", resolve));
  return {
    port: here.address().port,
    stop: async () => {
      here.close();
      await kill(inside);
    },
  };
}

// Starts Corvella through WebKitWebDriver and opens a session on its main window.
// env: extra variables for the program (undefined removes one); args: extra program arguments;
// files: what the data folder holds before the start (see makeDirs); dirs: the folders of an earlier
// run to start on again, which this run leaves in place; program: another program file to start in
// place of the build's (a copy that a test may let be replaced); netns: the pid of a process in whose
// network namespace the driver and the program run, and the nsenter that gets them there: {pid, nsenter}.
// The stop ends the program as the user's quit and fails unless it ended with status 0 and no signal;
// endsBy names the signal of a test that kills the program itself.
export async function startApp(options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(options);
    } catch (e) {
      if (!e.portTaken || attempt === 3) throw e;
    }
  }
}

let starts = 0;

async function startOnce({ env = {}, args = [], files = {}, dirs: given, program = binary, netns, endsBy = null }) {
  const dirs = given ?? makeDirs({ files });
  const undo = given ? [] : [() => removeDirs(dirs)];
  const watched = noted(program, path.join(dirs.root, `ended-${process.pid}-${++starts}`));
  let driver = null;
  let ended = null;
  // How the program ended: asked to quit by SIGTERM unless it has ended by itself.
  const quit = async () => {
    const pid = watched.pid();
    if (!pid) return;
    if (!watched.how() && !endsBy) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // ending already
      }
    }
    ended = await waitFor(watched.how, { timeout: 15000, interval: 50, what: "the program's end after SIGTERM" })
      .catch(() => {
        try { process.kill(pid, "SIGKILL"); } catch { /* gone */ }
        return { code: null, signal: "SIGKILL", late: true };
      });
  };
  const stop = async () => {
    const steps = undo.splice(0).reverse();
    try {
      await quit();
    } catch {
      // judged below
    }
    for (const step of steps) {
      try {
        await step();
      } catch {
        // keep tearing down the rest
      }
    }
    if (!ended) return;
    const said = driver?.output ?? "";
    const last = said.slice(-3000);
    try {
      if (ended.late) assert.fail(`The program did not end within 15 s of SIGTERM and was killed; it printed: ${last}`);
      if (endsBy) assert.deepEqual(ended, { code: null, signal: endsBy }, `the program's end; it printed: ${last}`);
      else assertCleanEnd(ended, "The program", said);
    } catch (e) {
      // The failure skips the rest of the caller's teardown, whose servers would keep this process waiting
      // until its time limit: once the failure has been reported, the process ends.
      setTimeout(() => process.exit(1), 10000).unref();
      throw e;
    }
  };
  try {
    const x = await startDisplay();
    undo.push(x.stop);
    const port = await freePort();
    // The driver hands its own environment to the program it starts.
    const driverArgs = [driverPath(), `--port=${port}`, "--host=127.0.0.1"];
    driver = start(netns ? netns.nsenter : driverArgs.shift(),
      netns ? [`--net=/proc/${netns.pid}/ns/net`, ...driverArgs] : driverArgs, {
      env: appEnv(dirs, x.display, { CORVELLA_TEST: "1", USERNAME: "Tess Tester", ...env }),
    });
    undo.push(() => kill(driver));
    let reach = port;
    if (netns) {
      const relay = await relayInto(netns, port, dirs.root);
      undo.push(relay.stop);
      reach = relay.port;
    }
    // The program's output reaches us through the driver, which started it.
    const printed = () => `\nThe program printed: ${driver.output.slice(-4000) || "nothing"}`;
    // The driver's own port can be taken between our pick and its start: it then ends, and a /status
    // answer would come from whoever took the port. So the driver must hold the port itself.
    let taken = false;
    await waitFor(async () => {
      if (driver.output.includes(DRIVER_PORT_TAKEN)) taken = true;
      if (taken || driver.exitCode !== null) return true;
      if (!listensOn(driver.pid, port)) return false;
      const res = await fetch(`http://127.0.0.1:${reach}/status`);
      return res.ok;
    }, { timeout: 15000, what: "WebKitWebDriver" });
    if (taken) throw Object.assign(new Error(`WebKitWebDriver found its port taken: ${driver.output}`), { portTaken: true });
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${driver.output}`);
    const opening = WebDriver.newSession({
      hostname: "127.0.0.1",
      port: reach,
      path: "/",
      logLevel: "error",
      connectionRetryCount: 0,
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: watched.between, args: ["--automation", ...args] } },
        firstMatch: [{}],
      },
    });
    opening.catch(() => {});  // a start given up below fails this request later
    let watch;
    const portTaken = new Promise((_, reject) => {
      watch = setInterval(() => {
        if (!driver.output.includes(PORT_TAKEN)) return;
        reject(Object.assign(new Error(`The program's inspector server found its port taken.${printed()}`), { portTaken: true }));
      }, 100);
    });
    const session = await Promise.race([opening, portTaken]).catch((e) => {
      if (!e.portTaken) e.message += printed();
      throw e;
    }).finally(() => clearInterval(watch));
    undo.push(() => session.deleteSession());
    // A session that ends mid-test means the program ended: say what it printed on the way out.
    const said = (e) => {
      if (/invalid session id/i.test(e?.message ?? "") && !e.message.includes("The program printed")) e.message += printed();
      throw e;
    };
    const scripts = new Set(["executeScript", "executeAsyncScript"]);
    // The session's own properties are fixed, so the stand-in forwards to it rather than wrapping it.
    const client = new Proxy({}, {
      get(_, name) {
        const value = Reflect.get(session, name, session);
        if (typeof value !== "function") return value;
        if (scripts.has(name)) return (...a) => value.apply(session, a).catch(said);
        return value.bind(session);
      },
    });
    // program(): the window program's pid, once started.
    return { client, stop, dirs, display: x.display, driver, program: watched.pid };
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
}

// The window as a PNG. The driver answers once the page paints, and a still page (no caret, nothing
// moving) may not paint again: a faint animation on one corner pixel keeps frames coming meanwhile.
export async function screenshot(client) {
  await client.executeScript(`const d = document.createElement("div"); d.id = "shot-tick";
    d.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
    document.documentElement.append(d); d.animate([{ opacity: 0 }, { opacity: 0.01 }], { duration: 400, iterations: Infinity });
    return true;`, []);
  try {
    return Buffer.from(await client.takeScreenshot(), "base64");
  } finally {
    await client.executeScript(`document.getElementById("shot-tick")?.remove(); return true;`, []).catch(() => {});
  }
}

// Hands the page an event exactly as the backend does, through the shell's delivery function.
export function deliver(client, event, payload, target) {
  return client.executeScript(
    "window.__CORVELLA_INTERNALS__.deliver(arguments[0], arguments[1], arguments[2]);",
    [event, JSON.stringify(payload), target ?? null],
  );
}

// Runs an async function's source in the page and returns what it resolved with. A rejection comes
// back as {rejected: message} for an Error, {rejectedRaw: text} for anything else, so a test can tell
// the two apart.
export async function inPage(client, fnSource, ...args) {
  const script = `const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    Promise.resolve().then(() => (${fnSource})(...args)).then(
      (value) => done({ value: value === undefined ? null : value }),
      (e) => done(e instanceof Error ? { rejected: e.message } : { rejectedRaw: String(e) }));`;
  const out = await client.executeAsyncScript(script, args);
  if ("value" in out) return out.value;
  const err = new Error(out.rejected ?? out.rejectedRaw);
  err.fromPage = out;
  throw err;
}

// Starts the program directly (no driver) under the given display.
export function spawnApp(dirs, display, { env = {}, args = [] } = {}) {
  return start(binary, args, { env: appEnv(dirs, display, env) });
}

const run = promisify(execFile);

// The top-level windows with this name that are mapped on the display.
export async function mappedWindows(display, name = "Corvella") {
  const { stdout } = await run("xwininfo", ["-root", "-children", "-display", `:${display}`]);
  const ids = [];
  for (const line of stdout.split("\n")) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "(.*)":/);
    if (m && m[2] === name) ids.push(m[1]);
  }
  const mapped = [];
  for (const id of ids) {
    try {
      const info = await run("xwininfo", ["-id", id, "-display", `:${display}`]);
      if (/Map State: IsViewable/.test(info.stdout)) mapped.push(id);
    } catch {
      // gone between the two calls
    }
  }
  return mapped;
}

// Once the page has drawn its first view and its stored list, every row with its messages: the window
// draws the first view before the list comes. `chats` is how many rows ("some": at least one), `view`
// whether a chat must be on screen, and `also` more of the page's script that must hold.
export function pageStarted(client, { chats = 1, view = true, also = "true", what = "the first chat", timeout } = {}) {
  const rows = chats === "some" ? "all().length > 0" : `all().length === ${chats}`;
  return waitFor(() => client.executeScript(`return typeof all === 'function' && ${rows} && ${view ? "!!view && " : ""}` +
    `!listComing && !unread.size && (${also})`, []), { what, ...(timeout ? { timeout } : {}) });
}

// Runs `fn(client, app)` against a fresh program whose gateway is up, and always tears it down.
export async function withApp(fn, options) {
  const app = await startApp(options);
  try {
    await waitFor(() => app.client.executeScript("return !!(window.corvella && document.querySelector('.winbar'))", []),
      { what: "the gateway" });
    await fn(app.client, app);
  } finally {
    await app.stop();
  }
}

// The installed Claude Code, put on PATH as "claude" in a folder of its own, and the environment that
// makes it answer on the plan through the loopback fake at `fakeUrl`.
export const claudeInstalled = fileURLToPath(
  new URL("../../node_modules/@anthropic-ai/claude-code-linux-x64/claude", import.meta.url));
export function claudeOnPath(fakeUrl) {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-bin-"));
  fs.symlinkSync(claudeInstalled, path.join(bin, "claude"));
  return {
    bin,
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      ANTHROPIC_BASE_URL: fakeUrl,
      ANTHROPIC_AUTH_TOKEN: "dummy",
      ANTHROPIC_API_KEY: undefined,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    },
    remove: () => fs.rmSync(bin, { recursive: true, force: true }),
  };
}
