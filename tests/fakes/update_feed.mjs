// For Node tests: a signed update feed in a folder, and the loopback update host (update_host.mjs)
// serving it.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const hostScript = fileURLToPath(new URL("./update_host.mjs", import.meta.url));

// An Ed25519 key pair made for the test run, and the public half as the program takes it
// (CORVELLA_TEST_UPDATE_KEY: the base64 of the raw 32 bytes).
export function updateKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  return { privateKey, base64: publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64") };
}

// Writes the program file `bytes` as "corvella-0.4.1", the feed of version 0.4.1 naming it (`change`
// may alter the feed's object first) and the feed's signature by `key` into `served`.
export function publishUpdate(served, bytes, key, { notes = [], change = (f) => f } = {}) {
  fs.writeFileSync(path.join(served, "corvella-0.4.1"), bytes);
  const feed = JSON.stringify(change({ version: "0.4.1", notes, linux: {
    file: "corvella-0.4.1", size: bytes.length, sha512: crypto.createHash("sha512").update(bytes).digest("hex") } }));
  fs.writeFileSync(path.join(served, "latest.json"), feed);
  fs.writeFileSync(path.join(served, "latest.json.sig"), crypto.sign(null, Buffer.from(feed), key.privateKey).toString("base64"));
}

// Starts the host on `served` in a process group of its own: its feed address, and close() to end it.
export async function startUpdateHost(served) {
  const child = spawn(process.execPath, [hostScript, served], { stdio: ["ignore", "pipe", "inherit"], detached: true });
  let out = "";
  child.stdout.setEncoding("utf8").on("data", (d) => (out += d));
  const end = Date.now() + 10000;
  while (!out.includes("\n")) {
    if (Date.now() > end || child.exitCode !== null) {
      try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ }
      throw new Error(`the update host did not start: ${out}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  const { port } = JSON.parse(out.split("\n")[0]);
  return {
    feed: `http://127.0.0.1:${port}/updates/latest.json`,
    close() {
      try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ }
    },
  };
}
