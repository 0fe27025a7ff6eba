#!/usr/bin/env node
// Stand-ins for the two agents' own picture tools, which the real programs use only with a real login:
// with "app-server" it is a Codex app-server whose turns make an imageGeneration item, with "--acp" a
// Google agent over the Agent Client Protocol that calls generate_image and leaves the picture in its
// session's brain folder. PICTURE_MODE says what a turn gives:
//   saved    the picture written under $CODEX_HOME/generated_images, named in savedPath, and in result
//   outside  savedPath names $PICTURE_CANARY (a file outside every allowed folder), result is a picture
//   none     the turn ends without a picture
//   hang     the turn never ends until it is interrupted or cancelled
//   deaf     as hang, but an interrupt is never answered either
// Every request is appended to $PICTURE_LOG as one JSON line.
import { appendFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";

const mode = process.env.PICTURE_MODE ?? "saved";
// A whole 1x1 PNG.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC", "base64");
const write = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const log = (m) => process.env.PICTURE_LOG && appendFileSync(process.env.PICTURE_LOG, JSON.stringify(m) + "\n");
const hanging = new Map();
const waiting = new Map();  // our request id -> resolve
let next = 0;
const ask = (method, params) => new Promise((resolve) => {
  const id = `agent-${next++}`;
  waiting.set(id, resolve);
  write({ jsonrpc: "2.0", id, method, params });
});

function codex(m) {
  const p = m.params ?? {};
  switch (m.method) {
    case "model/list":
      return write({ id: m.id, result: { data: [
        { model: "gpt-9-sol-orchestrator", displayName: "Orchestrator", supportedReasoningEfforts: [{ reasoningEffort: "low" }] },
        { model: "gpt-9-sol", displayName: "Sol", supportedReasoningEfforts: [{ reasoningEffort: "low" }, { reasoningEffort: "high" }] },
      ] } });
    case "thread/start": return write({ id: m.id, result: { thread: { id: "thread-pic" } } });
    case "turn/start": {
      const threadId = p.threadId, turnId = "turn-pic";
      write({ id: m.id, result: { turn: { id: turnId } } });
      write({ method: "turn/started", params: { threadId, turn: { id: turnId } } });
      if (mode === "hang" || mode === "deaf") return hanging.set(threadId, turnId);
      if (mode !== "none") {
        let savedPath = process.env.PICTURE_CANARY;
        if (mode === "saved") {
          const folder = path.join(process.env.CODEX_HOME, "generated_images");
          mkdirSync(folder, { recursive: true });
          savedPath = path.join(folder, "ig_1.png");
          writeFileSync(savedPath, png);
        }
        write({ method: "item/completed", params: { threadId, turnId, item: { type: "imageGeneration", id: "ig_1",
          status: "completed", revisedPrompt: "A red dot", savedPath, result: png.toString("base64") } } });
      }
      return write({ method: "turn/completed", params: { threadId, turn: { id: turnId, status: "completed" } } });
    }
    case "turn/interrupt":
      if (mode === "deaf") return;
      write({ id: m.id, result: {} });
      return write({ method: "turn/completed", params: { threadId: p.threadId, turn: { id: p.turnId, status: "interrupted" } } });
    default: if (m.id !== undefined) write({ id: m.id, result: {} });
  }
}

async function acp(m) {
  const p = m.params ?? {};
  switch (m.method) {
    case "initialize": return write({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: 1, agentCapabilities: {} } });
    case "session/new":
      return write({ jsonrpc: "2.0", id: m.id, result: { sessionId: "brain-1", models: { currentModelId: "gemini-9-pro",
        availableModels: [{ modelId: "gemini-9-pro", name: "Pro" }, { modelId: "gemini-9-neon", name: "Neon" }] } } });
    case "session/set_model": return write({ jsonrpc: "2.0", id: m.id, result: {} });
    case "session/prompt": {
      const sessionId = p.sessionId;
      const update = (u) => write({ jsonrpc: "2.0", method: "session/update", params: { sessionId, update: u } });
      update({ sessionUpdate: "tool_call", toolCallId: "img", title: "generate_image", status: "in_progress",
        rawInput: { name: "generate_image", args: { prompt: "x" } } });
      if (mode === "hang") return hanging.set(sessionId, m.id);
      // The client reads its messages in order, so once it answered a request sent after the tool call
      // it has seen the tool call: only then does the picture come, as a real one comes seconds later.
      await ask("session/request_permission", { sessionId, toolCall: { toolCallId: "img", title: "generate_image" },
        options: [{ optionId: "no", name: "No", kind: "reject_once" }] });
      if (mode !== "none") {
        const brain = path.join(process.env.HOME, ".gemini", "antigravity-cli", "brain", sessionId);
        mkdirSync(brain, { recursive: true });
        writeFileSync(path.join(brain, "made.png"), png);
        writeFileSync(path.join(brain, "half.png"), png.subarray(0, 30));
      }
      update({ sessionUpdate: "tool_call_update", toolCallId: "img", status: "completed" });
      return write({ jsonrpc: "2.0", id: m.id, result: { stopReason: "end_turn" } });
    }
    case "session/cancel": {
      const id = hanging.get(p.sessionId);
      if (id !== undefined) write({ jsonrpc: "2.0", id, result: { stopReason: "cancelled" } });
      return;
    }
    default: if (m.id !== undefined) write({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "unknown" } });
  }
}

const serve = process.argv.includes("--acp") ? acp : codex;
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (!m.method) {
    waiting.get(m.id)?.(m);
    waiting.delete(m.id);
    return;
  }
  log({ method: m.method, params: m.params ?? null });
  if (m.method && m.id === undefined && m.method !== "session/cancel") return;  // notifications
  serve(m);
});
