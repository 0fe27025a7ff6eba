// The network server of corvella-cmd --session, each run in a network namespace of its own: loopback up
// and a veth end standing in for the Tailscale interface, the `tailscale` stand-in on PATH, and curl
// and ss run inside the namespace. Nothing outside the namespace is reached or bound.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { cmd, cmdDirs, cmdEnv, command, notBuilt, onPath, startSession } from "./session.mjs";
import { findTool, namespacesWork } from "./tailnet.mjs";

const tools = { unshare: findTool("unshare"), nsenter: findTool("nsenter"), ip: findTool("ip"), ss: findTool("ss"),
  curl: findTool("curl") };
// Drawing and reading the QR code; its check is left out, saying so, where either is missing.
const chromium = onPath("chromium");
const zbarimg = onPath("zbarimg");
const standIn = fileURLToPath(new URL("../fakes/tailscale_stand_in.sh", import.meta.url));

const skip = notBuilt || (!namespacesWork(tools) && "network namespaces cannot be made here");

const tailscaleOff = "Tailscale is off on this computer, so your devices cannot reach it. Start Tailscale: Corvella " +
  "tries again every minute.";

// A data folder whose devices.json has the switch on and a phone with the remote right, made by a first
// hidden run; the stand-in's folder with its status.
async function prepared(name, { on = true, phone = true } = {}) {
  const dirs = cmdDirs(name, { more: ["ts", "bin"] });
  symlinkSync(standIn, path.join(dirs.bin, "tailscale"));
  writeFileSync(path.join(dirs.ts, "status.json"),
    JSON.stringify({ MagicDNSSuffix: "tail1.ts.net", Self: { DNSName: "desk.tail1.ts.net.." } }));
  assert.ok((await command("remote_state", {}, cmdEnv(dirs))).ok);
  const file = path.join(dirs.data, "sync", "devices.json");
  const devices = JSON.parse(readFileSync(file, "utf8"));
  devices.on = on;
  if (phone) {
    devices.peers = [{ id: "p1", name: "Phone", kind: "browser", may: { remote: true, sync: false, work: false },
      added: 1, seen: 2 }];
  }
  writeFileSync(file, JSON.stringify(devices));
  return { dirs, file };
}

// corvella-cmd --session in a new namespace; `address` puts 100.64.0.1 on the stand-in interface first,
// `hold` keeps 127.0.0.1:8797 taken by another program.
function netSession(dirs, { address = true, hold = false } = {}) {
  const steps = [`${tools.ip} link set lo up`, `${tools.ip} link add ts0 type veth peer name ts1`,
    `${tools.ip} link set ts0 up`, `${tools.ip} link set ts1 up`];
  if (address) steps.push(`${tools.ip} addr add 100.64.0.1/32 dev ts0`);
  if (hold) steps.push(`(exec ${process.execPath} -e 'require("net").createServer().listen(8797, "127.0.0.1")') &`);
  if (hold) steps.push(`until ${tools.ss} -ltnH | grep -q 127.0.0.1:8797; do sleep 0.05; done`);
  steps.push(`exec ${cmd} --session`);
  const env = cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_TEST_REMOTE_LOOP_MS: "200", TAILSCALE_STAND_IN: dirs.ts,
    PATH: `${dirs.bin}:/usr/bin:/bin` });
  delete env.CORVELLA_HIDDEN;
  const session = startSession({ env, program: [tools.unshare, "-n", "--", "/bin/sh", "-ec", steps.join("\n")], ms: 20000 });
  session.run = (file, args) => execFileSync(tools.nsenter, [`--net=/proc/${session.pid}/ns/net`, file, ...args],
    { encoding: "utf8", timeout: 15000 });
  // Status, headers (lower-cased names) and body of one request made with curl inside the namespace.
  session.curl = (args) => {
    const out = session.run(tools.curl, ["-s", "-i", "--max-time", "10", ...args]);
    const [head, ...rest] = out.split("\r\n\r\n");
    const [status, ...fields] = head.split("\r\n");
    const headers = Object.fromEntries(fields.map((f) => [f.slice(0, f.indexOf(":")).toLowerCase(),
      f.slice(f.indexOf(":") + 1).trim()]));
    return { status: Number(status.split(" ")[1]), headers, body: rest.join("\r\n\r\n") };
  };
  // The same request, not waited for: tries that must arrive together.
  session.curlLater = (args) => new Promise((done, failed) => execFile(tools.nsenter,
    [`--net=/proc/${session.pid}/ns/net`, tools.curl, "-s", "--max-time", "10", ...args], { encoding: "utf8" },
    (error, out) => (error ? failed(error) : done(out))));
  session.listeners = () => session.run(tools.ss, ["-ltnH"]).split("\n").filter((l) => l.includes(":8797"))
    .map((l) => l.trim().split(/\s+/)[3]).sort();
  return session;
}

const remoteEvents = (session) => session.lines.filter((l) => l.event === "remote");

// Waits until `check` (which may be async) holds, for fifteen seconds at most: the server's own stop and
// restart go on after the command has answered, later on a loaded machine.
async function eventually(check, what) {
  const end = Date.now() + 15000;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`${what} did not happen within 15 s`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("with the switch saved on the server serves at once on loopback and the Tailscale address, behind its guard",
  { skip }, async () => {
    const { dirs, file } = await prepared("remote-on");
    const session = netSession(dirs);
    await session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start");
    const state = (await session.call("remote_state")).ok;
    assert.deepEqual(state, { on: true, serving: true, http: "http://100.64.0.1:8797", https: "https://desk.tail1.ts.net:8443",
      note: "", problem: null, devices: [{ id: "p1", name: "Phone", added: 1, seen: 2,
        may: { remote: true, sync: false, work: false } }], code: null });
    assert.deepEqual(session.listeners(), ["100.64.0.1:8797", "127.0.0.1:8797"]);

    const local = "http://127.0.0.1:8797";
    const cases = [
      [["GET", `${local}/a/b`], 404, false],
      [["GET", "http://100.64.0.1:8797/a/b"], 404, false],
      [["DELETE", `${local}/`], 405, false],
      [["GET", `${local}/`, "-H", "Host: desk.example.com"], 403, true],
      [["GET", `${local}/`, "-H", "Host:"], 403, true],
      [["GET", `${local}/`, "-H", "Host: desk.tail1.ts.net"], 303, true],
      [["GET", `${local}/`, "-H", `Host: ${"a".repeat(200)}`], 403, true],
      [["GET", `${local}/%FF`], 400, true],
      [["POST", `${local}/sync/hello`], 401, true],
      [["POST", `${local}/work/look`], 401, true],
    ];
    for (const [[method, url, ...more], status, secured] of cases) {
      const r = session.curl(["-X", method, url, ...more]);
      assert.equal(r.status, status, `${method} ${url} ${more.join(" ")}`);
      assert.equal("cache-control" in r.headers, secured, `${method} ${url} ${more.join(" ")}`);
      if (status === 401) assert.equal(r.body, '{"error":"Not paired"}');
      if (status === 403) assert.equal(r.body, '{"error":"Only your own devices on Tailscale"}');
    }
    const head = session.curl(["-I", `${local}/a/b`]);
    assert.equal(head.status, 404);
    assert.equal(head.body, "");

    const off = (await session.call("remote_set", { on: false })).ok;
    assert.equal(off.on, false);
    assert.equal(off.serving, false);
    await eventually(() => session.listeners().length === 0, "the listeners closed");
    const calls = readFileSync(path.join(dirs.ts, "calls.log"), "utf8").split("\n");
    assert.ok(calls.includes("serve\t--bg\t--https=8443\thttp://127.0.0.1:8797"), calls.join("|"));
    assert.equal(calls.at(-2), "serve\t--https=8443\toff");
    assert.equal(JSON.parse(readFileSync(file, "utf8")).on, false);
    await session.end();
  });

test("off and on in quick turns against a slow Tailscale end with the switch off and nothing listening",
  { skip, timeout: 120000 }, async () => {
    const { dirs, file } = await prepared("remote-cycles");
    const session = netSession(dirs);
    await session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start");
    // Every Tailscale call takes a while: starts and stops overlap, and the loop looks in between.
    writeFileSync(path.join(dirs.ts, "delay"), "0.05");
    const answered = () => session.lines.filter((l) => l.answer === "remote_set").length;
    for (let i = 0; i < 50; i++) {
      session.send("remote_set", { on: true });
      await new Promise((r) => setTimeout(r, (i % 4) * 40));
      session.send("remote_set", { on: false });
      await new Promise((r) => setTimeout(r, (i % 3) * 30));
    }
    await session.until(() => answered() === 100, "the answers to every switch", { ms: 90000 });
    const quiet = async () => {
      await eventually(() => session.listeners().length === 0, "the listeners closed");
      assert.equal(JSON.parse(readFileSync(file, "utf8")).on, false);
      const state = (await session.call("remote_state")).ok;
      assert.deepEqual([state.on, state.serving], [false, false]);
    };
    await quiet();
    // Several of the loop's looks later it is still off, and Tailscale serves nothing for it.
    await new Promise((r) => setTimeout(r, 1000));
    await quiet();
    const calls = readFileSync(path.join(dirs.ts, "calls.log"), "utf8").split("\n").filter(Boolean);
    const made = calls.findLastIndex((c) => c.startsWith("serve\t--bg\t--https=8443"));
    assert.ok(calls.slice(made + 1).includes("serve\t--https=8443\toff"), calls.slice(made).join("|"));
    await session.end();
  });

test("no Tailscale address: one problem event until the address comes, then a moved address restarts the server",
  { skip }, async () => {
    const { dirs } = await prepared("remote-later", { phone: false });
    const session = netSession(dirs, { address: false });
    await session.find((l) => l.event === "remote", "the first state event");
    assert.deepEqual(remoteEvents(session).map((l) => l.payload), [{ what: "state", serving: false }]);
    assert.equal((await session.call("remote_state")).ok.problem, tailscaleOff);
    // Several cycles fail with the same text and say nothing.
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(remoteEvents(session).length, 1);

    session.run(tools.ip, ["addr", "add", "100.64.0.1/32", "dev", "ts0"]);
    await session.find((l) => l.event === "remote" && l.payload.serving, "the start once the address came");
    let state = (await session.call("remote_state")).ok;
    assert.equal(state.http, "http://100.64.0.1:8797");
    assert.equal(state.problem, null);
    assert.equal(state.https, null);  // no device has the remote right

    const before = remoteEvents(session).length;
    session.run(tools.ip, ["addr", "del", "100.64.0.1/32", "dev", "ts0"]);
    session.run(tools.ip, ["addr", "add", "100.64.0.2/32", "dev", "ts0"]);
    await session.until(() => remoteEvents(session).length > before, "the restart on the moved address");
    await eventually(async () => (await session.call("remote_state")).ok.http === "http://100.64.0.2:8797",
      "the server on the moved address");
    state = (await session.call("remote_state")).ok;
    assert.equal(state.http, "http://100.64.0.2:8797");
    assert.deepEqual(session.listeners(), ["100.64.0.2:8797", "127.0.0.1:8797"]);
    await session.end();
  });

test("a taken port leaves nothing listening and saves the switch off", { skip }, async () => {
  const { dirs, file } = await prepared("remote-taken", { on: false, phone: false });
  const session = netSession(dirs, { hold: true });
  const state = (await session.call("remote_set", { on: true })).ok;
  assert.equal(state.on, false);
  assert.equal(state.serving, false);
  assert.match(state.problem, /^Corvella could not use port 8797 on 127\.0\.0\.1: ./);
  assert.deepEqual(session.listeners(), ["127.0.0.1:8797"]);  // only the other program's
  assert.equal(JSON.parse(readFileSync(file, "utf8")).on, false);
  await session.end();
});

test("a hidden run never serves", { skip: notBuilt }, async () => {
  const dirs = cmdDirs("remote-hidden");
  mkdirSync(path.join(dirs.root, "bin"));
  const session = startSession({ env: cmdEnv(dirs) });
  const on = (await session.call("remote_set", { on: true })).ok;
  assert.equal(on.problem, "A test run has no network");
  assert.equal(on.on, false);
  assert.equal(on.serving, false);
  for (const code of ["12345", "12a456", ""]) {
    assert.equal((await session.call("sync_pair", { addr: "desk", code })).error,
      "Type the other computer's address and its 6 digit code");
  }
  assert.equal((await session.call("sync_pair", { addr: " ", code: "123456" })).error,
    "Type the other computer's address and its 6 digit code");
  assert.equal((await session.call("sync_pair", { addr: "desk", code: " 12 34\u00a056 " })).error,
    "A test run has no network");
  await session.end();
});

// What the QR code of the SVG says: Chromium draws the page, zbarimg reads the picture.
function qrText(svg, folder) {
  const page = path.join(folder, "qr.html");
  const picture = path.join(folder, "qr.png");
  writeFileSync(page, `<body style="margin:40px;background:#fff">${svg}</body>`);
  execFileSync(chromium, ["--headless", "--no-sandbox", "--disable-gpu", `--user-data-dir=${path.join(folder, "profile")}`,
    `--screenshot=${picture}`, "--window-size=300,300", `file://${page}`], { stdio: "ignore", timeout: 60000 });
  return execFileSync(zbarimg, ["--quiet", "--raw", picture], { encoding: "utf8", timeout: 15000,
    stdio: ["ignore", "pipe", "ignore"] }).trim();
}

test("curl pairs a phone and a computer by the open code against the running server, and the QR code reads as its link",
  { skip }, async (t) => {
    const { dirs, file } = await prepared("remote-pair", { phone: false });
    const session = netSession(dirs);
    await session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start");
    const local = "http://127.0.0.1:8797";
    const post = (url, body, more = []) => ["-X", "POST", url, "-H", "content-type: application/json",
      "--data", typeof body === "string" ? body : JSON.stringify(body), ...more];
    const pair = (body, more) => session.curl(post(`${local}/pair`, body, more));
    const error = (r) => JSON.parse(r.body).error;
    const other = (digits) => String((Number(digits) + 1) % 1000000).padStart(6, "0");

    // No device has the remote right yet, so the start set up no https address: the first code does,
    // and its link is the https one.
    const first = (await session.call("remote_code")).ok;
    assert.match(first.digits, /^\d{6}$/);
    assert.equal(first.url, `https://desk.tail1.ts.net:8443/pair#${first.digits}`);
    assert.ok(readFileSync(path.join(dirs.ts, "calls.log"), "utf8").includes("serve\t--bg\t--https=8443\thttp://127.0.0.1:8797"));
    assert.equal((await session.call("remote_state")).ok.https, "https://desk.tail1.ts.net:8443");
    if (chromium && zbarimg) assert.equal(qrText(first.qr, dirs.root), first.url);
    else t.diagnostic("the QR code was not read: chromium or zbarimg is not installed");

    // A new code ends the first; a wrong one is answered no sooner than a second.
    const code = (await session.call("remote_code")).ok;
    if (code.digits !== first.digits) assert.equal(error(pair({ code: first.digits })), "That code is wrong.");
    const started = Date.now();
    const wrong = pair({ code: other(code.digits) });
    assert.equal(wrong.status, 403);
    assert.ok(Date.now() - started >= 1000, `${Date.now() - started} ms`);

    const phone = pair({ code: code.digits, name: "Pixel" });
    assert.equal(phone.status, 200, phone.body);
    const cookie = phone.headers["set-cookie"];
    assert.match(cookie, /^corvella_device=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=\/; Max-Age=31536000$/);
    const token = cookie.slice("corvella_device=".length, cookie.indexOf(";"));
    const saved = readFileSync(file, "utf8");
    assert.ok(!saved.includes(token), "the token is not kept");
    assert.ok(saved.includes(createHash("sha256").update(token).digest("hex")), "its digest is");
    const ping = () => session.curl([`${local}/ping`, "-H", `Cookie: corvella_device=${token}`]);
    assert.equal(ping().status, 200);
    assert.equal(JSON.parse(ping().body).ok, true);
    const listed = (await session.call("remote_state")).ok.devices;
    const id = listed.find((d) => d.name === "Pixel").id;
    assert.ok((await session.call("remote_may", { id, what: "remote", on: false })).ok === null);
    assert.equal(ping().status, 403);
    await session.call("remote_forget", { id });
    assert.equal(ping().status, 401);

    // Five wrong tries at once close the code, and then the right digits find none.
    const locked = (await session.call("remote_code")).ok;
    const tries = await Promise.all([0, 1, 2, 3, 4].map(() =>
      session.curlLater(post(`${local}/pair`, { code: other(locked.digits) }))));
    assert.equal(tries.filter((t) => JSON.parse(t).error.startsWith("Too many wrong codes.")).length, 1);
    assert.equal(error(pair({ code: locked.digits })),
      "No pairing code is open. On that computer, open Devices in Corvella and press Add a device.");

    // A computer gets a token and no cookie; with its remote right on, each ticket lets one browser in,
    // and the sixth browser pushes out the first.
    const opened = (await session.call("remote_code")).ok;
    const laptop = pair({ code: opened.digits,
      computer: { id: "l1", name: "Laptop", token: "c".repeat(64), port: 9000, os: "linux" } });
    assert.equal(laptop.status, 200, laptop.body);
    assert.equal(laptop.headers["set-cookie"], undefined);
    const answer = JSON.parse(laptop.body);
    assert.equal(answer.os, "linux");
    const bearer = ["-H", `Authorization: Bearer ${answer.token}`];
    assert.equal(session.curl(post(`${local}/ticket`, "", bearer)).status, 403);
    await session.call("remote_may", { id: "l1", what: "remote", on: true });
    const browsers = [];
    for (let i = 0; i < 6; i++) {
      const { ticket } = JSON.parse(session.curl(post(`${local}/ticket`, "", bearer)).body);
      const used = pair({ ticket });
      assert.equal(used.body, '{"ok":true}');
      const set = used.headers["set-cookie"];
      browsers.push(set.slice("corvella_device=".length, set.indexOf(";")));
      assert.equal(error(pair({ ticket })), "That link ran out. Press Open again in Corvella.");
    }
    const pings = browsers.map((b) => session.curl([`${local}/ping`, "-H", `Cookie: corvella_device=${b}`]).status);
    assert.deepEqual(pings, [401, 200, 200, 200, 200, 200]);
    await session.end();
  });
