// A small tool server for the link tests, for what a real server does not do on purpose. Run as
//   node tool_server_fake.mjs stdio MODE      (JSON-RPC one message a line on the standard streams)
//   node tool_server_fake.mjs http MODE       (prints its port, then serves POSTs on 127.0.0.1)
// Tools: echo (its arguments back), env, cwd (its working folder), hang, die, die-quiet, die-leaving, pages,
// ask, seen (HTTP: the requests so far). Modes: plain, banner, string-id, exit3, pages, env, hang,
// silent-initialized, session404, 401, 403, 500, split, stream, huge (answers initialize with 256 MB of
// JSON, and prints "sent N" once the client has gone, N the bytes it took). Over HTTP a DELETE of a
// session prints "deleted <session>".
import { spawn } from "node:child_process";
import http from "node:http";
import readline from "node:readline";

const [transport, mode = "plain"] = process.argv.slice(2);
let pages = 0;

const tools = [
  { name: "echo", description: "  Says it back. ", inputSchema: { type: "object" } },
  { name: "look", annotations: { readOnlyHint: true } },
];

// The answer to one request, or undefined for none.
function answer(message) {
  const { id, method, params } = message;
  const reply = (result) => ({ jsonrpc: "2.0", id, result });
  if (method === "initialize") return reply({ protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "fake", version: "1" } });
  if (method === "tools/list") {
    pages += 1;
    if (mode === "pages") return reply({ tools: [{ name: `t${pages}` }], nextCursor: `c${pages}` });
    return reply({ tools });
  }
  if (method === "tools/call") {
    const name = params?.name;
    if (name === "pages") return reply({ content: [{ type: "text", text: String(pages) }] });
    if (name === "env") return reply({ content: [{ type: "text", text: process.env.FAKE_ENV ?? "(unset)" }] });
    if (name === "cwd") return reply({ content: [{ type: "text", text: process.cwd() }] });
    if (name === "hang") return undefined;
    if (name === "die") {
      process.stderr.write("Starting\nError: missing key\n");
      process.exit(3);
    }
    if (name === "die-quiet") process.exit(3);
    if (name === "die-leaving") {  // leaves a helper behind that holds the error stream open
      spawn(process.execPath, ["-e", "setTimeout(() => {}, 30000)"], { stdio: ["ignore", "ignore", "inherit"] });
      process.exit(4);
    }
    if (mode === "string-id") return { jsonrpc: "2.0", id: String(id), result: { content: [{ type: "text", text: "no" }] } };
    return reply({ content: [{ type: "text", text: JSON.stringify(params?.arguments ?? null) }] });
  }
  return { jsonrpc: "2.0", id, error: { code: -32601, message: "no such method" } };
}

if (transport === "stdio") {
  const out = (m) => process.stdout.write(JSON.stringify(m) + "\n");
  if (mode === "banner") process.stdout.write("Fake server ready on stdio\n");
  const asked = new Map();  // our own requests' ids -> what the client answered
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const message = JSON.parse(line);
    if (message.method === undefined) {  // an answer to one of our requests
      asked.set(message.id, message);
      return;
    }
    if (message.id === undefined) return;
    if (message.method === "tools/call" && message.params?.name === "ask") {
      // Asks the client three things first, with string and number ids, then reports its answers.
      out({ jsonrpc: "2.0", id: "a", method: "sampling/createMessage", params: {} });
      out({ jsonrpc: "2.0", id: 7, method: "ping" });
      out({ jsonrpc: "2.0", id: "r", method: "roots/list" });
      out({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hi" } });
      const wait = setInterval(() => {
        if (asked.size < 3) return;
        clearInterval(wait);
        const got = ["a", 7, "r"].map((k) => asked.get(k));
        out({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: JSON.stringify(got) }] } });
      }, 5);
      return;
    }
    const reply = answer(message);
    if (reply) out(reply);
  });
} else {
  let session = 0;
  let forgot = false;
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method === "DELETE") {
        process.stdout.write(`deleted ${req.headers["mcp-session-id"] ?? ""}\n`);
        return res.writeHead(204).end();
      }
      const message = JSON.parse(body);
      seen.push({ method: message.method, session: req.headers["mcp-session-id"] ?? null,
        accept: req.headers.accept, version: req.headers["mcp-protocol-version"], auth: req.headers.authorization ?? null });
      if (mode === "401" || mode === "403") return res.writeHead(Number(mode), { "content-type": "application/json" }).end("{}");
      if (message.method === "tools/call" && message.params?.name === "seen") {
        return res.writeHead(200, { "content-type": "application/json" })
          .end(JSON.stringify({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: JSON.stringify(seen) }] } }));
      }
      if (message.id === undefined) {
        if (mode === "silent-initialized") return;  // takes it and never answers
        return res.writeHead(202).end();
      }
      if (mode === "500" && message.method !== "initialize") return res.writeHead(500).end("broken");
      if (message.method === "initialize") {
        session += 1;
        res.setHeader("mcp-session-id", `s${session}`);
      } else if (mode === "session404" && !forgot && req.headers["mcp-session-id"] === "s1") {
        forgot = true;
        return res.writeHead(404).end();
      }
      const reply = answer(message);
      if (reply === undefined) return;
      if (mode === "huge" && message.method === "initialize") {
        // White space before the reply: JSON, but far more of it than anyone should keep.
        res.writeHead(200, { "content-type": "application/json" });
        const chunk = Buffer.alloc(64 * 1024, 0x20);
        const total = 256 * 1024 * 1024;
        let sent = 0;
        res.on("close", () => process.stdout.write(`sent ${sent}\n`));
        const pump = () => {
          while (sent < total) {
            sent += chunk.length;
            if (!res.write(chunk)) return res.once("drain", pump);
          }
          res.end(JSON.stringify(reply));
        };
        return pump();
      }
      if (mode === "stream" || mode === "split") {
        res.writeHead(200, { "content-type": "text/event-stream" });
        res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: "2.0", method: "notifications/progress", params: { progress: 1 } })}\n\n`);
        const text = JSON.stringify(reply);
        if (mode === "split" && message.method === "tools/call") {
          res.write(`data: ${text.slice(0, 10)}\ndata: ${text.slice(10)}\n\n`);
          return res.end();
        }
        res.write(`event: message\ndata: ${text}\n\n`);
        return;  // the stream stays open: the client ends it once it has the reply
      }
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(reply));
    });
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
}
