// Two real instances, each a corvella-cmd --session in a network namespace of its own on the test
// network of tailnet.mjs: B pairs with A by A's Tailscale name and its open code, and then each side's
// token works on the other.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { startTailnet, tailnetMissing } from "./tailnet.mjs";

const other = (digits) => String((Number(digits) + 1) % 1000000).padStart(6, "0");
const sha256 = (text) => createHash("sha256").update(text).digest("hex");

test("B pairs with A by name and code; A's ticket through B's token opens A's phone page on B", { skip: tailnetMissing },
  async () => {
    const net = await startTailnet("pair", ["pc-a", "pc-b"]);
    const [a, b] = net.nodes;
    const code = (await a.session.call("remote_code")).ok;
    // Cut off from the bridge, A cannot be reached, and nothing is kept.
    a.cut();
    assert.equal((await b.session.call("sync_pair", { addr: "pc-a", code: code.digits })).error,
      "That device is not answering. Check the address, and that Corvella is open on it.");
    a.join();
    assert.deepEqual(b.devices().peers, []);

    assert.equal((await b.session.call("sync_pair", { addr: "pc-a", code: other(code.digits) })).error,
      "That code is wrong.");
    assert.equal((await b.session.call("sync_pair", { addr: "pc-z", code: code.digits })).error,
      "That is not a computer on your Tailscale network, so the code was not sent. Use the name or the address " +
      "Tailscale shows for it.");
    const spaced = ` ${code.digits.slice(0, 3)} ${code.digits.slice(3)} `;
    assert.equal((await b.session.call("sync_pair", { addr: " PC-A ", code: spaced })).ok, "pc-a");
    assert.ok(b.session.lines.some((l) => l.event === "remote" && l.payload.what === "paired"));

    const atA = a.devices().peers;
    const atB = b.devices().peers;
    assert.equal(atA.length, 1);
    assert.equal(atB.length, 1);
    const [bAtA, aAtB] = [atA[0], atB[0]];
    assert.equal(bAtA.name, "pc-b");
    assert.equal(bAtA.addr, "100.64.0.2:8797");
    assert.deepEqual(bAtA.may, { remote: false, sync: true, work: false });
    assert.equal(aAtB.addr, "100.64.0.1:8797");
    assert.deepEqual(aAtB.may, { remote: false, sync: true, work: false });
    assert.equal(aAtB.os, "linux");
    assert.match(aAtB.out, /^locked:/, "the token B calls A with is kept locked");
    assert.match(aAtB.inh, /^[0-9a-f]{64}$/);
    assert.notEqual(aAtB.inh, bAtA.inh);
    // Each learned where the other's phone page is served; A's code set up its https name first.
    assert.deepEqual(aAtB.pages, ["http://100.64.0.1:8797", "https://pc-a.tail1.ts.net:8443"]);
    assert.deepEqual(bAtA.pages, ["http://100.64.0.2:8797"]);

    // B's id is in every change entry it makes: naming it with an open code but without B's token takes
    // nothing over.
    const open = (await a.session.call("remote_code")).ok;
    const taken = b.curl(["-X", "POST", "http://100.64.0.1:8797/pair", "-H", "content-type: application/json", "--data",
      JSON.stringify({ code: open.digits, computer: { id: bAtA.id, name: "Other", token: "d".repeat(64), port: 8797 } })]);
    assert.equal(JSON.parse(taken).error, "pc-b is already paired. Remove it on the Devices page first.");
    const kept = ({ id, name, addr, inh, added, pages }) => ({ id, name, addr, inh, added, pages });
    assert.deepEqual(a.devices().peers.map(kept), atA.map(kept));

    // With B's remote right on at A, B asks A for a ticket and opens A's pairing page with it.
    assert.equal((await b.session.call("remote_open", { id: aAtB.id })).error,
      "Remote control is off for this computer on pc-a. Turn it on there: Devices, pc-b.");
    assert.equal((await a.session.call("remote_may", { id: bAtA.id, what: "remote", on: true })).ok, null);
    assert.equal((await b.session.call("remote_open", { id: aAtB.id })).ok, null);
    // xdg-open is started, not waited for: its record comes a moment after the answer.
    for (const until = Date.now() + 10000; !b.opened().length && Date.now() < until;)
      await new Promise((done) => setTimeout(done, 20));
    const [opened] = b.opened();
    const ticket = /^http:\/\/100\.64\.0\.1:8797\/pair#ticket=([0-9a-f]{64})$/.exec(opened ?? "")?.[1];
    assert.ok(ticket, opened);
    const used = b.curl(["-X", "POST", "http://100.64.0.1:8797/pair", "-H", "content-type: application/json",
      "--data", JSON.stringify({ ticket })]);
    assert.equal(used, '{"ok":true}');
    assert.equal(a.devices().peers[0].web.length, 1);
    assert.notEqual(a.devices().peers[0].web[0], sha256(ticket));

    // Pairing again leaves one record of A, at the end, with sync only and nothing taken yet.
    const third = (await a.session.call("remote_code")).ok;
    assert.equal((await b.session.call("sync_pair", { addr: "100.64.0.1", code: third.digits })).ok, "pc-a");
    const records = b.devices().peers;
    assert.equal(records.length, 1);
    assert.deepEqual(records[0].may, { remote: false, sync: true, work: false });
    assert.ok(!records[0].cursor, JSON.stringify(records[0]));
    assert.equal(a.devices().peers.length, 1);
    await net.end();
  });
