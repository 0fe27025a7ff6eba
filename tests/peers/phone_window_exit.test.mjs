// The real window (build/corvella under a private X server, driven through WebKitWebDriver) in a network
// namespace of the test network of tailnet.mjs, with its server on and three phones connected: the
// program's end, however it is asked for, is status 0 and no signal.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { binary, startApp, waitFor } from "../pages/harness.mjs";
import { openSocket } from "./phone_channel_ws.mjs";
import { command, startSession } from "./session.mjs";
import { startTailnet, tailnetMissing, tools } from "./tailnet.mjs";

const skip = tailnetMissing || (!existsSync(binary) && "the window is not built");
const local = "http://127.0.0.1:8797";
const token = "7".repeat(64);

// Passes every connection on the Unix socket `path` to 127.0.0.1:8797 inside the namespace, until its
// input closes.
const forwarder = `const net = require("net");
process.stdin.on("end", () => process.exit(0)).resume();
net.createServer((c) => {
  const s = net.connect({ port: 8797, host: "127.0.0.1" });
  c.pipe(s); s.pipe(c);
  for (const [a, b] of [[c, s], [s, c]]) { a.on("error", () => b.destroy()); a.on("close", () => b.destroy()); }
}).listen(process.argv[1], () => console.log(JSON.stringify({ ready: true })));`;

// How the program is asked to end, given the window's driver and the program's pid.
const ends = [
  ["its main window's end", (client) => client.executeScript(
    `window.__CORVELLA_INTERNALS__.invoke("window", { what: "end" }).catch(() => {});`, []).catch(() => {})],
  ["SIGTERM", (client, pid) => process.kill(pid, "SIGTERM")],
];

for (const [how, end] of ends)
  test(`the window ends with status 0 and no signal at ${how}, with three phones connected and one mid-call`,
    { skip, timeout: 150000 }, async () => {
      const net = await startTailnet(`window-exit-${ends.findIndex(([h]) => h === how)}`, ["desk"], { bare: ["desk"] });
      const [node] = net.nodes;
      let app, relay;
      try {
        // A phone already paired, with the remote right, and the switch on.
        assert.ok((await command("remote_state", {}, node.env)).ok);
        const devicesFile = path.join(node.dirs.data, "sync", "devices.json");
        const devices = JSON.parse(readFileSync(devicesFile, "utf8"));
        devices.on = true;
        devices.peers = [{ id: "p1", name: "Phone", kind: "browser", may: { remote: true, sync: false, work: false },
          added: 1, seen: 2, inh: createHash("sha256").update(token).digest("hex") }];
        writeFileSync(devicesFile, JSON.stringify(devices));
        // The program under a shell that keeps how it ended, since the driver is the one that starts it.
        const status = path.join(node.dirs.root, "status");
        const pidFile = path.join(node.dirs.root, "pid");
        const program = path.join(node.dirs.bin, "corvella-kept");
        writeFileSync(program, `#!/bin/sh\n'${binary}' "$@" &\necho $! > '${pidFile}'\nwait $!\necho $? > '${status}'\n`,
          { mode: 0o755 });

        app = await startApp({
          dirs: { root: node.dirs.root, home: node.dirs.home, data: node.dirs.data, runtime: node.dirs.run },
          netns: { pid: node.session.pid, nsenter: tools.nsenter }, program,
          env: Object.fromEntries(Object.entries(node.env).filter(([k]) => !["HOME", "CORVELLA_HOME", "XDG_RUNTIME_DIR"].includes(k))),
        });
        const socketPath = path.join(node.dirs.root, "ws.sock");
        relay = startSession({ env: { PATH: "/usr/bin:/bin" }, ms: 60000,
          program: [tools.nsenter, `--net=/proc/${node.session.pid}/ns/net`, process.execPath, "-e", forwarder, socketPath] });
        await relay.find((l) => l.ready, "the forwarder");
        const open = async () => {
          const socket = await openSocket(socketPath, { headers: { Cookie: `corvella_device=${token}`, Origin: local } });
          assert.equal(socket.status, 101);
          return socket;
        };
        // The window starts its server once it is up.
        const first = await waitFor(() => open().catch(() => false), { timeout: 30000, interval: 100, what: "the window's server" });
        const phones = [first, await open(), await open()];
        for (const phone of phones) assert.ok((await phone.call("load", {})).ok);
        phones[0].send(JSON.stringify({ id: "late", cmd: "load", args: {} }));

        await end(app.client, Number(readFileSync(pidFile, "utf8")));
        const ended = await waitFor(() => existsSync(status) && readFileSync(status, "utf8").trim(),
          { timeout: 20000, what: `the program's end; it printed: ${app.driver.output.slice(-2000)}` });
        assert.equal(ended, "0");
        for (const phone of phones) await phone.closed;
      } finally {
        if (app) await app.stop();
        if (relay) assert.deepEqual(await relay.end(), { code: 0, signal: null });
        await net.end();
      }
    });
