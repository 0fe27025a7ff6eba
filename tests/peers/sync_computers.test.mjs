// Two real instances on the test network of tailnet.mjs, paired by device lists written as pairing
// leaves them (the tokens in the clear, as an older file has them): each one's sync loop visits the
// other, a poke wakes the other loop at once, and the answering side refuses what it must.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { startTailnet, tailnetMissing } from "./tailnet.mjs";

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const ids = { a: "0a0a0a0a-0000-4000-8000-00000000000a", b: "0b0b0b0b-0000-4000-8000-00000000000b" };
const tokens = { aToB: "1".repeat(64), bToA: "2".repeat(64), phone: "3".repeat(64) };
const computer = (id, name, addr, out, inh) => ({ id, name, kind: "", os: "linux",
  may: { remote: false, sync: true, work: false }, added: 1, seen: 0, web: [], addr, out, inh: sha256(inh) });
const deviceList = (id, name, peers) => ({ "sync/devices.json": JSON.stringify({ id, name, peers, on: true, moved: true }) });
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function until(check, what, ms = 10000) {
  for (const end = Date.now() + ms; !check();) {
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await sleep(20);
  }
}

// The two device lists as pairing leaves them, pc-a also paired with a phone.
const pairedFiles = () => ({
  "pc-a": deviceList(ids.a, "PC pc-a", [computer(ids.b, "PC pc-b", "100.64.0.2:8797", tokens.aToB, tokens.bToA),
    { id: "phone-1", name: "Phone", kind: "browser", may: { remote: true, sync: false, work: false },
      inh: sha256(tokens.phone) }]),
  "pc-b": deviceList(ids.b, "PC pc-b", [computer(ids.a, "PC pc-a", "100.64.0.1:8797", tokens.bToA, tokens.aToB)]),
});

test("each loop visits the other, pokes wake at once, and the answering side checks in order",
  { skip: tailnetMissing }, async () => {
    const files = pairedFiles();
    const net = await startTailnet("sync", ["pc-a", "pc-b"], { files });
    const [a, b] = net.nodes;
    try {
      const aAtB = () => b.devices().peers.find((p) => p.id === ids.a);
      const passes = (node) => node.session.lines.filter((l) => l.event === "sync" && l.payload.running).length;
      const ended = (node) => node.session.lines.filter((l) => l.event === "sync" && !l.payload.running).length;

      // B's first pass after its start visits A and runs to its end.
      await until(() => aAtB()?.last > 0, "B's first visit to A");
      assert.equal(aAtB().err, "");
      assert.equal(aAtB().ok, true);
      assert.equal(aAtB().name, "PC pc-a");
      // "sync" brackets every pass: true and false in turn.
      const turns = b.session.lines.filter((l) => l.event === "sync").map((l) => l.payload.running);
      turns.forEach((running, i) => assert.equal(running, i % 2 === 0, JSON.stringify(turns)));

      // The answering side: the token, then the right, then the kind.
      const post = (node, what, token, body = "{}") => node.curl(["-X", "POST", `http://${a.address}:8797/sync/${what}`,
        ...(token ? ["-H", `authorization: Bearer ${token}`] : []), "-H", "content-type: application/json",
        "--data", body, "-w", " %{http_code}"]);
      assert.equal(post(b, "hello", ""), '{"error":"Not paired"} 401');
      assert.equal(post(b, "hello", tokens.phone), '{"error":"Not paired"} 401');
      assert.equal(post(b, "Hello", tokens.bToA), '{"error":"No such thing"} 404');
      assert.equal(post(b, "file", tokens.bToA, '{"k":"x/s/none","h":"00"}'), '{"error":"Not here"} 404');
      assert.match(post(b, "hello", tokens.bToA), /^\{"id":"0a0a[^"]*","name":"PC pc-a","busy":\[\],"waiting":\d+,"http":"http:\/\/100\.64\.0\.1:8797"(,"https":"https:\/\/pc-a\.tail1\.ts\.net:8443")?\} 200$/);

      // A poke wakes A's loop at once, long before its 20 s.
      await until(() => ended(a) === passes(a) && passes(a) > 0, "A's pass to end");
      let before = passes(a);
      assert.equal(post(b, "poke", tokens.bToA), "{} 200");
      await until(() => passes(a) > before, "A's pass after a poke", 3000);

      // Three wakes during one pass give one more pass. A asleep holds B's pass at its hello to A.
      await until(() => ended(b) === passes(b), "B's pass to end");
      process.kill(a.session.pid, "SIGSTOP");
      const pokeB = () => b.curl(["-X", "POST", `http://${b.address}:8797/sync/poke`, "-H",
        `authorization: Bearer ${tokens.aToB}`, "--data", "{}"]);
      before = passes(b);
      pokeB();
      await until(() => passes(b) === before + 1, "B's pass while A sleeps", 3000);
      for (let i = 0; i < 3; ++i) pokeB();
      await sleep(300);
      assert.equal(passes(b), before + 1, "the pass is still held by A");
      process.kill(a.session.pid, "SIGCONT");
      await until(() => ended(b) === before + 2, "the pass and the one more", 10000);
      await sleep(1000);
      assert.equal(passes(b), before + 2);

      // Sync turned off for B on A: B's next visit keeps A's sentence.
      assert.equal((await a.session.call("remote_may", { id: ids.b, what: "sync", on: false })).error, undefined);
      pokeB();
      await until(() => aAtB().err === "Sync with PC pc-b is turned off on PC pc-a.", "B's refused visit");
      assert.equal(post(b, "poke", tokens.bToA), '{"error":"Sync with PC pc-b is turned off on PC pc-a."} 403');

      // A closed: B's visit says that A is not answering, and A's record is not stamped again.
      const last = aAtB().last;
      await a.session.end();
      pokeB();
      await until(() => /^PC pc-a is not answering\./.test(aAtB().err), "B's visit to a closed A");
      assert.equal(aAtB().ok, false);
      assert.equal(aAtB().last, last);
    } finally {
      await net.end();
    }
  });

test("sync_state shows each side the other as the passes leave it, and a chat answered on one as busy on the other",
  { skip: tailnetMissing }, async () => {
    const files = pairedFiles();
    const net = await startTailnet("state", ["pc-a", "pc-b"], { files });
    const [a, b] = net.nodes;
    try {
      const state = async (node) => {
        const line = await node.session.call("sync_state");
        assert.equal(line.error, undefined);
        return line.ok;
      };
      // B's first pass after its start visits A.
      let seen;
      for (const end = Date.now() + 20000; !((seen = await state(b)).peers[0]?.last > 0);) {
        if (Date.now() > end) assert.fail(`B's first pass with A: ${JSON.stringify(seen)}`);
        await sleep(100);
      }
      assert.deepEqual(Object.keys(seen), ["me", "running", "peers", "brain", "folders", "kept", "busy", "total"]);
      assert.deepEqual([seen.me.name, seen.me.os, seen.me.net, seen.me.addr], ["PC pc-b", "linux", true, "100.64.0.2:8797"]);
      assert.deepEqual(seen.peers.map((p) => [p.id, p.name, p.ok, p.err, p.may.sync]), [[ids.a, "PC pc-a", true, "", true]]);
      seen = await state(a);
      assert.deepEqual(seen.peers.map((p) => p.name), ["PC pc-b"], "the phone is not among the computers");
      assert.deepEqual(seen.busy, {});

      // A chat answered on B is busy on A from A's next pass with B on, and free again after the answer.
      assert.equal((await b.session.call("sync_busy", { chat: "c1", on: true })).error, undefined);
      const busyOnA = async (want) => {
        for (const end = Date.now() + 10000; JSON.stringify((seen = await state(a)).busy) !== JSON.stringify(want);) {
          if (Date.now() > end) assert.fail(`busy on A is ${JSON.stringify(seen.busy)}, not ${JSON.stringify(want)}`);
          await sleep(100);
        }
      };
      await busyOnA({ c1: "PC pc-b" });
      assert.deepEqual((await state(b)).busy, {}, "a chat answered here is not busy elsewhere");
      assert.equal((await b.session.call("sync_busy", { chat: "c1", on: false })).error, undefined);
      await busyOnA({});

      // Sync turned off for B on A: B's page shows A's sentence as the error of its pass.
      assert.equal((await a.session.call("remote_may", { id: ids.b, what: "sync", on: false })).error, undefined);
      b.curl(["-X", "POST", `http://${b.address}:8797/sync/poke`, "-H", `authorization: Bearer ${tokens.aToB}`, "--data", "{}"]);
      for (const end = Date.now() + 10000; (seen = await state(b)).peers[0].err !== "Sync with PC pc-b is turned off on PC pc-a.";) {
        if (Date.now() > end) assert.fail(`B's refused visit: ${JSON.stringify(seen.peers)}`);
        await sleep(100);
      }
    } finally {
      await net.end();
    }
  });
