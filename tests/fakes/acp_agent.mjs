#!/usr/bin/env node
// A small scripted agent that speaks the Agent Client Protocol on standard input and output, for what
// only the Google agent sends: permission requests for its `call_mcp_tool` (with `args.ServerName`),
// tool calls whose arguments hold `steps`, and the agent's own file requests. What the client answered
// comes back as the prompt's text, one line per answer, so a test reads it from the pane's news.
//
// A prompt whose message (its last text block) contains "permissions" asks, in order: call_mcp_tool for
// the server the session was given, call_mcp_tool for a server named "other", and fs/write_text_file.
// "steps" sends a tool call with two steps. "hang" never ends the prompt until session/cancel comes.
// "deaf" never ends the prompt at all, cancelled or not.
// Anything else answers "OK".
// Every prompt ends with _meta.quota token counts of 30 in and 7 out.
import readline from "node:readline";

const sessions = new Map();  // session id -> the first MCP server's name
const waiting = new Map();   // our request id -> resolve
const cancelled = new Map(); // session id -> resolve of a hanging prompt
let next = 0;

const write = (m) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
const ask = (method, params) => new Promise((resolve) => {
  const id = `agent-${next++}`;
  waiting.set(id, resolve);
  write({ id, method, params });
});
const chunk = (sessionId, text) => write({ method: "session/update",
  params: { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } });

function permission(sessionId, server) {
  return ask("session/request_permission", {
    sessionId,
    toolCall: { toolCallId: `call-${next}`, title: "call_mcp_tool", kind: "other",
      rawInput: { name: "call_mcp_tool", args: { ServerName: server, ToolName: "list_files", Arguments: {} } } },
    options: [
      { optionId: "always-77", name: "Always", kind: "allow_always" },
      { optionId: "once-42", name: "Once", kind: "allow_once" },
      { optionId: "no-13", name: "No", kind: "reject_once" },
    ],
  });
}

async function prompt(id, { sessionId, prompt }) {
  // The message is the last text block: a new session's instructions may come before it.
  const text = prompt.filter((p) => p.type === "text").at(-1)?.text ?? "";
  if (text.includes("permissions")) {
    const mine = await permission(sessionId, sessions.get(sessionId));
    chunk(sessionId, `own:${mine.result?.outcome?.optionId ?? mine.error?.message}\n`);
    const other = await permission(sessionId, "other");
    chunk(sessionId, `other:${other.result?.outcome?.optionId ?? other.error?.message}\n`);
    const file = await ask("fs/write_text_file", { sessionId, path: "/tmp/x", content: "x" });
    chunk(sessionId, `fs:${file.error ? "refused" : "allowed"}\n`);
  } else if (text.includes("steps")) {
    write({ method: "session/update", params: { sessionId, update: { sessionUpdate: "tool_call", toolCallId: "t1",
      title: "task", status: "in_progress",
      rawInput: { name: "task", args: { steps: [{ title: "Look", status: "done" }, { title: "Write", status: "pending" }] } } } } });
    chunk(sessionId, "OK");
  } else if (text.includes("deaf")) {
    chunk(sessionId, "Thinking");
    return;
  } else if (text.includes("hang")) {
    chunk(sessionId, "Thinking");
    await new Promise((resolve) => cancelled.set(sessionId, resolve));
    return write({ id, result: { stopReason: "cancelled", _meta: { quota: { token_count: { input_tokens: 30, output_tokens: 7 } } } } });
  } else {
    chunk(sessionId, "OK");
  }
  write({ id, result: { stopReason: "end_turn", _meta: { quota: { token_count: { input_tokens: 30, output_tokens: 7 } } } } });
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.method === undefined) {
    waiting.get(m.id)?.(m);
    waiting.delete(m.id);
    return;
  }
  const p = m.params ?? {};
  switch (m.method) {
    case "initialize":
      return write({ id: m.id, result: { protocolVersion: 1, agentCapabilities: { mcpCapabilities: { http: true } } } });
    case "session/new": {
      const sessionId = `s${sessions.size + 1}`;
      sessions.set(sessionId, p.mcpServers?.[0]?.name ?? "");
      return write({ id: m.id, result: { sessionId, models: { currentModelId: "agent-pro", availableModels: [{ modelId: "agent-pro", name: "Pro" }] } } });
    }
    case "session/set_model": return write({ id: m.id, result: {} });
    case "session/prompt": return void prompt(m.id, p);
    case "session/cancel": cancelled.get(p.sessionId)?.(); return;
    default: if (m.id !== undefined) write({ id: m.id, error: { code: -32601, message: "unknown" } });
  }
});
