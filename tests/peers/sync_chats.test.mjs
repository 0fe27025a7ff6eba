// Three real instances on the test network of tailnet.mjs, paired 1-2 and 2-3 only: chats saved on one
// reach the others through the one in between, deletions follow, appends made on two of them at once
// are both kept, an edit made on both ends as the newer one, and a computer cut off catches up.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { storedIndex } from "./session.mjs";
import { calm, pairedLists, startTailnet, tailnetMissing } from "./tailnet.mjs";

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function until(check, what, ms = 30000) {
  for (const end = Date.now() + ms; !check();) {
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await sleep(50);
  }
}

const message = (mid, text) => ({ id: mid, role: "user", text });
const chat = (cid, messages) => ({ id: cid, title: `Chat ${cid}`,
  panes: [{ id: `p-${cid}`, pick: { kind: "claude" }, messages }] });

test("chats travel through the computer in between and catch up after a cut", { skip: tailnetMissing }, async () => {
  const files = pairedLists(3, [[1, 2], [2, 3]]);
  const net = await startTailnet("chats", ["pc-1", "pc-2", "pc-3"], { files });
  const [one, two, three] = net.nodes;
  try {
    const list = (node) => {
      try { return JSON.parse(readFileSync(path.join(node.dirs.data, "chats.json"), "utf8")); } catch { return []; }
    };
    const texts = (node, cid) => list(node).find((c) => c.id === cid)?.panes[0].messages.map((m) => m.text);
    const everywhere = (check) => net.nodes.every(check);
    const save = async (node, chats) =>
      assert.equal((await node.session.call("save", { chats, last: null, trio: null })).ok, null);

    // Saved on 1, on 3 through 2.
    await save(one, [chat("c1", [message("m1", "hello")])]);
    await until(() => texts(three, "c1")?.join() === "hello", "the chat on 3");

    // Appended after the same message on 1 and then on 2: both, in the order made, everywhere.
    await save(one, [chat("c1", [message("m1", "hello"), message("a1", "from one")])]);
    await sleep(5);
    await save(two, [chat("c1", [message("m1", "hello"), message("b1", "from two")])]);
    const both = "hello,from one,from two";
    await until(() => everywhere((n) => texts(n, "c1")?.join() === both), "both appends everywhere");

    // One message edited on both ends: the later edit everywhere.
    await save(one, [chat("c1", [message("m1", "edit on one"), message("a1", "from one"), message("b1", "from two")])]);
    await sleep(5);
    await save(two, [chat("c1", [message("m1", "edit on two"), message("a1", "from one"), message("b1", "from two")])]);
    await until(() => everywhere((n) => texts(n, "c1")?.[0] === "edit on two"), "the newer edit everywhere");

    // Deleted on 1: gone on 2 and 3, and 3's page told so.
    await save(one, []);
    await until(() => everywhere((n) => !list(n).some((c) => c.id === "c1")), "the deletion everywhere");
    await until(() => three.session.lines.some((l) => l.event === "synced" && l.payload.gone.includes("c1")),
      "3's page told of the deletion", 5000);
    // Kept where the deletion came from elsewhere, and its words in no index.
    for (const n of [two, three]) {
      const removed = path.join(n.dirs.data, "Removed by sync");
      const day = readdirSync(removed)[0];
      const kept = JSON.parse(readFileSync(path.join(removed, day, "chats", "c1.json"), "utf8"));
      assert.deepEqual(kept.panes[0].messages.map((m) => m.text), ["edit on two", "from one", "from two"]);
    }
    await until(() => everywhere((n) => !JSON.stringify(storedIndex(n.dirs.data)?.items ?? {}).includes("from one")),
      "the deleted chat's words out of every index");

    // 3 cut off while 1 saves three chats; joined again, its next pass brings all three.
    // Cut between passes: a request already sent over the link would hold 2's pass until its limit.
    await calm(net.nodes);
    three.cut();
    const saved = ["d1", "d2", "d3"].map((cid) => chat(cid, [message(`${cid}-m`, `text ${cid}`)]));
    // One save: a pass of 2 visits 1 and then 3, and a request sent to 3 over the cut link holds it
    // until the request's time limit.
    await save(one, saved);
    await until(() => ["d1", "d2", "d3"].every((cid) => texts(two, cid)), "the three chats on 2");
    assert.equal(list(three).length, 0);
    three.join();
    assert.equal((await three.session.call("sync_now")).ok, null);
    await until(() => ["d1", "d2", "d3"].every((cid) => texts(three, cid)?.[0] === `text ${cid}`),
      "the three chats on 3 after the cut");

    // 2's index lost while it is stopped: what it saves later still reaches 1, whose mark for 2 lies
    // above the numbers 2 would give out from nothing.
    await two.session.end();
    for (const end of ["", "-wal", "-shm"]) rmSync(path.join(two.dirs.data, "sync", `index.sqlite3${end}`), { force: true });
    await two.restart();
    await save(two, [chat("e1", [message("e1-m", "after the loss")]), ...saved]);
    await until(() => texts(one, "e1")?.[0] === "after the loss", "2's later chat on 1");
    assert.deepEqual(list(one).map((c) => c.id).sort(), ["d1", "d2", "d3", "e1"]);
  } finally {
    await net.end();
  }
});

test("a computer killed in the middle of a large first sync takes the rest once at its next start",
  { skip: tailnetMissing }, async () => {
    // 36,000 entries: more than a batch of pages, so that 2 has some of the chats and not all.
    const chats = Array.from({ length: 3000 }, (_, c) =>
      chat(`k${c}`, Array.from({ length: 11 }, (__, m) => message(`k${c}-${m}`, `message ${m} of ${c}`))));
    const lists = pairedLists(2, [[1, 2]]);
    const files = { "pc-1": { ...lists["pc-1"], "chats.json": JSON.stringify(chats) }, "pc-2": lists["pc-2"] };
    const net = await startTailnet("chats-kill", ["pc-1", "pc-2"], { files });
    const [one, two] = net.nodes;
    const read = (node, file) => {
      try { return JSON.parse(readFileSync(path.join(node.dirs.data, file), "utf8")); } catch { return null; }
    };
    try {
      // 1's first load records its list and asks 2 for a pass.
      assert.equal((await one.session.call("load", {})).ok.chats.length, chats.length);
      await until(() => (read(two, "chats.json")?.length ?? 0) > 0, "the first chats on 2");
      two.session.kill("SIGKILL");
      const part = read(two, "chats.json")?.length ?? 0;
      assert.ok(part < chats.length, `2 had all ${part} chats before it was killed`);
      await two.restart();
      await until(() => read(two, "chats.json")?.length === chats.length, "every chat on 2", 60000);
      assert.ok(read(two, "sync/devices.json"));
      // The index is written just after the list.
      const items = () => Object.values(storedIndex(two.dirs.data)?.items ?? {});
      await until(() => items().length === chats.length * 12, "every item in 2's index");
      // Each item taken once: one number each, none given out again for an item already here.
      const seqs = items().map((item) => item.seq);
      assert.equal(Math.max(...seqs) - Math.min(...seqs) + 1, seqs.length);
    } finally {
      await net.end();
    }
  });

test("a computer killed right after a peer read a page gives out only numbers above those it served",
  { skip: tailnetMissing }, async () => {
    const files = pairedLists(2, [[1, 2]]);
    // 2 is only a namespace: the test reads 1's pages from there as 2 would, with 2's token.
    const net = await startTailnet("chats-served", ["pc-1", "pc-2"], { files, bare: ["pc-2"] });
    const [one, two] = net.nodes;
    const token = "21".repeat(32);
    const page = (since) => JSON.parse(two.curl(["-X", "POST", "http://100.64.0.1:8797/sync/changes",
      "-H", `authorization: Bearer ${token}`, "-H", "content-type: application/json",
      "--data", JSON.stringify({ since, limit: 1000 })]));
    const save = (chats) => one.session.call("save", { chats, last: null, trio: null });
    const listening = async () => {
      for (const end = Date.now() + 20000; !(await one.session.call("sync_state")).ok.me.addr;) {
        if (Date.now() > end) assert.fail("1 did not listen within 20 s");
        await sleep(50);
      }
    };
    try {
      await listening();
      // Folders to add, one a round: a folder's entry is recorded and stored in two steps.
      const folders = [0, 1, 2, 3, 4].map((n) => path.join(one.dirs.root, `project-${n}`));
      for (const f of folders) mkdirSync(f);
      writeFileSync(path.join(one.dirs.data, "settings.json"), JSON.stringify({ folders }));
      let served = 0;
      const chats = [];
      for (let round = 0; round < 5; ++round) {
        chats.push(chat(`r${round}`, [message(`r${round}-m`, `round ${round}`)]));
        // The page is read while the save and the add are under way, and the kill follows the read at once.
        const saving = save([...chats]);
        const adding = one.session.call("sync_add", { path: folders[round], full: false, force: false });
        await sleep(round * 3);
        for (const e of page(0).items) served = Math.max(served, e.it.seq);
        if (round === 4) {
          // Killed before it answers: neither answer comes.
          saving.catch(() => {});
          adding.catch(() => {});
          break;
        }
        assert.equal((await saving).ok, null);
        assert.match((await adding).ok, /^[0-9a-f-]{36}$/);
      }
      one.session.kill("SIGKILL");
      assert.deepEqual(await one.session.end(), { code: null, signal: "SIGKILL" });
      assert.ok(served > 0, "no page held anything");
      await one.restart();
      await listening();
      const later = chat("after", [message("after-m", "after the kill")]);
      assert.equal((await save([...chats, later])).ok, null);
      const entries = page(0).items;
      const fresh = entries.filter((e) => e.k === "c/after" || e.k === "m/after/after-m");
      assert.equal(fresh.length, 2);
      for (const e of fresh) assert.ok(e.it.seq > served, `${e.k} got ${e.it.seq}, served up to ${served}`);
      // Every number is given once.
      const seqs = entries.map((e) => e.it.seq);
      assert.equal(new Set(seqs).size, seqs.length);
    } finally {
      await net.end();
    }
  });
