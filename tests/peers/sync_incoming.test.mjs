// Real instances on the test network of tailnet.mjs taking in each other's files: a skill made on one
// reaches the others through the one in between, its deletion is moved aside rather than lost, and a
// deletion made from an older version brings the newer one back; rules edited on two computers cut apart
// are united line by line and CLAUDE.md edited on both is kept twice; a computer killed while it fetches
// a large file takes it whole at its next start; a schedule comes in only from a computer that may do
// work here. The cases run at once, each on a network of its own.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { filesUnder, storedIndex } from "./session.mjs";
import { calm, pairedLists, startTailnet, tailnetMissing, tc, until } from "./tailnet.mjs";

const shortHash = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 32);
const put = (file, bytes) => {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
};
const read = (file) => { try { return readFileSync(file, "utf8"); } catch { return null; } };
const indexed = (node, key) => storedIndex(node.dirs.data)?.items?.[key];
const syncNow = async (node) => assert.equal((await node.session.call("sync_now")).ok, null);
// Files a computer moved into its "Removed by sync", by their path below it.
const removed = (node) => {
  const top = path.join(node.dirs.data, "Removed by sync");
  try {
    return Object.fromEntries(filesUnder(top).map((f) => [path.relative(top, f), readFileSync(f, "utf8")]));
  } catch {
    return {};
  }
};
const wait = 40000;

describe("files from another computer", { skip: tailnetMissing, concurrency: true }, () => {
  it("a skill reaches 2 and 3, its deletion is moved aside, and a deletion from an older version is undone",
    async () => {
      const net = await startTailnet("incoming-skills", ["pc-1", "pc-2", "pc-3"],
        { files: pairedLists(3, [[1, 2], [2, 3]]) });
      const [one, two] = net.nodes;
      const skill = (node, name) => path.join(node.dirs.data, "skills", name, "SKILL.md");
      try {
        put(skill(one, "hello"), "# Hello\nSay hello.\n");
        put(skill(one, "keep"), "# Keep\nfirst\n");
        await syncNow(one);
        await until(() => net.nodes.every((n) => read(skill(n, "hello")) === "# Hello\nSay hello.\n" &&
          read(skill(n, "keep")) === "# Keep\nfirst\n"), "both skills on 2 and 3", wait);

        // Deleted on 1: moved aside on the others, under the area and the date.
        rmSync(skill(one, "hello"));
        await syncNow(one);
        for (const node of net.nodes.slice(1)) {
          await until(() => read(skill(node, "hello")) === null, `the deletion on ${node.name}`, wait);
          const kept = Object.entries(removed(node));
          assert.equal(kept.length, 1, JSON.stringify(kept));
          assert.match(kept[0][0], /^\d{4}-\d{2}-\d{2}\/s\/skills\/hello\/SKILL\.md$/);
          assert.equal(kept[0][1], "# Hello\nSay hello.\n");
        }

        // 2 edits "keep" while it is stopped and 1 deletes the version it had: 2's newer one comes back
        // on 1 (and on 3), and 2 keeps it in place.
        await two.session.end();
        put(skill(two, "keep"), "# Keep\nfirst\nedited on 2\n");
        rmSync(skill(one, "keep"));
        await syncNow(one);
        await until(() => indexed(one, "x/s/skills/keep/SKILL.md")?.gone, "1's deletion in its index", wait);
        await two.restart();
        await until(() => net.nodes.every((n) => read(skill(n, "keep")) === "# Keep\nfirst\nedited on 2\n"),
          "2's version back on 1 and on 3", wait);
        assert.deepEqual(Object.keys(removed(two)).filter((f) => f.includes("keep")), []);
      } finally {
        await net.end();
      }
    });

  it("rules edited on both sides of a cut are united, and CLAUDE.md edited on both is kept twice", async () => {
    const net = await startTailnet("incoming-merge", ["pc-1", "pc-2"],
      { files: pairedLists(2, [[1, 2]], { name: (n) => `pc-${n}` }) });
    const [one, two] = net.nodes;
    const rules = (node) => path.join(node.dirs.data, "rules.md");
    const claude = (node, name = "CLAUDE.md") => path.join(node.dirs.home, ".claude", name);
    try {
      put(rules(one), "# Rules\nshared line\n");
      put(claude(one), "claude as it was\n");
      await syncNow(one);
      await until(() => read(rules(two)) === "# Rules\nshared line\n" && read(claude(two)) === "claude as it was\n",
        "the rules and CLAUDE.md on 2", wait);

      await calm(net.nodes);
      two.cut();
      // Each side's edit is in its own index before they meet; 2's CLAUDE.md is the later one.
      put(rules(one), "# Rules\nshared line\nfrom one\n");
      put(claude(one), "claude from one\n");
      await syncNow(one);
      await until(() => indexed(one, "x/u/.claude/CLAUDE.md")?.h === shortHash("claude from one\n") &&
        indexed(one, "x/s/rules.md")?.h === shortHash(read(rules(one))), "1's edits in its index", wait);
      put(rules(two), "# Rules\r\n  shared line\nfrom two\n\n\n");
      put(claude(two), "claude from two\n");
      await syncNow(two);
      await until(() => indexed(two, "x/u/.claude/CLAUDE.md")?.h === shortHash("claude from two\n") &&
        indexed(two, "x/s/rules.md")?.h === shortHash(read(rules(two))), "2's edits in its index", wait);
      two.join();
      await syncNow(one);
      await syncNow(two);

      const copy = "CLAUDE (pc-1 copy).md";
      await until(() => net.nodes.every((n) => read(claude(n)) === "claude from two\n" &&
        read(claude(n, copy)) === "claude from one\n"), "2's CLAUDE.md and 1's as its copy on both", wait);
      await until(() => read(rules(one)) === read(rules(two)) && read(rules(one))?.includes("from two"),
        "one rules text on both", wait);
      const text = read(rules(one));
      assert.ok(text.endsWith("\n") && !text.endsWith("\n\n"), JSON.stringify(text));
      for (const line of ["# Rules", "shared line", "from one", "from two"])
        assert.ok(text.split("\n").some((l) => l.trim() === line), `${line} in ${JSON.stringify(text)}`);
      assert.equal(text.split("\n").filter((l) => l.trim() === "shared line").length, 1, JSON.stringify(text));

      // The computer that made the copy notes it for the Devices page.
      const notes = net.nodes.flatMap((n) => n.devices().kept ?? []);
      assert.ok(notes.some((k) => k.file === ".claude/CLAUDE.md" && k.copy === `.claude/${copy}` && k.who === "pc-1"),
        JSON.stringify(notes));
    } finally {
      await net.end();
    }
  });

  it("a computer killed while it fetches a 40 MiB file takes it whole at its next start",
    { skip: !tc && "tc is not installed" }, async () => {
      const net = await startTailnet("incoming-kill", ["pc-1", "pc-2"], { files: pairedLists(2, [[1, 2]]) });
      const [one, two] = net.nodes;
      const big = Buffer.alloc(40 * 1024 * 1024);
      for (let i = 0; i < big.length; i += 512) big.writeUInt32LE(i * 2654435761 >>> 0, i);
      const parts = path.join(two.dirs.data, "sync", "parts");
      const held = () => {
        try { return readdirSync(parts).map((f) => statSync(path.join(parts, f)).size); } catch { return []; }
      };
      const placed = path.join(two.dirs.data, "skills", "big", "blob.bin");
      try {
        // About 5 s for the whole file, so that the kill comes in the middle of it.
        two.slow("64mbit");
        put(path.join(one.dirs.data, "skills", "big", "blob.bin"), big);
        await syncNow(one);
        await until(() => held().some((size) => size >= 8 * 1024 * 1024), "two parts of the file on 2", wait);
        two.session.kill("SIGKILL");
        assert.ok(held().every((size) => size < big.length), JSON.stringify(held()));
        assert.equal(read(placed), null);

        await two.restart();
        await until(() => {
          const item = indexed(two, "x/s/skills/big/blob.bin");
          return item && !item.away;
        }, "the file marked present on 2", wait);
        assert.equal(shortHash(readFileSync(placed)), shortHash(big));
        assert.deepEqual(held(), []);
      } finally {
        await net.end();
      }
    });

  // The schedule starts agents on the computer that holds it. pc-1 lets pc-3 do work and pc-2 only sync;
  // neither of them lets pc-1 do work.
  it("a schedule from a computer that may only sync waits beside, one from a computer that may work is taken",
    async () => {
      const files = pairedLists(3, [[1, 2], [1, 3]]);
      const list = JSON.parse(files["pc-1"]["sync/devices.json"]);
      for (const peer of list.peers) peer.may.work = peer.name === "PC pc-3";
      files["pc-1"]["sync/devices.json"] = JSON.stringify(list);
      const net = await startTailnet("incoming-schedule", ["pc-1", "pc-2", "pc-3"], { files });
      const [one, two, three] = net.nodes;
      const schedule = (node, name = "schedule.json") => path.join(node.dirs.data, name);
      const fromTwo = JSON.stringify({ tasks: [], made: "on pc-2" });
      const fromThree = JSON.stringify({ tasks: [], made: "on pc-3" });
      try {
        put(schedule(two), fromTwo);
        await syncNow(two);
        await until(() => read(schedule(one, "schedule (PC pc-2 copy).json")) === fromTwo, "pc-2's copy on pc-1", wait);
        assert.equal(read(schedule(one)), null);
        const notes = one.devices().kept ?? [];
        assert.ok(notes.some((k) => k.waits && k.file === "schedule.json" && k.copy === "schedule (PC pc-2 copy).json" &&
          k.who === "PC pc-2"), JSON.stringify(notes));

        put(schedule(three), fromThree);
        await syncNow(three);
        await until(() => read(schedule(one)) === fromThree, "pc-3's schedule in place on pc-1", wait);
        // Handed on by pc-1, which may not do work on pc-2.
        await until(() => read(schedule(two, "schedule (PC pc-1 copy).json")) === fromThree,
          "pc-3's schedule beside pc-2's own", wait);
        assert.equal(read(schedule(two)), fromTwo);
        assert.equal(read(schedule(one, "schedule (PC pc-2 copy).json")), fromTwo);
      } finally {
        await net.end();
      }
    });
});
