// A loopback stand-in for the update host: serves the files of one folder under /updates/, as scripted.
//   node update_host.mjs FOLDER
// prints {"port":N} once it listens on 127.0.0.1. Each request reads FOLDER/script.json afresh (missing
// means no script), so a test changes the host's behaviour by rewriting that file, and appends its path
// as one line to FOLDER/requests.log.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const folder = process.argv[2];
if (!folder) {
  process.stderr.write("usage: node update_host.mjs FOLDER\n");
  process.exit(2);
}

function script() {
  try {
    return JSON.parse(fs.readFileSync(path.join(folder, "script.json"), "utf8"));
  } catch {
    return {};
  }
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const server = http.createServer(async (req, res) => {
  fs.appendFileSync(path.join(folder, "requests.log"), `${req.url}\n`);
  const name = req.url.startsWith("/updates/") ? decodeURIComponent(req.url.slice(9)) : "";
  const rule = script()[name] || {};
  if (rule.status && rule.status !== 200) {
    res.writeHead(rule.status, { "content-type": "text/plain" });
    res.end("no");
    return;
  }
  let body;
  if (typeof rule.bytes === "number") body = Buffer.alloc(rule.bytes, 0x20);
  else if (name && !name.includes("/") && fs.existsSync(path.join(folder, name)))
    body = fs.readFileSync(path.join(folder, name));
  if (!body) {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not here");
    return;
  }
  if (rule.extra) body = Buffer.concat([body, Buffer.alloc(rule.extra, 0x41)]);
  if (rule.short) body = body.subarray(0, Math.max(0, body.length - rule.short));
  // "cut": the connection breaks after that many bytes although the length promised the whole file.
  res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length });
  const piece = rule.piece || 65536;
  const limit = rule.cut !== undefined ? rule.cut : body.length;
  for (let at = 0; at < limit; at += piece) {
    res.write(body.subarray(at, Math.min(limit, at + piece)));
    if (rule.delay_ms) await sleep(rule.delay_ms);
  }
  if (rule.cut !== undefined) req.socket.destroy();
  else res.end();
});

server.listen(0, "127.0.0.1", () => process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close(() => process.exit(0)));
