// Another computer's network server as the peer calls meet it, run inside a network namespace of the
// test's own: on ADDRESS:8797 each path answers one way (below), on ADDRESS:9001 a listener takes the
// connection and never answers. Prints "ready", then one JSON line per request: {method, path,
// authorization, body}. Some answers never end, or are far larger than any answer should be.
import net from "node:net";
import http from "node:http";

const address = process.argv[2];
const ticket = "0123456789abcdef".repeat(4);

// What "/ticket" gives by the caller's token: the first character of it picks.
const tickets = {
  a: [200, JSON.stringify({ ticket })],
  b: [200, JSON.stringify({ ticket: "'; xdg-open file:///etc/passwd #" })],
  c: [200, "not json"],
  d: [401, JSON.stringify({ error: "Not paired" })],
};

// What "/pair" gives by the code sent.
const pairings = {
  "000001": [403, JSON.stringify({ error: "That code is wrong." })],
  "000002": [500, "<html>oops</html>"],
  "000003": [200, JSON.stringify({ id: "far-1", name: "Far" })],
  "000004": [200, JSON.stringify({ id: "far-1", name: "F".repeat(70), token: "e".repeat(64), os: "linux-of-many-letters" })],
};

const answers = {
  "/work/look": (body) => [200, JSON.stringify({ ok: true, got: JSON.parse(body) })],
  "/work/gone": () => [401, "{}"],
  "/work/nothing": () => [404, JSON.stringify({ error: "No such thing" })],
  "/work/bare": () => [404, ""],
  "/work/broken": () => [500, "<html>oops</html>"],
  "/work/plain": () => [200, "not json"],
  "/work/number": () => [409, JSON.stringify({ error: 7 })],
  "/sync/hello": () => [200, JSON.stringify({ hello: true })],
  "/sync/changes": () => [404, JSON.stringify({ error: "No such thing" })],
  "/sync/file": () => [409, JSON.stringify({ error: "That file is busy" })],
  "/sync/poke": () => [500, "<html>oops</html>"],
};

// Writes `total` bytes of filler (for ever when null) as fast as the caller takes them, until it leaves.
function flood(res, total) {
  const piece = Buffer.alloc(1 << 16, 0x61);
  let left = total ?? Infinity;
  let gone = false;
  res.on("close", () => { gone = true; });
  const more = () => {
    while (!gone && left > 0) {
      const n = Math.min(left, piece.length);
      left -= n;
      if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) return void res.once("drain", more);
    }
    if (!gone) res.end();
  };
  more();
}

// "/sync/changes" and "/work/flood" by the caller's token: "e" never ends, "f" is one 250 MB answer.
const floods = { e: null, f: 250 << 20 };

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (piece) => { body += piece; });
  req.on("end", () => {
    const authorization = req.headers.authorization ?? null;
    console.log(JSON.stringify({ method: req.method, path: req.url, authorization, body }));
    if (req.url === "/work/cut") {
      // A promised body that breaks off.
      res.writeHead(200, { "content-type": "application/json", "content-length": "100" });
      res.write('{"ok":');
      setTimeout(() => res.socket.destroy(), 50);
      return;
    }
    const token = (authorization ?? "").replace(/^Bearer /, "");
    if ((req.url === "/sync/changes" || req.url === "/work/flood") && token[0] in floods) {
      const total = floods[token[0]];
      res.writeHead(200, { "content-type": "application/json", ...(total ? { "content-length": String(total) } : {}) });
      return flood(res, total);
    }
    const [status, text] = req.url === "/ticket" ? tickets[token[0]] ?? [401, "{}"]
      : req.url === "/pair" ? pairings[JSON.parse(body).code] ?? [403, "{}"]
      : (answers[req.url] ?? (() => [404, ""]))(body);
    res.writeHead(status, { "content-type": "application/json" });
    res.end(text);
  });
});
const silent = net.createServer(() => {});
server.listen(8797, address, () => silent.listen(9001, address, () => console.log("ready")));
