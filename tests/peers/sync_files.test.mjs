// Two paired computers on the test network of tailnet.mjs. Computer 1 has real home folder files (Claude
// rules, skills, a project's memory note beside its transcript, an environment file, node_modules) and
// a data folder; computer 2 asks 1 for its changes and files with curl and the token of its own device
// list, as its sync passes do, and then sees 1's settings, busy chats and name through its own passes.
import assert from "node:assert/strict";
import { createDecipheriv, createHash } from "node:crypto";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { eventually, startTailnet, tailnetMissing } from "./tailnet.mjs";

const shortHash = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 32);
// The Claude agent's folder name for a project folder.
const projectName = (folder) => folder.replace(/[^A-Za-z0-9]/g, "-");
const put = (file, bytes) => {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
};

// A token a computer keeps in its device list, unlocked with its master key file: version byte 1, a
// 12-byte nonce, the text, a 16-byte tag; the version byte is bound in.
function unlocked(node, locked) {
  const key = readFileSync(path.join(node.dirs.home, ".local/share/corvella/master.key"));
  const bytes = Buffer.from(locked.replace(/^locked:/, ""), "base64");
  const decipher = createDecipheriv("aes-256-gcm", key, bytes.subarray(1, 13));
  decipher.setAAD(bytes.subarray(0, 1));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([decipher.update(bytes.subarray(13, bytes.length - 16)), decipher.final()]).toString();
}

// 2 paired with 1; `ask(what, body)` posts to 1's /sync/{what} as 2 and gives the answer's text.
async function pairedPair(label) {
  const net = await startTailnet(label, ["pc-1", "pc-2"]);
  const [one, two] = net.nodes;
  const code = (await one.session.call("remote_code")).ok;
  assert.equal((await two.session.call("sync_pair", { addr: "pc-1", code: code.digits })).ok, "pc-1");
  const token = unlocked(two, two.devices().peers[0].out);
  const ask = (what, body, more = []) => two.curl(["-X", "POST", `http://${one.address}:8797/sync/${what}`,
    "-H", `authorization: Bearer ${token}`, "-H", "content-type: application/json", "--data", JSON.stringify(body),
    ...more]);
  const built = JSON.parse(ask("hello", { since: 0 })).error !== "No such thing";
  return { net, one, two, ask, built };
}

// 1's changes after `since`, every page, by key (the latest entry of each key).
function changes(ask) {
  const byKey = new Map();
  for (let since = 0; ;) {
    const page = JSON.parse(ask("changes", { since, limit: 1000 }));
    for (const e of page.items) byKey.set(e.k, e);
    since = page.next;
    if (!page.more) return byKey;
  }
}


test("2 lists 1's synced files with small ones inline, fetches a large one in parts and sees deletions",
  { skip: tailnetMissing }, async (t) => {
    const { net, one, two, ask, built } = await pairedPair("files");
    try {
      if (!built) return t.skip("the sync server does not answer yet");
      const home = one.dirs.home;
      const project = path.join(home, ".claude/projects", `${projectName(home)}-app`);
      const big = Buffer.alloc(10 * 1024 * 1024, 0);
      for (let i = 0; i < big.length; i += 4096) big[i] = i % 251;
      put(path.join(one.dirs.data, "rules.md"), "# Rules\n");
      put(path.join(one.dirs.data, "skills/big/blob.bin"), big);
      put(path.join(one.dirs.data, "skills/locked/a.md"), "locked");
      put(path.join(home, ".claude/CLAUDE.md"), "claude rules");
      put(path.join(home, ".claude/skills/x/SKILL.md"), "a skill");
      put(path.join(home, ".claude/skills/x/.env"), "TOKEN=1");
      put(path.join(home, ".claude/skills/x/node_modules/m/index.js"), "module");
      put(path.join(project, "memory/notes.md"), "remember this");
      put(path.join(project, "talk.jsonl"), "{}\n");
      assert.equal((await one.session.call("sync_brain", { on: true })).ok, null);

      const listed = await eventually(() => {
        const got = changes(ask);
        return got.has("x/u/.claude/projects/~-app/memory/notes.md") && got.has("x/s/skills/big/blob.bin") && got;
      }, "1's files in its changes");
      assert.equal(listed.get("x/s/rules.md").data, Buffer.from("# Rules\n").toString("base64"));
      assert.ok(listed.has("x/u/.claude/CLAUDE.md"));
      assert.ok(listed.has("x/u/.claude/skills/x/SKILL.md"));
      for (const k of listed.keys()) assert.doesNotMatch(k, /\.jsonl$|\.env|node_modules/, k);

      const blob = listed.get("x/s/skills/big/blob.bin");
      assert.equal(blob.data, undefined);
      assert.equal(blob.it.h, shortHash(big));
      const parts = [];
      for (let from = 0, size = Infinity; from < size;) {
        const body = path.join(two.dirs.root, `part${parts.length}`), head = `${body}.head`;
        ask("file", { k: "x/s/skills/big/blob.bin", h: blob.it.h, from }, ["-o", body, "-D", head]);
        size = Number(/x-size: *(\d+)/i.exec(readFileSync(head, "utf8"))[1]);
        const bytes = readFileSync(body);
        assert.ok(bytes.length > 0);
        parts.push(bytes);
        from += bytes.length;
      }
      assert.equal(parts.length, 3);
      assert.equal(shortHash(Buffer.concat(parts)), blob.it.h);

      // A deleted file goes out as "gone"; a folder that cannot be listed deletes nothing.
      rmSync(path.join(home, ".claude/skills/x/SKILL.md"));
      const locked = path.join(one.dirs.data, "skills/locked");
      const plain = process.getuid() !== 0;
      if (plain) chmodSync(locked, 0);
      assert.equal((await one.session.call("sync_now")).ok, null);
      const after = await eventually(() => {
        const got = changes(ask);
        return got.get("x/u/.claude/skills/x/SKILL.md")?.it.gone && got;
      }, "the deletion in 1's changes");
      if (plain) {
        assert.ok(!after.get("x/s/skills/locked/a.md").it.gone);
        chmodSync(locked, 0o700);
      }
    } finally {
      await net.end();
    }
  });

test("1's settings, busy chats and new name reach 2 through its passes", { skip: tailnetMissing }, async (t) => {
  const { net, one, two, built } = await pairedPair("switches");
  try {
    if (!built) return t.skip("the sync server does not answer yet");
    put(path.join(one.dirs.data, "settings.json"), JSON.stringify({ layout: "wide", claude_key: "sk-1",
      folders: ["/x"], remote: true }));
    assert.equal((await one.session.call("sync_now")).ok, null);
    assert.equal((await two.session.call("sync_now")).ok, null);
    const settings = () => { try { return JSON.parse(readFileSync(path.join(two.dirs.data, "settings.json"), "utf8")); } catch { return {}; } };
    await eventually(() => settings().layout === "wide", "the layout at 2");
    for (const kept of ["claude_key", "folders", "remote"]) assert.equal(settings()[kept], undefined, kept);

    const from = two.session.lines.length;
    assert.equal((await one.session.call("sync_busy", { chat: "c1", on: true })).ok, null);
    const busy = await two.session.find((l) => l.event === "sync-busy" && l.payload.c1, "sync-busy at 2", { from, ms: 30000 });
    assert.equal(busy.payload.c1, "pc-1");

    assert.equal((await one.session.call("sync_rename", { name: "  Desk\tone  " })).ok, null);
    assert.equal((await two.session.call("sync_now")).ok, null);
    await eventually(() => two.devices().peers[0].name === "Deskone", "1's new name at 2");
  } finally {
    await net.end();
  }
});
