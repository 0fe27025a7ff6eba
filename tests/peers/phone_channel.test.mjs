// The phone's command channel of a real corvella-cmd --session, in a network namespace of its own on the
// test network of tailnet.mjs: phones paired by curl open /ws with a small WebSocket client of our own,
// reached through a Unix socket whose far end inside the namespace is 127.0.0.1:8797. The second test
// puts the real Claude Code behind the PC's `ask`, against the loopback fake inside the same namespace.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { openSocket } from "./phone_channel_ws.mjs";
import { claudeInstalled, claudeMissing, filesUnder, startSession } from "./session.mjs";
import { startTailnet, tailnetMissing, tools } from "./tailnet.mjs";

const local = "http://127.0.0.1:8797";
const fakeServer = fileURLToPath(new URL("../fakes/model_server.mjs", import.meta.url));
const fakePort = 8900;

const texts = {
  ask: "Answers run on the PC. Send the message again.",
  pcOnly: "Only on the PC. Keys, limits and these settings never leave your PC.",
  unknown: "Corvella on the PC does not know that. Update Corvella on the PC.",
  folder: "New folders are picked on the PC. Folders you used there are in this list.",
  incomplete: "That chat is not complete",
  picture: "That picture cannot be used",
};

// A program inside the node's namespace, in a group of its own that ends with the test; it prints one
// JSON line once it is ready.
function inside(node, file, args) {
  return startSession({ env: { PATH: "/usr/bin:/bin" }, ms: 20000,
    program: [tools.nsenter, `--net=/proc/${node.session.pid}/ns/net`, file, ...args] });
}

// Passes every connection on a Unix socket to 127.0.0.1:8797 inside the namespace.
const forwarder = `const net = require("net");
net.createServer((c) => {
  const s = net.connect(8797, "127.0.0.1");
  c.pipe(s); s.pipe(c);
  for (const [a, b] of [[c, s], [s, c]]) { a.on("error", () => b.destroy()); a.on("close", () => b.destroy()); }
}).listen(process.argv[1], () => console.log(JSON.stringify({ ready: true })));`;

// One computer "desk" with its server switched on, the way in for the phones, and a pairing by curl.
async function desk(label, { env } = {}) {
  const net = await startTailnet(label, ["desk"], { env });
  const [node] = net.nodes;
  const on = (await node.session.call("remote_set", { on: true })).ok;
  assert.equal(on.on, true, JSON.stringify(on));
  await node.session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start");
  const socketPath = path.join(node.dirs.root, "ws.sock");
  await inside(node, process.execPath, ["-e", forwarder, socketPath]).find((l) => l.ready, "the forwarder");
  // A phone paired by curl with the open code: its token, from the cookie the PC set.
  const pair = async (name) => {
    const code = (await node.session.call("remote_code")).ok;
    const out = node.curl(["-i", "-X", "POST", `${local}/pair`, "-H", "content-type: application/json",
      "--data", JSON.stringify({ code: code.digits, name })]);
    const token = /corvella_device=([0-9a-f]{64});/.exec(out)?.[1];
    assert.ok(token, out);
    const id = node.devices().peers.find((p) => p.name === name).id;
    return { token, id };
  };
  const page = { Origin: local };
  // A phone's socket with its cookie and this page's Origin, unless told otherwise.
  const open = (phone, { headers = { Cookie: `corvella_device=${phone.token}`, ...page }, protocols } = {}) =>
    openSocket(socketPath, { headers, protocols });
  return { net, node, pair, open };
}

const windowEvents = (session, name) => session.lines.filter((l) => l.event === name).map((l) => l.payload);

test("paired phones open the channel, are refused what they may not do, and hear one another's changes",
  { skip: tailnetMissing, timeout: 120000 }, async () => {
    const { net, node, pair, open } = await desk("phone-channel");
    const a = await pair("Pixel");
    const b = await pair("Tablet");
    const stranger = { token: "f".repeat(64) };

    // Refused upgrades change nothing, not even the `seen` stamps.
    const before = readFileSync(path.join(node.dirs.data, "sync", "devices.json"), "utf8");
    const refusals = [
      [{ headers: { Origin: local } }, 401, "Pair this device first"],
      [{ headers: { Cookie: `corvella_device=${stranger.token}`, Origin: local } }, 401, "Pair this device first"],
      [{ headers: { Cookie: `corvella_device=${a.token}` } }, 403, "Not from this page"],
      [{ headers: { Cookie: `corvella_device=${a.token}`, Origin: "http://desk.example.com" } }, 403, "Not from this page"],
      [{ headers: { Origin: "http://evil.example.com" }, protocols: ["corvella", a.token] }, 403, "Not from this page"],
    ];
    for (const [how, status, body] of refusals) {
      const r = await open(a, how);
      assert.deepEqual([r.status, r.body], [status, body], JSON.stringify(how));
      assert.equal(r.messages, undefined);
    }
    assert.equal(readFileSync(path.join(node.dirs.data, "sync", "devices.json"), "utf8"), before);

    // A cookie and no sub-protocol: no Sec-WebSocket-Protocol back. Another computer's page offers the
    // token as a sub-protocol and gets "corvella" back, never the token.
    const phoneA = await open(a);
    assert.equal(phoneA.status, 101);
    assert.equal(phoneA.headers["sec-websocket-protocol"], undefined);
    const elsewhere = { Origin: "http://pc-b.tail1.ts.net:8797" };
    const offered = [
      [elsewhere, ["corvella", b.token], 101, "corvella"],
      [elsewhere, ["x", "corvella", b.token], 101, "corvella"],
      [elsewhere, ["Corvella", b.token], 401, undefined],
      [elsewhere, [b.token, "corvella"], 401, undefined],
      [{ Cookie: `corvella_device=${b.token}`, Origin: local }, ["chat", "corvellas"], 101, undefined],
    ];
    const others = [];
    for (const [headers, protocols, status, echoed] of offered) {
      const s = await open(b, { headers, protocols });
      assert.deepEqual([s.status, s.headers["sec-websocket-protocol"]], [status, echoed], JSON.stringify(protocols));
      if (s.messages) others.push(s);
    }
    for (const s of others.slice(1)) s.close();
    const phoneB = others[0];

    // Calls are answered by their id, "id" first; what is not a call gets nothing and the next one works.
    phoneA.send("not json");
    phoneA.sendBinary(JSON.stringify({ id: "bin", cmd: "newer" }));
    phoneA.ping("hello");
    phoneA.send(JSON.stringify({ cmd: "newer" }));
    const noId = await phoneA.next((m) => m?.id === null, "the answer without an id");
    assert.deepEqual(noId, { id: null, ok: false });
    assert.deepEqual(await phoneA.next((m) => m?.pong !== undefined, "the pong"), { pong: "hello" });
    phoneA.send(JSON.stringify({ id: "x", cmd: 7 }));
    const numbered = await phoneA.next((m) => m?.id === "x", "the numeric cmd's answer");
    assert.deepEqual(Object.keys(numbered), ["id", "err"]);
    assert.equal(numbered.err, texts.unknown);
    assert.ok(!phoneA.messages.some((m) => m?.id === "bin"), "a binary frame is not a call");

    const refused = [
      ["ask", texts.ask], ["remote_forget", texts.pcOnly], ["remote_set", texts.pcOnly], ["save", texts.pcOnly],
      ["key_save", texts.pcOnly], ["Load", texts.unknown], ["", texts.unknown], ["remot", texts.unknown],
      ["far_ask", texts.unknown], ["folder", texts.folder],
    ];
    for (const [cmd, err] of refused) assert.deepEqual(await phoneA.call(cmd, { id: "p1" }), { id: phoneA.messages.at(-1).id, err }, cmd);

    // `load`: its eight keys in order, and the window hears that a phone joined.
    const joined = windowEvents(node.session, "remote").filter((p) => p.what === "joined").length;
    const shelfFile = path.join(node.dirs.data, "shelf.json");
    writeFileSync(shelfFile, '["an older list"]');
    const loaded = await phoneA.call("load", {});
    assert.deepEqual(Object.keys(loaded.ok), ["chats", "live", "waiting", "settings", "models", "claudeKey", "folders", "shelf"]);
    assert.deepEqual(loaded.ok.shelf, ["an older list"], "the section as it is stored");
    await node.session.until(() => windowEvents(node.session, "remote").filter((p) => p.what === "joined").length > joined,
      "the window's joined event");

    // One phone's delta reaches the window and the other phone, without `live`.
    const chat = { id: "c1", title: "From the phone", panes: [{ id: "p1", messages: [] }] };
    const fromB = phoneB.messages.length;
    assert.deepEqual(await phoneA.call("sync", { delta: { chats: [chat], live: "c1" } }), { id: phoneA.messages.at(-1).id, ok: null });
    const heard = await phoneB.next((m) => m?.ev === "sync", "the other phone's sync", { from: fromB });
    assert.deepEqual(heard, { ev: "sync", data: { chats: [chat] } });
    await node.session.find((l) => l.event === "remote-chats" && l.payload.chats?.[0]?.id === "c1", "the window's remote-chats");
    assert.ok(!phoneA.messages.some((m) => m?.ev === "sync"), "the sender does not hear its own delta");

    // "run": the chat is shared, the window is told to run it; a chat that cannot run is refused.
    const runs = [
      [{ chat: { id: "c2", panes: [{ id: "p2" }] }, useKey: true }, null, true],
      [{ chat: { id: "c3", panes: [{ id: "p3" }] }, useKey: "yes" }, null, false],
      [{ chat: { id: "c4", panes: [{ id: "p4" }] } }, null, false],
      [{ chat: { id: "c5", panes: [] } }, texts.incomplete],
      [{ chat: { id: 5, panes: [{ id: "p5" }] } }, texts.incomplete],
      [{}, texts.incomplete],
    ];
    for (const [args, ok, useKey] of runs) {
      const from = phoneB.messages.length;
      const reply = await phoneA.call("run", args);
      if (ok === null) {
        assert.deepEqual(reply, { id: reply.id, ok: null }, JSON.stringify(args));
        const id = args.chat.id;
        await phoneB.next((m) => m?.ev === "sync" && m.data.chats?.[0]?.id === id, `the sync of ${id}`, { from });
        const told = await node.session.find((l) => l.event === "remote" && l.payload.what === "run" && l.payload.chat === id,
          `the window's run of ${id}`);
        assert.deepEqual(told.payload, { what: "run", chat: id, useKey });
      } else {
        assert.deepEqual(reply, { id: reply.id, err: ok }, JSON.stringify(args));
      }
    }

    // A pasted picture of 8,000,000 bytes is kept; one byte more, a type outside the list or data that is
    // not Base64 are not.
    const png = (size) => Buffer.alloc(size, 7).toString("base64");
    const pasted = [
      [{ mime: "image/png", data: png(8000001) }, texts.picture],
      [{ mime: "image/bmp", data: png(10) }, texts.picture],
      [{ mime: "image/png", data: "not base64!" }, texts.picture],
    ];
    for (const [args, err] of pasted) assert.equal((await phoneA.call("pasted", args, { ms: 20000 })).err, err, args.mime);
    const kept = await phoneA.call("pasted", { mime: "image/png", data: png(8000000) }, { ms: 20000 });
    assert.ok(kept.ok, JSON.stringify(kept));
    const saved = filesUnder(node.dirs.data).filter((f) => readFileSync(f).length === 8000000);
    assert.equal(saved.length, 1, "the picture is saved once, whole");

    // The largest message the channel takes is answered; one byte more closes the connection.
    const sized = (size) => {
      const start = JSON.stringify({ id: "big", cmd: "newer", args: { pad: "" } });
      return start.slice(0, -3) + "x".repeat(size - start.length) + start.slice(-3);
    };
    phoneA.send(sized(16 * 1024 * 1024));
    assert.deepEqual(await phoneA.next((m) => m?.id === "big", "the largest message's answer", { ms: 30000 }),
      { id: "big", ok: false });
    const oversize = await open(a);
    oversize.send(sized(16 * 1024 * 1024 + 1));
    assert.notEqual(await oversize.closed, undefined);
    assert.ok(!oversize.messages.some((m) => m?.id === "big"));

    // A chat of Claude's desktop app with 45 messages: the phone's `want` asks the PC for that many of the
    // last ones when it is an integer of 0 or more, and for 40 otherwise.
    const cli = randomUUID();
    const chatId = `local_${randomUUID()}`;
    const app = path.join(node.dirs.home, ".local/share/Claude-Data/main");
    mkdirSync(path.join(app, "claude-code-sessions/acct/org"), { recursive: true });
    writeFileSync(path.join(app, "claude_desktop_config.json"), "{}");
    writeFileSync(path.join(app, `claude-code-sessions/acct/org/${chatId}.json`),
      JSON.stringify({ sessionId: chatId, cliSessionId: cli, title: "Long", cwd: node.dirs.home, lastActivityAt: 1000 }));
    const projects = path.join(node.dirs.home, ".claude/projects/-w");
    mkdirSync(projects, { recursive: true });
    const line = (i) => JSON.stringify(i % 2 === 0
      ? { type: "user", uuid: randomUUID(), message: { role: "user", content: `question ${i}` } }
      : { type: "assistant", uuid: randomUUID(), message: { role: "assistant", content: [{ type: "text", text: `answer ${i}` }] } });
    writeFileSync(path.join(projects, `${cli}.jsonl`), `${Array.from({ length: 45 }, (_, i) => line(i)).join("\n")}\n`);
    const onPc = async (want) => (await node.session.call("open_chat", { kind: "claude", id: chatId, want })).ok;
    const asked = { 10: await onPc(10), 0: await onPc(0), 40: await onPc(40) };
    assert.ok(asked[40].messages.length > asked[10].messages.length && asked[10].messages.length > asked[0].messages.length);
    for (const [want, meant] of [[10, 10], [0, 0], [-5, 40], [2.5, 40], ["10", 40], [undefined, 40]]) {
      const opened = await phoneA.call("open_chat", { kind: "claude", id: chatId, want });
      assert.deepEqual(opened.ok, asked[meant], `want ${want}`);
    }

    // A shelf section stored as a list becomes an object holding the kind asked for.
    const shelf = await phoneA.call("shelf", { kind: "claude" });
    assert.ok(shelf.ok, JSON.stringify(shelf));
    assert.deepEqual(JSON.parse(readFileSync(shelfFile, "utf8")), { claude: shelf.ok });

    // Forgetting a phone on the PC says goodbye on its socket, closes it without a code, and leaves the
    // other phone working.
    const forgotten = await node.session.call("remote_forget", { id: a.id });
    assert.deepEqual(forgotten.ok.devices.map((d) => d.name), ["Tablet"], JSON.stringify(forgotten));
    const bye = await phoneA.next((m) => m?.ev === "bye", "the goodbye");
    assert.deepEqual(bye, { ev: "bye", data: "removed" });
    assert.equal(await phoneA.closed, null);
    assert.ok(phoneA.messages.indexOf(bye) < phoneA.messages.findIndex((m) => m?.close !== undefined));
    assert.deepEqual(await phoneB.call("newer"), { id: phoneB.messages.at(-1).id, ok: false });
    assert.equal((await open(a)).status, 401);
    // Taking away the remote right closes the other one the same way.
    assert.equal((await node.session.call("remote_may", { id: b.id, what: "remote", on: false })).ok, null);
    assert.deepEqual(await phoneB.next((m) => m?.ev === "bye", "the second goodbye"), { ev: "bye", data: "off" });
    assert.equal(await phoneB.closed, null);

    // The tokens offered as sub-protocols were never written down or printed.
    for (const f of filesUnder(node.dirs.root).filter((f) => !f.endsWith(".sock"))) {
      const text = readFileSync(f, "latin1");
      assert.ok(!text.includes(a.token) && !text.includes(b.token), f);
    }
    assert.ok(!JSON.stringify(node.session.lines).includes(b.token));
    await net.end();
  });
