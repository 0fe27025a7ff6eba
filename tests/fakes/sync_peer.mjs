// A paired computer's answering side of the sync exchange, for the asking side's tests: on ADDRESS:8797
// it answers "/sync/hello", "/sync/changes" and "/sync/file" as the JSON file SCRIPT says, read again
// at every request, and "/sync/poke" with {}. With STATIC, a bare static server on ADDRESS:STATIC gives
// the script's file.path whole at GET /file, for the benchmark to compare with. Prints "ready" once it
// listens, then one JSON line per request: {path, body, bytes} (bytes: what a file reply carried). A script that changed counts
// its requests afresh.
import http from "node:http";
import { createReadStream, openSync, readFileSync, readSync, closeSync, statSync } from "node:fs";

const [address, script, staticPort] = process.argv.slice(2);
const part = 4194304;
const counts = {};
let lastScript = "";

// The file's byte at `i`; "wrong" gives other bytes of the same length.
const byteAt = (i, wrong) => (i * 7 + 3 + (wrong ? 1 : 0)) & 255;
function fileBytes(from, length, wrong) {
  const out = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; ++i) out[i] = byteAt(from + i, wrong);
  return out;
}

// A scripted reply: {status, body} with body a text or any JSON value; a list is taken in turn, its last
// kept.
function scripted(list, n) {
  const entry = Array.isArray(list) ? list[Math.min(n, list.length - 1)] : list;
  if (!entry) return [404, JSON.stringify({ error: "No such thing" })];
  const body = typeof entry.body === "string" ? entry.body : JSON.stringify(entry.body ?? {});
  return [entry.status ?? 200, body];
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const text = readFileSync(script, "utf8");
    // A new script counts its requests afresh.
    if (text !== lastScript) for (const k of Object.keys(counts)) delete counts[k];
    lastScript = text;
    const plan = JSON.parse(text);
    const kind = req.url.replace(/^\/sync\//, "");
    const n = counts[kind] = (counts[kind] ?? 0) + 1;
    const line = { path: req.url, body };
    if (kind === "file" && plan.file) {
      // {size, header: "exact" | "grow" | "none" | a literal, wrong, cutAt: the request that is cut}
      const { size, header = "exact", wrong = false, cutAt = 0, grow = false } = plan.file;
      let from = 0;
      try { from = JSON.parse(body).from ?? 0; } catch {}
      const total = grow ? from + 2 * part : size;
      const length = Math.max(0, Math.min(part, total - from));
      let bytes;
      if (plan.file.path) {
        // Read from the file, as the real side does.
        bytes = Buffer.allocUnsafe(length);
        const fd = openSync(plan.file.path, "r");
        readSync(fd, bytes, 0, length, from);
        closeSync(fd);
      } else {
        bytes = fileBytes(from, length, wrong);
      }
      line.bytes = length;
      console.log(JSON.stringify(line));
      if (cutAt === n) {
        res.writeHead(200, { "x-size": String(total), "content-length": String(length) });
        // Once the half is on its way, so that the client sees a broken part, not a connection it may retry.
        res.write(bytes.subarray(0, Math.floor(length / 2)), () => setTimeout(() => req.socket.destroy(), 50));
        return;
      }
      const headers = { "content-length": String(length) };
      if (header === "exact" || grow) headers["x-size"] = String(total);
      else if (header !== "none") headers["x-size"] = header;
      res.writeHead(200, headers);
      res.end(bytes);
      return;
    }
    console.log(JSON.stringify(line));
    // {silent: ["hello", …]}: those are never answered, their connection kept open.
    if (plan.silent?.includes(kind)) return;
    const [status, reply] = kind === "poke" ? [200, "{}"] : scripted(plan[kind], n - 1);
    res.writeHead(status, { "content-type": "application/json" });
    res.end(reply);
  });
});
let waiting = staticPort ? 2 : 1;
const listening = () => { if (--waiting === 0) console.log("ready"); };
server.listen(8797, address, listening);
if (staticPort) {
  http.createServer((req, res) => {
    const { path } = JSON.parse(readFileSync(script, "utf8")).file;
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(statSync(path).size) });
    createReadStream(path).pipe(res);
  }).listen(Number(staticPort), address, listening);
}
process.on("SIGTERM", () => process.exit(0));
