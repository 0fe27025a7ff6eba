// A small WebSocket client for the phone tests (Node 20 has none built in), over any stream socket: here a
// Unix socket whose far end, inside the server's network namespace, is 127.0.0.1:8797. It sends what a
// phone's browser sends, and also what one would not: binary frames, pings, a message of any size.
import { createHash, randomBytes } from "node:crypto";
import net from "node:net";

const guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One frame as a client sends it: final, masked.
function frame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const size = body.length;
  const head = size < 126 ? Buffer.alloc(2) : size < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  head[0] = 0x80 | opcode;
  if (size < 126) head[1] = 0x80 | size;
  else if (size < 65536) {
    head[1] = 0x80 | 126;
    head.writeUInt16BE(size, 2);
  } else {
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(size), 2);
  }
  const mask = randomBytes(4);
  const masked = Buffer.allocUnsafe(size);
  for (let i = 0; i < size; i++) masked[i] = body[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, masked]);
}

// The handshake on `socketPath`: {status, headers, body} for a refusal, or an open socket with those too;
// a connection closed without an answer fails at once.
// `headers` are sent as they are (a Cookie, an Origin); `protocols` become Sec-WebSocket-Protocol.
export function openSocket(socketPath, { headers = {}, protocols = [], host = "127.0.0.1:8797", ms = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const conn = net.connect(socketPath);
    const key = randomBytes(16).toString("base64");
    const lines = [`GET /ws HTTP/1.1`, `Host: ${host}`, "Upgrade: websocket", "Connection: Upgrade",
      `Sec-WebSocket-Key: ${key}`, "Sec-WebSocket-Version: 13"];
    if (protocols.length) lines.push(`Sec-WebSocket-Protocol: ${protocols.join(", ")}`);
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
    conn.write(`${lines.join("\r\n")}\r\n\r\n`);
    const timer = setTimeout(() => { conn.destroy(); reject(new Error("no handshake answer")); }, ms);
    let got = Buffer.alloc(0);
    const onData = (chunk) => {
      got = Buffer.concat([got, chunk]);
      const end = got.indexOf("\r\n\r\n");
      if (end < 0) return;
      const [statusLine, ...fields] = got.subarray(0, end).toString("latin1").split("\r\n");
      const answer = { status: Number(statusLine.split(" ")[1]), headers: {} };
      for (const f of fields) answer.headers[f.slice(0, f.indexOf(":")).toLowerCase()] = f.slice(f.indexOf(":") + 1).trim();
      const rest = got.subarray(end + 4);
      if (answer.status !== 101) {
        // A refusal: the body as far as its length says.
        const length = Number(answer.headers["content-length"] ?? rest.length);
        if (rest.length < length) return;
        clearTimeout(timer);
        conn.off("data", onData);
        conn.destroy();
        resolve({ ...answer, body: rest.subarray(0, length).toString("utf8") });
        return;
      }
      clearTimeout(timer);
      conn.off("data", onData);
      const accept = createHash("sha1").update(key + guid).digest("base64");
      if (answer.headers["sec-websocket-accept"] !== accept) reject(new Error("wrong Sec-WebSocket-Accept"));
      else resolve(socketOn(conn, answer, rest));
    };
    conn.on("data", onData);
    conn.once("error", (e) => { clearTimeout(timer); reject(e); });
    // After an answer this settles nothing.
    conn.once("close", () => { clearTimeout(timer); reject(new Error("closed before the handshake answer")); });
  });
}

// The open side: every message the PC sends is kept in `messages` (text parsed as JSON where it can be);
// `closed` settles with the Close frame's code (null without one) once the PC has closed.
function socketOn(conn, answer, start) {
  const messages = [];
  const waiters = [];
  let buffer = start;
  let parts = [];
  let closedWith;
  let onClosed;
  const closed = new Promise((resolve) => { onClosed = resolve; });
  const wake = () => { for (const w of waiters.splice(0)) w(); };
  const read = () => {
    for (;;) {
      if (buffer.length < 2) return;
      const opcode = buffer[0] & 0x0f;
      const fin = (buffer[0] & 0x80) !== 0;
      let size = buffer[1] & 0x7f;
      let at = 2;
      if (size === 126) {
        if (buffer.length < 4) return;
        size = buffer.readUInt16BE(2);
        at = 4;
      } else if (size === 127) {
        if (buffer.length < 10) return;
        size = Number(buffer.readBigUInt64BE(2));
        at = 10;
      }
      if (buffer.length < at + size) return;
      const payload = buffer.subarray(at, at + size);
      buffer = buffer.subarray(at + size);
      if (opcode === 0x8) {
        closedWith = payload.length >= 2 ? payload.readUInt16BE(0) : null;
        messages.push({ close: closedWith });
        if (!conn.destroyed) conn.write(frame(0x8, Buffer.alloc(0)));
        onClosed(closedWith);
      } else if (opcode === 0x9) {
        conn.write(frame(0xa, payload));
      } else if (opcode === 0xa) {
        messages.push({ pong: payload.toString("utf8") });
      } else {
        parts.push(payload);
        if (fin) {
          const whole = Buffer.concat(parts).toString("utf8");
          parts = [];
          let value = whole;
          try { value = JSON.parse(whole); } catch { /* kept as text */ }
          messages.push(value);
        }
      }
      wake();
    }
  };
  conn.on("data", (chunk) => { buffer = Buffer.concat([buffer, chunk]); read(); });
  conn.on("close", () => { if (closedWith === undefined) { closedWith = "gone"; onClosed("gone"); } wake(); });
  conn.on("error", () => {});
  read();
  let nextId = 1;
  const socket = {
    ...answer,
    messages,
    closed,
    send: (text) => conn.write(frame(0x1, text)),
    sendBinary: (bytes) => conn.write(frame(0x2, bytes)),
    ping: (text) => conn.write(frame(0x9, text)),
    close: () => { if (!conn.destroyed) conn.end(frame(0x8, Buffer.from([0x03, 0xe8]))); },
    destroy: () => conn.destroy(),
    // The first message from index `from` on that `check` accepts, within `ms`.
    async next(check, what, { from = 0, ms = 10000 } = {}) {
      const end = Date.now() + ms;
      for (;;) {
        const found = messages.findIndex((m, i) => i >= from && check(m));
        if (found >= 0) return messages[found];
        const left = end - Date.now();
        if (left <= 0) throw new Error(`${what} did not come within ${ms} ms; messages: ${JSON.stringify(messages.slice(-8)).slice(0, 2000)}`);
        await new Promise((done) => {
          const timer = setTimeout(done, left);
          waiters.push(() => { clearTimeout(timer); done(); });
        });
      }
    },
    // Sends {id, cmd, args} with a fresh numeric id and gives the reply carrying it.
    call(cmd, args, options) {
      const id = nextId++;
      socket.send(JSON.stringify({ id, cmd, args }));
      return socket.next((m) => m?.id === id, `the reply to ${cmd}`, options);
    },
  };
  return socket;
}
