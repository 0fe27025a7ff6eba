#!/usr/bin/env node
// Stand-ins for the two agent programs as the shelf asks them, one JSON object a line on standard input
// and output. `node shelf_agents.mjs codex [noprojects]` answers as the Codex app-server: "project/list"
// (three projects; with "noprojects" a -32601 "method not found", with "brokenprojects" another error), "thread/list" in pages that always
// carry a next cursor ("c1", "c2", …), with an ephemeral thread on the first page, and
// "thread/turns/list" for thread 0f8fad5b-… (newest first, 50 a page, 120 turns; with "silent" it never
// answers "thread/turns/list", as a hung app-server would). `node shelf_agents.mjs
// gemini` answers as the Google agent over the Agent Client Protocol: "session/list" and a
// "session/load" that replays chunks before its reply. Every request is also written, as it came, to
// the file named by SHELF_AGENTS_LOG when it is set.
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [kind, mode] = process.argv.slice(2);
const write = (m) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
const thread = "0f8fad5b-d9cb-469f-a165-70867728950e";
const session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

function threadPage(cursor) {
  const page = cursor === null ? 0 : Number(cursor.slice(1));
  const data = [
    { id: `p${page}-a`, name: `Page ${page}`, cwd: "/Work/Alpha", recencyAt: 1000 + page, model: "gpt-5", reasoningEffort: "low" },
    { id: `p${page}-b`, preview: "in beta\nmore", cwd: "/work/beta", updatedAt: 2000, projectId: "proj-b" },
    { id: `p${page}-c`, cwd: "/elsewhere" },
  ];
  if (page === 0) data.push({ id: "eph", ephemeral: true, cwd: "/work/alpha" });
  return { data, nextCursor: `c${page + 1}` };
}

function turnsPage(params) {
  const all = 120;
  const start = params.cursor ? Number(params.cursor) : 0;  // counted from the newest
  const data = [];
  for (let i = start; i < Math.min(start + params.limit, all); i++) {
    const n = all - 1 - i;
    data.push({ id: `turn-${n}`, items: [
      { type: "userMessage", id: `u${n}`, content: [{ type: "text", text: `question ${n}` }] },
      { type: "agentMessage", id: `a${n}`, text: `answer ${n}` },
    ] });
  }
  return { data, nextCursor: start + params.limit < all ? String(start + params.limit) : null };
}

function codex(m) {
  switch (m.method) {
    case "initialize": return write({ id: m.id, result: { userAgent: "fake" } });
    case "project/list":
      if (mode === "noprojects") return write({ id: m.id, error: { code: -32601, message: "method not found" } });
      if (mode === "brokenprojects") return write({ id: m.id, error: { code: -32603, message: "projects are broken" } });
      return write({ id: m.id, result: { data: [
        { id: "proj-a", name: "Alpha", roots: [{ path: "/work/alpha" }] },
        { id: "proj-b", name: "Beta", roots: [] },
        { id: "proj-c", name: "Empty", roots: [{ path: "/nowhere" }] },
      ], nextCursor: "ignored" } });
    case "thread/list": return write({ id: m.id, result: threadPage(m.params.cursor) });
    case "thread/turns/list":
      if (mode === "silent") return;
      if (m.params.threadId !== thread) return write({ id: m.id, error: { code: -32600, message: "no such thread" } });
      return write({ id: m.id, result: turnsPage(m.params) });
    default: if (m.id !== undefined) write({ id: m.id, result: {} });
  }
}

function gemini(m) {
  const chunk = (kind, text) => write({ method: "session/update",
    params: { sessionId: m.params.sessionId, update: { sessionUpdate: kind, content: { type: "text", text } } } });
  switch (m.method) {
    case "initialize": return write({ id: m.id, result: { protocolVersion: 1, agentCapabilities: { loadSession: true } } });
    case "session/list": return write({ id: m.id, result: { sessions: [
      { sessionId: session, title: "Fix the build", cwd: "/home/u/app", updatedAt: "2026-01-01T01:00:00+01:00" },
      { sessionId: "s-own", cwd: m.params.cwd ?? process.env.SHELF_AGENTS_HIDDEN ?? "/tmp/x" },
    ] } });
    case "session/load":
      if (m.params.sessionId !== session) return write({ id: m.id, error: { code: -32002, message: "Session not found" } });
      chunk("agent_message_chunk", "Hel");
      chunk("agent_message_chunk", "lo");
      write({ method: "session/update", params: { sessionId: session, update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "hmm" } } } });
      chunk("user_message_chunk", "why?");
      chunk("agent_message_chunk", "Because.");
      return write({ id: m.id, result: {} });
    default: if (m.id !== undefined) write({ id: m.id, error: { code: -32601, message: "unknown" } });
  }
}

createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.method === undefined) return;
  if (process.env.SHELF_AGENTS_LOG) appendFileSync(process.env.SHELF_AGENTS_LOG, line + "\n");
  (kind === "codex" ? codex : gemini)(m);
});
