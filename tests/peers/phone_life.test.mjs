// The phones' sessions over the life of a real corvella-cmd --session in a network namespace of its own
// on the test network of tailnet.mjs: the program's end with phones still connected, and a flood of
// calls from many phones, reached through a Unix socket whose far end inside the namespace is
// 127.0.0.1:8797.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { openSocket } from "./phone_channel_ws.mjs";
import { cmd, notBuilt, startSession } from "./session.mjs";
import { startTailnet, tailnetMissing, tools, until } from "./tailnet.mjs";

const local = "http://127.0.0.1:8797";

// Passes every connection on the Unix socket `<prefix>-<n>` to 127.0.0.1:8797 inside the namespace from
// 127.0.0.<n>, for n from 1 to `count`: the server holds only so many connections from one address.
const forwarder = `const net = require("net");
const [prefix, count] = [process.argv[1], Number(process.argv[2])];
let listening = 0;
for (let n = 1; n <= count; n++) {
  net.createServer((c) => {
    const s = net.connect({ port: 8797, host: "127.0.0.1", localAddress: "127.0.0." + n });
    c.pipe(s); s.pipe(c);
    for (const [a, b] of [[c, s], [s, c]]) { a.on("error", () => b.destroy()); a.on("close", () => b.destroy()); }
  }).listen(prefix + "-" + n, () => { if (++listening === count) console.log(JSON.stringify({ ready: true })); });
}`;
const sources = 4;
// A sanitizer's allocator keeps freed blocks back for a while and adds shadow memory of its own, so the
// program's resident size says nothing of what it holds there.
const sanitized = !notBuilt && /\blib[at]san\.so/.test(execFileSync("/usr/bin/ldd", [cmd], { encoding: "utf8" }));

// One computer with its server on, one phone paired by curl, and a way to open that phone's sockets from
// 127.0.0.<from>.
async function desk(label) {
  const net = await startTailnet(label, ["desk"]);
  const [node] = net.nodes;
  assert.equal((await node.session.call("remote_set", { on: true })).ok.on, true);
  await node.session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start");
  const socketPath = path.join(node.dirs.root, "ws.sock");
  const relay = startSession({ env: { PATH: "/usr/bin:/bin" }, ms: 20000,
    program: [tools.nsenter, `--net=/proc/${node.session.pid}/ns/net`, process.execPath, "-e", forwarder, socketPath, String(sources)] });
  await relay.find((l) => l.ready, "the forwarder");
  const code = (await node.session.call("remote_code")).ok;
  const out = node.curl(["-i", "-X", "POST", `${local}/pair`, "-H", "content-type: application/json",
    "--data", JSON.stringify({ code: code.digits, name: "Pixel" })]);
  const token = /corvella_device=([0-9a-f]{64});/.exec(out)?.[1];
  assert.ok(token, out);
  const open = async (from = 1) => {
    const socket = await openSocket(`${socketPath}-${from}`, { headers: { Cookie: `corvella_device=${token}`, Origin: local } });
    assert.equal(socket.status, 101);
    return socket;
  };
  return { net, node, open };
}

// The program's open sockets: its listeners and every connection it still holds.
const sockets = (pid) => readdirSync(`/proc/${pid}/fd`).filter((f) => { try { return readlinkSync(`/proc/${pid}/fd/${f}`).startsWith("socket:"); } catch { return false; } }).length;
// The program's resident memory in bytes.
const resident = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;

test("the program ends cleanly while three phones are connected, one of them in the middle of a call",
  { skip: tailnetMissing, timeout: 120000 }, async () => {
    const { net, node, open } = await desk("phone-exit");
    const phones = [await open(), await open(), await open()];
    for (const phone of phones) assert.ok((await phone.call("load", {})).ok);
    phones[0].send(JSON.stringify({ id: "late", cmd: "load", args: {} }));
    const how = await node.session.end();
    assert.deepEqual(how, { code: 0, signal: null });
    for (const phone of phones) await phone.closed;
    await net.end();
  });

test("two hundred phones flooding calls hold the program's memory to a bound, and it answers once they have gone",
  { skip: tailnetMissing, timeout: 180000 }, async () => {
    const { net, node, open } = await desk("phone-flood");
    const pid = node.session.pid;
    // A first phone's calls warm up what the program keeps anyway.
    const first = await open();
    for (let i = 0; i < 20; i++) assert.ok((await first.call("models", {})).ok !== undefined);
    first.close();
    await first.closed;
    const before = resident(pid);
    const held = sockets(pid);

    // Each phone sends far more calls than the program answers: what waits stays in the phones' sockets.
    // They come from four addresses, up to the most the server holds from one address from the three the
    // first phone did not use: one more from a full one is refused while those it holds go on.
    const phones = [];
    for (let i = 0; i < 200; i++) phones.push(await open(i < 192 ? Math.floor(i / 64) + 2 : 1));
    // Closed at once: the request may not even have been written.
    await assert.rejects(open(2), /closed before the handshake answer|EPIPE|ECONNRESET/);
    assert.ok((await phones[63].call("models", {})).ok !== undefined);
    let peak = before;
    const ends = Date.now() + 8000;
    while (Date.now() < ends) {
      for (const phone of phones) for (let k = 0; k < 10; k++) phone.send(JSON.stringify({ id: k, cmd: "models", args: {} }));
      peak = Math.max(peak, resident(pid));
      await new Promise((r) => setTimeout(r, 1000));
    }
    for (const phone of phones) phone.destroy();
    if (!sanitized) assert.ok(peak <= before + 200 * 1024 * 1024, `before ${before >> 20} MB, peak ${peak >> 20} MB`);
    // Every session has ended once the program holds no more sockets than before the flood.
    await until(() => sockets(pid) <= held, "the end of the phones' sessions", 60000);
    const last = await open();
    assert.ok((await last.call("newer", {})).ok === false);
    last.close();
    await last.closed;
    // What the sessions held is handed back soon after they end (a sanitizer's own pools keep it).
    if (!sanitized) await until(() => resident(pid) <= before + 50 * 1024 * 1024,
      `the memory's return from ${resident(pid) >> 20} MB to within 50 MB of ${before >> 20} MB (peak ${peak >> 20} MB)`, 10000);
    assert.deepEqual(await node.session.end(), { code: 0, signal: null });
    await net.end();
  });

test("the phones' copy of the chat list is made when the server starts, not at the first change",
  { skip: tailnetMissing, timeout: 120000 }, async () => {
    const { net, node, open } = await desk("phone-copy");
    const chats = path.join(node.dirs.data, "chats.json");
    const list = (title) => JSON.stringify([{ id: "c1", title, panes: [{ id: "p1", messages: [] }] }]);
    writeFileSync(chats, list("At the start"));
    assert.equal((await node.session.call("remote_set", { on: false })).ok.on, false);
    const from = node.session.lines.length;
    assert.equal((await node.session.call("remote_set", { on: true })).ok.serving, true);
    await node.session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start", { from });
    // Written behind the program's back: the copy the start made stays what the phones see.
    writeFileSync(chats, list("Later"));
    const phone = await open();
    assert.deepEqual((await phone.call("load", {})).ok.chats.map((c) => c.title), ["At the start"]);
    phone.close();
    await phone.closed;
    assert.deepEqual(await node.session.end(), { code: 0, signal: null });
    await net.end();
  });

// Bytes the program has read so far, from files and sockets alike.
const readSoFar = (pid) => Number(/rchar:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/io`, "utf8"))[1]);

// Under a sanitizer the start's read of the 40,000 chats outlasts the calls' waits: the race is one of the
// plain build's timing.
test("what the window sends while a start reads the stored chat list reaches the phones",
  { skip: tailnetMissing || (sanitized && "a sanitized build reads the stored list too slowly for it"), timeout: 120000 },
  async () => {
    const { net, node, open } = await desk("phone-copy-race");
    const pid = node.session.pid;
    // Many chats, so that the copy takes a while to parse and build after its bytes are in.
    const stored = JSON.stringify(Array.from({ length: 40000 }, (_, i) =>
      ({ id: `s${i}`, title: `Stored ${i}`, panes: [{ id: `p${i}`, messages: [{ role: "user", text: "Hi" }] }] })));
    writeFileSync(path.join(node.dirs.data, "chats.json"), stored);
    assert.equal((await node.session.call("remote_set", { on: false })).ok.on, false);
    const bytes = readSoFar(pid);
    let started = false;
    const starting = node.session.call("remote_set", { on: true }).then((line) => { started = true; return line; });
    await until(() => readSoFar(pid) >= bytes + stored.length, "the read of the stored list", 30000);
    // From the moment the list's bytes are in until the start has answered, a new chat at every turn.
    const sent = [];
    do {
      const id = `late${sent.length}`;
      node.session.send("remote_sync", { delta: { chats: [{ id, title: id, panes: [{ id: `${id}-p`, messages: [] }] }] } });
      sent.push(id);
      await new Promise((r) => setTimeout(r, 2));
    } while (!started);
    assert.equal((await starting).ok.serving, true);
    // Answered after every remote_sync before it: the window's commands are taken in order.
    assert.ok((await node.session.call("remote_state", {})).ok);
    const phone = await open();
    const ids = new Set((await phone.call("load", {})).ok.chats.map((c) => c.id));
    assert.ok(ids.has("s0") && ids.has("s39999"));
    assert.deepEqual(sent.filter((id) => !ids.has(id)), []);
    phone.close();
    await phone.closed;
    assert.deepEqual(await node.session.end(), { code: 0, signal: null });
    await net.end();
  });
