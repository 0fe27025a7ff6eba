// A test network of the user's computers for the tests of several of them: each node is a corvella-cmd
// --session in a network namespace of its own, and every node's ts0 is joined to one bridge in a further
// namespace. Node i (counted from 1) has 100.64.0.i on ts0, a data folder, HOME and COMPUTERNAME of its
// own, a recording xdg-open, and the tailscale stand-in whose status lists the other nodes as its peers
// (HostName, DNSName under one suffix, TailscaleIPs). The test starts all of it and ends it with the
// sessions; `cut` sets a node's port on the bridge down, so that requests to it fail at once.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { cmd, cmdDirs, cmdEnv, notBuilt, onPath, startGroup, startSession } from "./session.mjs";

// A system program by its path: on PATH, else where Debian puts it.
export const findTool = (name) => onPath(name) || [`/usr/sbin/${name}`, `/usr/bin/${name}`, `/sbin/${name}`].find((p) => {
  try { execFileSync(p, ["--version"], { stdio: "ignore" }); return true; } catch { return false; }
});
export const tools = { unshare: findTool("unshare"), nsenter: findTool("nsenter"), ip: findTool("ip"),
  curl: findTool("curl") };
// Traffic control, for the nodes' `slow` (not needed by the other tests).
export const tc = onPath("tc") || ["/usr/sbin/tc", "/sbin/tc"].find((p) => existsSync(p));
const standIn = fileURLToPath(new URL("../fakes/tailscale_stand_in.sh", import.meta.url));
export const suffix = "tail1.ts.net";

// Whether every one of `needed` was found and a network namespace can be made.
export function namespacesWork(needed = tools) {
  if (Object.values(needed).some((t) => !t)) return false;
  try {
    execFileSync(tools.unshare, ["-n", "true"], { stdio: "ignore", timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}
// Why the tests of several computers cannot run here, or false.
// Waits until `check` (which may be async) gives something true, and gives it; fails after `ms`.
export async function eventually(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((done) => setTimeout(done, 200));
  }
}

export const tailnetMissing = notBuilt || (!namespacesWork() && "network namespaces cannot be made here");

// Once no sync pass has run on any of `nodes` for a second: a request already on its way when a link is
// cut would hold its pass until the request's time limit.
export async function calm(nodes) {
  const running = (node) => node.session.lines.findLast((l) => l.event === "sync")?.payload.running;
  for (let quiet = 0; quiet < 10; quiet = nodes.every((n) => running(n) !== true) ? quiet + 1 : 0) {
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Device lists of nodes "pc-1" … "pc-<count>" already paired along `links` ([[1, 2], [2, 3]]), as the
// `files` of startTailnet: node n is "PC pc-n" unless `name` says otherwise, and each pair's tokens are
// fixed, so no pairing step is needed.
export function pairedLists(count, links, { name = (n) => `PC pc-${n}` } = {}) {
  const id = (n) => `0${n}0${n}0${n}0${n}-0000-4000-8000-00000000000${n}`;
  const token = (from, to) => `${from}${to}`.repeat(32);
  const sha256 = (text) => createHash("sha256").update(text).digest("hex");
  const computer = (me, other) => ({ id: id(other), name: name(other), kind: "", os: "linux",
    may: { remote: false, sync: true, work: false }, added: 1, seen: 0, web: [], addr: `100.64.0.${other}:8797`,
    out: token(me, other), inh: sha256(token(other, me)) });
  const files = {};
  for (let me = 1; me <= count; ++me) {
    const others = links.flatMap(([a, b]) => (a === me ? [b] : b === me ? [a] : []));
    files[`pc-${me}`] = { "sync/devices.json": JSON.stringify({ id: id(me), name: name(me),
      peers: others.map((o) => computer(me, o)), on: true, moved: true }) };
  }
  return files;
}

const netOf = (pid) => readlinkSync(`/proc/${pid}/ns/net`);

export async function until(check, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Starts the nodes named `names` (also their COMPUTERNAME and Tailscale host names); `env` adds to each
// node's environment; `bins` puts programs on each node's PATH by name ({claude: file}); `files`, by node
// name, are put in that node's data folder before it starts; the nodes named in `bare` get no session, only
// a shell that holds their namespace until its input closes, for a program the test starts there itself
// (its `env` is the node's environment).
export async function startTailnet(label, names, { env = {}, bins = {}, files = {}, bare = [] } = {}) {
  const { unshare, nsenter, ip, curl } = tools;
  // The bridge's namespace lives as long as its input is open.
  const hub = startSession({ env: { PATH: "/usr/bin:/bin" }, program: [unshare, "-n", "--", "/bin/sh", "-c", "read x"] });
  await until(() => netOf(hub.pid) !== netOf("self"), "the bridge's namespace");
  const inHub = (...args) => execFileSync(nsenter, [`--net=/proc/${hub.pid}/ns/net`, ip, ...args], { timeout: 10000 });
  inHub("link", "add", "br0", "type", "bridge");
  inHub("link", "set", "br0", "up");

  const nodes = [];
  const daemons = [];
  for (const [i, name] of names.entries()) {
    const address = `100.64.0.${i + 1}`;
    const dirs = cmdDirs(`${label}-${name}`, { more: ["ts", "bin"] });
    for (const [file, text] of Object.entries(files[name] ?? {})) {
      mkdirSync(path.dirname(path.join(dirs.data, file)), { recursive: true });
      writeFileSync(path.join(dirs.data, file), text);
    }
    symlinkSync(standIn, path.join(dirs.bin, "tailscale"));
    const opened = path.join(dirs.root, "opened.log");
    writeFileSync(path.join(dirs.bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
    const nodeEnv = cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_TEST_REMOTE_LOOP_MS: "200", TAILSCALE_STAND_IN: dirs.ts,
      PATH: `${dirs.bin}:/usr/bin:/bin`, COMPUTERNAME: name, ...env });
    delete nodeEnv.CORVELLA_HIDDEN;
    for (const [tool, file] of Object.entries(bins)) symlinkSync(file, path.join(dirs.bin, tool));
    // Tailscale is up before the session starts, as on a real computer.
    const peers = Object.fromEntries(names.filter((n) => n !== name).map((n, k) => [`nodekey:${k}`, {
      HostName: n, DNSName: `${n}.${suffix}.`,
      TailscaleIPs: [`100.64.0.${names.indexOf(n) + 1}`, `fd7a:115c:a1e0::${names.indexOf(n) + 1}`] }]));
    writeFileSync(path.join(dirs.ts, "status.json"), JSON.stringify({ MagicDNSSuffix: suffix,
      Self: { HostName: name, DNSName: `${name}.${suffix}.` }, Peer: peers }));
    // A node whose device list lets devices connect is listening before the next one starts, so that the
    // next one's first pass finds it; otherwise that pass fails and the next comes a whole period later.
    const listens = !bare.includes(name) && JSON.parse(files[name]?.["sync/devices.json"] ?? "{}").on === true;
    const steps = [`${ip} link set lo up`, `until ${ip} link show ts0 >/dev/null 2>&1; do sleep 0.02; done`,
      // No IPv6 link address: one that comes a moment after the link is up changes the namespace's network
      // under a browser started meanwhile, which then fails its loads as the network changed.
      `${ip} addr add ${address}/10 dev ts0`, `${ip} link set ts0 addrgenmode none`, `${ip} link set ts0 up`,
      // A bare node says when its address is on, as a session's first answers do.
      bare.includes(name) ? `echo '{"event":"bare","ready":true}'\nexec /bin/sh -c 'read x || :'` : `exec ${cmd} --session`];
    // The node's session in a fresh namespace, joined to the bridge.
    const launch = async () => {
      const session = startSession({ env: nodeEnv, program: [unshare, "-n", "--", "/bin/sh", "-ec", steps.join("\n")],
        ms: 20000 });
      await until(() => netOf(session.pid) !== netOf(hub.pid) && netOf(session.pid) !== netOf("self"),
        `${name}'s namespace`);
      inHub("link", "add", `v${i + 1}`, "type", "veth", "peer", "name", "ts0", "netns", String(session.pid));
      inHub("link", "set", `v${i + 1}`, "master", "br0");
      inHub("link", "set", `v${i + 1}`, "up");
      if (listens) await session.find((l) => l.event === "remote" && l.payload.serving === true, `${name}'s server`);
      if (bare.includes(name)) await session.find((l) => l.event === "bare", `${name}'s address`);
      return session;
    };
    const session = await launch();
    nodes.push({
      name, address, dirs, session, env: nodeEnv,
      // Ends the node's session and starts it again on the same folders in a new namespace.
      async restart() {
        await this.session.end();
        // What else ran in the old namespace may keep it, and its end of the bridge, alive.
        try { inHub("link", "del", `v${i + 1}`); } catch { /* gone with the namespace */ }
        this.session = await launch();
        // The others still know the old end's hardware address.
        for (const n of nodes) {
          if (n !== this) execFileSync(nsenter, [`--net=/proc/${n.session.pid}/ns/net`, ip, "neigh", "flush", "dev", "ts0"]);
        }
      },
      // Every address xdg-open was given, in order.
      opened: () => { try { return readFileSync(opened, "utf8").split("\n").filter(Boolean); } catch { return []; } },
      devices: () => JSON.parse(readFileSync(path.join(dirs.data, "sync", "devices.json"), "utf8")),
      // curl inside the node's namespace: its standard output.
      curl(args) {
        try {
          return execFileSync(nsenter, [`--net=/proc/${this.session.pid}/ns/net`, curl, "-sS", "--max-time", "10", ...args],
            { encoding: "utf8", timeout: 15000, stdio: ["ignore", "pipe", "pipe"] });
        } catch (e) {
          // curl's own words and status say why: refused, reset, cut off or timed out.
          throw new Error(`curl ${args.join(" ")} failed (status ${e.status}, signal ${e.signal}): ${e.stderr}`);
        }
      },
      cut: () => inHub("link", "set", `v${i + 1}`, "down"),
      // What reaches the node from the bridge goes at most `rate` (a tc rate such as "80mbit") until the
      // node starts again.
      slow: (rate) => execFileSync(nsenter, [`--net=/proc/${hub.pid}/ns/net`, tc, "qdisc", "add", "dev",
        `v${i + 1}`, "root", "tbf", "rate", rate, "burst", "64kb", "latency", "1s"], { timeout: 10000 }),
      join: () => inHub("link", "set", `v${i + 1}`, "up"),
    });
  }
  return {
    nodes,
    // An rsync daemon in `node`'s namespace on its address, port 8873, whose module "t" writes into
    // `folder`; it ends with the network.
    rsyncDaemon(node, folder, rsync) {
      mkdirSync(folder, { recursive: true });
      const conf = path.join(node.dirs.root, "rsyncd.conf");
      writeFileSync(conf, `use chroot = no\nuid = root\ngid = root\n[t]\npath = ${folder}\nread only = no\n`);
      const daemon = startGroup(nsenter, [`--net=/proc/${node.session.pid}/ns/net`, rsync, "--daemon", "--no-detach",
        `--config=${conf}`, "--port=8873", `--address=${node.address}`], { stdio: "ignore" });
      daemons.push(daemon);
      return `rsync://${node.address}:8873/t/`;
    },
    async end() {
      for (const daemon of daemons) {
        try { process.kill(-daemon.pid, "SIGTERM"); } catch { /* already gone */ }
      }
      for (const node of nodes) await node.session.end();
      hub.close();
    },
  };
}
