// A synced project folder between two paired computers on the test network of tailnet.mjs, its code
// served by a real git daemon in computer 1's namespace on git://100.64.0.1/. 1 adds the folder with
// only its AI files; 2 learns of it, gets its CLAUDE.md through sync and its code through "Get latest",
// and refuses an address that would run a command.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { startGroup, storedIndex } from "./session.mjs";
import { eventually, findTool, startTailnet, tailnetMissing, tools } from "./tailnet.mjs";

const git = findTool("git");
const gitEnv = (home) => ({ HOME: home, GIT_CONFIG_NOSYSTEM: "1", PATH: "/usr/bin:/bin" });
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));


const missing = tailnetMissing || (!git && "git is not installed");

test("2 learns 1's folder, gets its AI files through sync and its code through git, and refuses ext::",
  { skip: missing }, async () => {
    const net = await startTailnet("folders", ["pc-1", "pc-2"], { env: { GIT_CONFIG_NOSYSTEM: "1" }, bins: { git } });
    const [one, two] = net.nodes;
    try {
      const run = (cwd, ...args) => execFileSync(git, ["-c", "user.name=Tester", "-c", "user.email=t@example.com", ...args],
        { cwd, env: gitEnv(one.dirs.home), encoding: "utf8" });
      // The served repository, and 1's project: a clone of it whose CLAUDE.md was changed but not committed.
      const served = path.join(one.dirs.root, "served");
      const author = path.join(one.dirs.root, "author");
      mkdirSync(path.join(author, "src"), { recursive: true });
      writeFileSync(path.join(author, "CLAUDE.md"), "the committed rules\n");
      writeFileSync(path.join(author, "src/main.c"), "int main;\n");
      run(author, "init", "-q", "-b", "main");
      run(author, "add", "-A");
      run(author, "commit", "-q", "-m", "first");
      mkdirSync(served);
      run(served, "clone", "-q", "--bare", author, path.join(served, "app.git"));
      const project = path.join(one.dirs.root, "app");
      run(one.dirs.root, "clone", "-q", path.join(served, "app.git"), project);
      run(project, "remote", "set-url", "origin", "git://100.64.0.1/app.git");
      writeFileSync(path.join(project, "CLAUDE.md"), "the rules 1 syncs\n");
      // A second project whose origin would run a command where it is cloned.
      const evil = path.join(one.dirs.root, "evil");
      const pwned = path.join(two.dirs.root, "pwned");
      run(one.dirs.root, "init", "-q", "-b", "main", evil);
      run(evil, "remote", "add", "origin", `ext::sh -c touch% ${pwned}`);
      writeFileSync(path.join(one.dirs.data, "settings.json"), JSON.stringify({ folders: [project, evil] }));

      const daemon = startGroup(tools.nsenter, [`--net=/proc/${one.session.pid}/ns/net`, git, "daemon", "--reuseaddr",
        "--export-all", "--listen=100.64.0.1", `--base-path=${served}`, served], { env: gitEnv(one.dirs.home), stdio: "ignore" });
      assert.ok(daemon.pid);

      const code = (await one.session.call("remote_code")).ok;
      assert.equal((await two.session.call("sync_pair", { addr: "pc-1", code: code.digits })).ok, "pc-1");
      const fid = (await one.session.call("sync_add", { path: project, full: false, force: false })).ok;
      const evilFid = (await one.session.call("sync_add", { path: evil, full: false, force: false })).ok;
      assert.match(fid, /^[0-9a-f-]{36}$/);

      const index = () => storedIndex(two.dirs.data);
      const itemAt2 = (id) => {
        const items = index()?.items ?? {};
        const entry = Array.isArray(items) ? items.find((e) => e.k === `f/${id}`) : items[`f/${id}`];
        return entry?.v ?? entry?.it?.v;
      };
      assert.equal((await two.session.call("sync_now")).ok, null);
      const learnt = await eventually(() => itemAt2(fid) && itemAt2(evilFid) && itemAt2(fid), "the folder items at 2");
      assert.deepEqual(learnt, { name: "app", git: "git://100.64.0.1/app.git", full: false });
      assert.equal(itemAt2(evilFid).git, `ext::sh -c touch% ${pwned}`);

      // 2's dialog cannot be driven here: its places are written into its device list while it is down.
      const place = path.join(two.dirs.root, "app-here");
      const evilPlace = path.join(two.dirs.root, "evil-here");
      mkdirSync(place);
      mkdirSync(evilPlace);
      await two.session.end();
      const devices = two.devices();
      devices.places = { [fid]: { path: place, on: true, full: false }, [evilFid]: { path: evilPlace, on: true, full: false } };
      writeFileSync(path.join(two.dirs.data, "sync/devices.json"), JSON.stringify(devices));
      await two.restart();
      assert.equal((await two.session.call("sync_now")).ok, null);
      await eventually(() => existsSync(path.join(place, "CLAUDE.md")), "the synced CLAUDE.md at 2");
      assert.equal(readFileSync(path.join(place, "CLAUDE.md"), "utf8"), "the rules 1 syncs\n");
      assert.ok(!existsSync(path.join(place, "src")), "only the AI files sync");

      const got = await two.session.call("sync_git", { fid }, { ms: 120000 });
      assert.equal(got.ok, "## main...origin/main", JSON.stringify(got));
      assert.equal(readFileSync(path.join(place, "src/main.c"), "utf8"), "int main;\n");
      assert.equal(readFileSync(path.join(place, "CLAUDE.md"), "utf8"), "the rules 1 syncs\n");
      assert.deepEqual(readdirSync(two.dirs.root).filter((n) => n.includes("-getting-")), []);

      writeFileSync(path.join(author, "src/more.c"), "int more;\n");
      run(author, "add", "-A");
      run(author, "commit", "-q", "-m", "more");
      run(author, "push", "-q", path.join(served, "app.git"), "main");
      const pulled = await two.session.call("sync_git", { fid }, { ms: 120000 });
      assert.match(pulled.ok ?? "", /^Updating /, JSON.stringify(pulled));
      assert.equal(readFileSync(path.join(place, "src/more.c"), "utf8"), "int more;\n");

      const refused = await two.session.call("sync_git", { fid: evilFid });
      assert.equal(refused.error, "Git did not get the code: that is not the address of a git server");
      await sleep(500);
      assert.ok(!existsSync(pwned), "the address ran nothing");
    } finally {
      await net.end();
    }
  });
