// sync_pair end to end (B pairs with A by name and code) beside the same steps done bare in B's
// namespace: the tailscale stand-in's `status --json`, then curl's POST /pair with a body of the same
// form; the same two namespaces of the test network, alternating rounds in one run. The code of each
// round is opened outside the timing. Run as `node bench/pair_bench.mjs [BUILD]` (as root); it prints
// figures and never fails because the machine is slow.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { startTailnet, tailnetMissing, tools } = await import("../tests/peers/tailnet.mjs");

const ROUNDS = 15;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

if (tailnetMissing) {
  console.log(`pair_bench: not run: ${tailnetMissing}`);
} else {
  const net = await startTailnet("pair-bench", ["pc-a", "pc-b"]);
  try {
    const [a, b] = net.nodes;
    const inB = (file, args, env = {}) => execFileSync(tools.nsenter, [`--net=/proc/${b.session.pid}/ns/net`, file, ...args],
      { encoding: "utf8", timeout: 20000, env: { PATH: "/usr/bin:/bin", ...env } });
    const paired = [];
    const bare = [];
    let failed = 0;
    for (let i = 0; i < ROUNDS + 2; i++) {
      let code = (await a.session.call("remote_code")).ok.digits;
      let start = performance.now();
      const r = await b.session.call("sync_pair", { addr: "pc-a", code });
      const took = performance.now() - start;
      if (r.ok === undefined) failed++;
      else if (i >= 2) paired.push(took);

      code = (await a.session.call("remote_code")).ok.digits;
      start = performance.now();
      const status = JSON.parse(inB(path.join(b.dirs.bin, "tailscale"), ["status", "--json"], { TAILSCALE_STAND_IN: b.dirs.ts }));
      const ip = Object.values(status.Peer).find((p) => p.HostName === "pc-a").TailscaleIPs[0];
      const body = JSON.stringify({ code, computer: { id: "bare-b", name: "Bare B", token: randomBytes(32).toString("hex"),
        port: 8797, os: "linux" } });
      const out = inB(tools.curl, ["-s", "-X", "POST", `http://${ip}:8797/pair`, "-H", "content-type: application/json",
        "--data", body]);
      const bareTook = performance.now() - start;
      if (!JSON.parse(out).token) failed++;
      else if (i >= 2) bare.push(bareTook);
    }
    const p = median(paired);
    const f = median(bare);
    console.log(`bare      ${bare.length} pairings: median ${f.toFixed(2)} ms`);
    console.log(`sync_pair ${paired.length} pairings: median ${p.toFixed(2)} ms (${(p / f).toFixed(2)}x the bare steps; ` +
      `aim 1.5x)${failed ? `, ${failed} failed` : ""}`);
  } catch (e) {
    console.log(`pair_bench: stopped on a fault: ${e.message}`);
  } finally {
    await net.end();
  }
}
