// A loopback stand-in for the model companies' HTTP APIs: Anthropic Messages, OpenAI Responses and Chat
// Completions, Gemini, Ollama and LM Studio. Each chat request takes the next scripted turn and is answered in
// that API's own shape; every request is logged with its headers and body. See README.md next to this file.
//
// As a module:  const fake = await startModelServer({ script, log });  ... fake.url ... await fake.close();
// As a program: node model_server.mjs --script FILE.json --log FILE.jsonl [--port N]   (prints {"port":N})
import fs from "node:fs";
import http from "node:http";
import { once } from "node:events";
import { fileURLToPath } from "node:url";

const DEFAULT_USAGE = { in: 12, out: 3, cached: 0, written: 0 };
const DEFAULT_TURN = { text: "OK" };
const DEFAULT_MODELS = {
  anthropic: ["claude-sonnet-4-5", "claude-haiku-4-5"],
  openai: ["gpt-5", "gpt-5-mini"],
  gemini: ["gemini-2.5-pro", "gemini-2.5-flash"],
  ollama: ["llama3.2:latest", "qwen3:8b"],
  lmstudio: ["qwen2.5-7b-instruct", "llama-3.2-3b-instruct"],
};
const DEFAULT_MODEL = {
  anthropic: "claude-sonnet-4-5", responses: "gpt-5", chat: "gpt-5", gemini: "gemini-2.5-pro", ollama: "llama3.2:latest",
};
const GEMINI_PATH = /^\/(?:v1|v1beta|v1alpha)\/models\/([^/:]+):(streamGenerateContent|generateContent|countTokens)$/;

// Waiting never keeps the process alive on its own: a closed fake must let its test end.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms).unref());
const asList = (v) => (v === undefined || v === null ? [] : Array.isArray(v) ? v.map(String) : [String(v)]);

// Two halves at least, so that clients have to join partial JSON the way they do with the real APIs.
function splitJson(text) {
  if (text.length < 2) return [text];
  const mid = Math.ceil(text.length / 2);
  return [text.slice(0, mid), text.slice(mid)];
}

// ---- errors in each API's own body ----

const ERROR_KINDS = {
  400: ["invalid_request_error", "invalid_request_error", null, "INVALID_ARGUMENT", "Bad request"],
  401: ["authentication_error", "invalid_request_error", "invalid_api_key", "UNAUTHENTICATED", "invalid x-api-key"],
  403: ["permission_error", "invalid_request_error", "permission_denied", "PERMISSION_DENIED", "Permission denied"],
  404: ["not_found_error", "invalid_request_error", "model_not_found", "NOT_FOUND", "Not found"],
  413: ["request_too_large", "invalid_request_error", null, "INVALID_ARGUMENT", "Request too large"],
  429: ["rate_limit_error", "requests", "rate_limit_exceeded", "RESOURCE_EXHAUSTED", "Rate limit reached"],
  500: ["api_error", "server_error", null, "INTERNAL", "Internal server error"],
  503: ["overloaded_error", "server_error", null, "UNAVAILABLE", "Service unavailable"],
  529: ["overloaded_error", "server_error", null, "UNAVAILABLE", "Overloaded"],
};

function errorBody(api, status, { error, error_type, error_code } = {}) {
  const [anthropic, openai, code, gemini, text] = ERROR_KINDS[status] ??
    (status >= 500 ? ["api_error", "server_error", null, "INTERNAL", `Error ${status}`]
      : ["invalid_request_error", "invalid_request_error", null, "FAILED_PRECONDITION", `Error ${status}`]);
  const message = error ?? text;
  switch (api) {
    case "anthropic": return { type: "error", error: { type: error_type ?? anthropic, message } };
    case "gemini": return { error: { code: status, message, status: error_type ?? gemini } };
    case "ollama": return { error: message };
    default: return { error: { message, type: error_type ?? openai, param: null, code: error_code ?? code } };
  }
}

// ---- one turn, made plain ----

let serial = 0;
const nextId = (prefix) => `${prefix}${(++serial).toString().padStart(4, "0")}`;

function plainTurn(turn, api, requestModel) {
  const tools = (turn.tool_calls ?? []).map((c, i) => ({
    id: c.id ?? nextId(api === "anthropic" ? "toolu_fake_" : "call_fake_"),
    name: c.name ?? `tool_${i}`,
    input: c.input ?? {},
  }));
  const text = asList(turn.text).filter((p) => p !== "");
  return {
    text,
    // A text block or message goes out when there is text or nothing else to say.
    hasText: text.length > 0 || tools.length === 0,
    thinking: asList(turn.thinking).filter((p) => p !== ""),
    tools,
    usage: { ...DEFAULT_USAGE, ...turn.usage },
    model: turn.model ?? requestModel ?? DEFAULT_MODEL[api],
    stop: turn.stop_reason,
    fail: turn.fail,
  };
}

// ---- Anthropic Messages ----

function anthropicUsage(u, output) {
  return { input_tokens: u.in, cache_creation_input_tokens: u.written, cache_read_input_tokens: u.cached,
    output_tokens: output };
}

function anthropicMessage(t) {
  const content = [];
  if (t.thinking.length) content.push({ type: "thinking", thinking: t.thinking.join(""), signature: "fake-signature" });
  if (t.hasText) content.push({ type: "text", text: t.text.join("") });
  for (const c of t.tools) content.push({ type: "tool_use", id: c.id, name: c.name, input: c.input });
  return { id: nextId("msg_fake_"), type: "message", role: "assistant", model: t.model, content,
    stop_reason: t.stop ?? (t.tools.length ? "tool_use" : "end_turn"), stop_sequence: null,
    usage: anthropicUsage(t.usage, t.usage.out) };
}

function anthropicEvents(t) {
  const whole = anthropicMessage(t);
  const ev = (type, rest) => ({ event: type, data: { type, ...rest } });
  // Like the real stream, message_start carries the input side and a token or so of output; the
  // output count comes with message_delta.
  const out = [ev("message_start", { message: { ...whole, content: [], stop_reason: null,
    usage: anthropicUsage(t.usage, Math.min(1, t.usage.out)) } })];
  const block = (index, start, deltas) => {
    out.push(ev("content_block_start", { index, content_block: start }));
    for (const delta of deltas) out.push(ev("content_block_delta", { index, delta }));
    out.push(ev("content_block_stop", { index }));
  };
  let index = 0;
  if (t.thinking.length) {
    block(index++, { type: "thinking", thinking: "", signature: "" },
      [...t.thinking.map((p) => ({ type: "thinking_delta", thinking: p })),
        { type: "signature_delta", signature: "fake-signature" }]);
  }
  if (t.hasText) block(index++, { type: "text", text: "" }, t.text.map((p) => ({ type: "text_delta", text: p })));
  for (const c of t.tools) {
    block(index++, { type: "tool_use", id: c.id, name: c.name, input: {} },
      splitJson(JSON.stringify(c.input)).map((p) => ({ type: "input_json_delta", partial_json: p })));
  }
  out.push(ev("message_delta", { delta: { stop_reason: whole.stop_reason, stop_sequence: null },
    usage: { output_tokens: t.usage.out } }));
  out.push(ev("message_stop", {}));
  return out;
}

// ---- OpenAI Responses ----

function responsesUsage(u) {
  return { input_tokens: u.in, input_tokens_details: { cached_tokens: u.cached }, output_tokens: u.out,
    output_tokens_details: { reasoning_tokens: u.thoughts ?? 0 }, total_tokens: u.in + u.out };
}

function responsesItems(t) {
  const items = [];
  if (t.thinking.length) {
    items.push({ type: "reasoning", id: nextId("rs_fake_"), summary: [{ type: "summary_text", text: t.thinking.join("") }] });
  }
  if (t.hasText) {
    items.push({ type: "message", id: nextId("msg_fake_"), status: "completed", role: "assistant",
      content: [{ type: "output_text", text: t.text.join(""), annotations: [] }] });
  }
  for (const c of t.tools) {
    items.push({ type: "function_call", id: nextId("fc_fake_"), call_id: c.id, name: c.name,
      arguments: JSON.stringify(c.input), status: "completed" });
  }
  return items;
}

function responsesObject(t, id, created, status, output) {
  return { id, object: "response", created_at: created, status, model: t.model, output,
    usage: status === "in_progress" ? null : responsesUsage(t.usage) };
}

function responsesEvents(t) {
  const id = nextId("resp_fake_");
  const created = Math.floor(Date.now() / 1000);
  const items = responsesItems(t);
  const out = [];
  const ev = (type, rest) => out.push({ event: type, data: { type, sequence_number: out.length, ...rest } });
  ev("response.created", { response: responsesObject(t, id, created, "in_progress", []) });
  items.forEach((item, output_index) => {
    if (item.type === "reasoning") {
      ev("response.output_item.added", { output_index, item: { ...item, summary: [] } });
      const part = { item_id: item.id, output_index, summary_index: 0 };
      ev("response.reasoning_summary_part.added", { ...part, part: { type: "summary_text", text: "" } });
      for (const p of t.thinking) ev("response.reasoning_summary_text.delta", { ...part, delta: p });
      ev("response.reasoning_summary_text.done", { ...part, text: item.summary[0].text });
      ev("response.reasoning_summary_part.done", { ...part, part: item.summary[0] });
    } else if (item.type === "message") {
      ev("response.output_item.added", { output_index, item: { ...item, status: "in_progress", content: [] } });
      const part = { item_id: item.id, output_index, content_index: 0 };
      ev("response.content_part.added", { ...part, part: { type: "output_text", text: "", annotations: [] } });
      for (const p of t.text) ev("response.output_text.delta", { ...part, delta: p });
      ev("response.output_text.done", { ...part, text: item.content[0].text });
      ev("response.content_part.done", { ...part, part: item.content[0] });
    } else {
      ev("response.output_item.added", { output_index, item: { ...item, arguments: "", status: "in_progress" } });
      const at = { item_id: item.id, output_index };
      for (const p of splitJson(item.arguments)) ev("response.function_call_arguments.delta", { ...at, delta: p });
      ev("response.function_call_arguments.done", { ...at, arguments: item.arguments });
    }
    ev("response.output_item.done", { output_index, item });
  });
  if (t.fail !== undefined) {
    ev("response.failed", { response: { ...responsesObject(t, id, created, "failed", items),
      error: { code: "server_error", message: String(t.fail) } } });
  } else {
    ev("response.completed", { response: responsesObject(t, id, created, "completed", items) });
  }
  return out;
}

// ---- OpenAI Chat Completions (and the servers that copy it) ----

function chatUsage(u) {
  return { prompt_tokens: u.in, completion_tokens: u.out, total_tokens: u.in + u.out,
    prompt_tokens_details: { cached_tokens: u.cached },
    completion_tokens_details: { reasoning_tokens: u.thoughts ?? 0 } };
}

const chatFinish = (t) => t.stop ?? (t.tools.length ? "tool_calls" : "stop");
const chatToolCall = (c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: JSON.stringify(c.input) } });

function chatWhole(t) {
  const message = { role: "assistant", content: t.hasText ? t.text.join("") : null };
  if (t.thinking.length) message.reasoning_content = t.thinking.join("");
  if (t.tools.length) message.tool_calls = t.tools.map(chatToolCall);
  return { id: nextId("chatcmpl-fake-"), object: "chat.completion", created: Math.floor(Date.now() / 1000),
    model: t.model, choices: [{ index: 0, message, finish_reason: chatFinish(t) }], usage: chatUsage(t.usage) };
}

function chatEvents(t) {
  const head = { id: nextId("chatcmpl-fake-"), object: "chat.completion.chunk", created: Math.floor(Date.now() / 1000),
    model: t.model };
  const chunk = (delta, finish_reason = null) => ({ data: { ...head, choices: [{ index: 0, delta, finish_reason }] } });
  const out = [chunk({ role: "assistant", content: "" })];
  for (const p of t.thinking) out.push(chunk({ reasoning_content: p }));
  for (const p of t.text) out.push(chunk({ content: p }));
  t.tools.forEach((c, index) => {
    const [first, ...rest] = splitJson(JSON.stringify(c.input));
    out.push(chunk({ tool_calls: [{ index, id: c.id, type: "function", function: { name: c.name, arguments: first } }] }));
    for (const p of rest) out.push(chunk({ tool_calls: [{ index, function: { arguments: p } }] }));
  });
  out.push(chunk({}, chatFinish(t)));
  out.push({ data: { ...head, choices: [], usage: chatUsage(t.usage) } });
  out.push({ data: "[DONE]" });
  return out;
}

// ---- Gemini ----

function geminiUsage(u) {
  const m = { promptTokenCount: u.in, cachedContentTokenCount: u.cached, candidatesTokenCount: u.out,
    totalTokenCount: u.in + u.out + (u.thoughts ?? 0) };
  if (u.thoughts !== undefined) m.thoughtsTokenCount = u.thoughts;
  return m;
}

const geminiCall = (c) => ({ functionCall: { id: c.id, name: c.name, args: c.input } });

function geminiChunk(t, parts, last) {
  const candidate = { content: { role: "model", parts }, index: 0 };
  const chunk = { candidates: [candidate] };
  if (last) {
    candidate.finishReason = t.stop ?? "STOP";
    chunk.usageMetadata = geminiUsage(t.usage);
  }
  chunk.modelVersion = t.model;
  return chunk;
}

function geminiWhole(t) {
  const parts = [];
  if (t.thinking.length) parts.push({ text: t.thinking.join(""), thought: true });
  if (t.hasText) parts.push({ text: t.text.join("") });
  parts.push(...t.tools.map(geminiCall));
  return { ...geminiChunk(t, parts, true), responseId: nextId("fake-") };
}

function geminiEvents(t) {
  const groups = [...t.thinking.map((p) => [{ text: p, thought: true }]), ...t.text.map((p) => [{ text: p }])];
  if (t.tools.length) groups.push(t.tools.map(geminiCall));
  if (!groups.length) groups.push([{ text: "" }]);
  const responseId = nextId("fake-");
  return groups.map((parts, i) => ({ data: { ...geminiChunk(t, parts, i === groups.length - 1), responseId } }));
}

// ---- Ollama ----

function ollamaTail(t) {
  return { done: true, done_reason: t.stop ?? "stop", total_duration: 1000000, load_duration: 100000,
    prompt_eval_count: t.usage.in, prompt_eval_duration: 200000, eval_count: t.usage.out, eval_duration: 700000 };
}

function ollamaWhole(t, generate) {
  const head = { model: t.model, created_at: new Date().toISOString() };
  if (generate) {
    const out = { ...head, response: t.text.join("") };
    if (t.thinking.length) out.thinking = t.thinking.join("");
    return { ...out, ...ollamaTail(t), context: [] };
  }
  const message = { role: "assistant", content: t.text.join("") };
  if (t.thinking.length) message.thinking = t.thinking.join("");
  if (t.tools.length) message.tool_calls = t.tools.map((c) => ({ function: { name: c.name, arguments: c.input } }));
  return { ...head, message, ...ollamaTail(t) };
}

function ollamaEvents(t, generate) {
  const head = () => ({ model: t.model, created_at: new Date().toISOString() });
  const out = [];
  const line = (fields) => out.push({ data: generate ? { ...head(), response: "", ...fields, done: false }
    : { ...head(), message: { role: "assistant", content: "", ...fields }, done: false } });
  for (const p of t.thinking) line({ thinking: p });
  for (const p of t.text) line(generate ? { response: p } : { content: p });
  if (t.tools.length && !generate) {
    line({ tool_calls: t.tools.map((c) => ({ function: { name: c.name, arguments: c.input } })) });
  }
  const tail = generate ? { ...head(), response: "", ...ollamaTail(t), context: [] }
    : { ...head(), message: { role: "assistant", content: "" }, ...ollamaTail(t) };
  out.push({ data: tail });
  return out;
}

// ---- model listings ----

function modelList(script, kind, fallback = DEFAULT_MODELS[kind]) {
  const list = script.models?.[kind] ?? fallback;
  return list.map((m) => (typeof m === "string" ? { id: m } : { ...m, id: m.id ?? m.name ?? m.model }));
}

const ollamaDetails = (name) => ({ parent_model: "", format: "gguf", family: name.split(/[:.\d-]/)[0] || "llama",
  families: [name.split(/[:.\d-]/)[0] || "llama"], parameter_size: "8B", quantization_level: "Q4_K_M" });

// With `local.load_ms`, a model loads as the servers do: an Ollama generate request without a prompt
// makes the model run after that time (and is answered then); a chat request to LM Studio for a model
// that is not loaded makes it loaded after that time.
function loadModel(script, path, body) {
  const model = body?.model;
  if (typeof model !== "string") return;
  if (path === "/api/generate" && body.prompt === undefined) {
    const running = modelList(script, "ollama_running", script.models?.ollama ?? DEFAULT_MODELS.ollama);
    setTimeout(() => {
      if (!running.some((m) => m.id === model)) running.push({ id: model });
      script.models = { ...script.models, ollama_running: running };
    }, script.local.load_ms);
  } else if (path.endsWith("/chat/completions") && script.models?.lmstudio) {
    const entry = script.models.lmstudio.find((m) => typeof m === "object" && m.id === model && m.state !== "loaded");
    if (entry) setTimeout(() => { entry.state = "loaded"; }, script.local.load_ms);
  }
}

function ollamaModel(m) {
  const { id, show, ...rest } = m;
  return { name: id, model: id, modified_at: "2025-01-01T00:00:00Z", size: 4920753328,
    digest: "0".repeat(64), details: ollamaDetails(id), ...rest };
}

function listing(script, path, headers) {
  if (path === "/api/tags") return { models: modelList(script, "ollama").map(ollamaModel) };
  if (path === "/api/ps") {
    const running = modelList(script, "ollama_running", script.models?.ollama ?? DEFAULT_MODELS.ollama);
    return { models: running.map((m) => ({ expires_at: "2099-01-01T00:00:00Z", size_vram: 4920753328,
      context_length: 8192, ...ollamaModel(m) })) };
  }
  if (path === "/api/v0/models") {
    return { object: "list", data: modelList(script, "lmstudio").map((m) => ({ object: "model", type: "llm",
      publisher: "fake", arch: "llama", compatibility_type: "gguf", quantization: "Q4_K_M", state: "loaded",
      max_context_length: 32768, ...m })) };
  }
  if (path === "/api/version") return { version: "0.12.0" };
  if (/^\/(?:v1|v1beta|v1alpha)\/models$/.test(path) && (headers["x-goog-api-key"] || path !== "/v1/models")) {
    return { models: modelList(script, "gemini").map(({ id, ...rest }) => ({ name: `models/${id}`,
      displayName: id, inputTokenLimit: 1048576, outputTokenLimit: 65536,
      supportedGenerationMethods: ["generateContent", "countTokens"], ...rest })) };
  }
  if (path.endsWith("/models")) {
    if (headers["anthropic-version"]) {
      const data = modelList(script, "anthropic").map((m) => ({ type: "model", display_name: m.id,
        created_at: "2025-01-01T00:00:00Z", ...m }));
      return { data, has_more: false, first_id: data[0]?.id ?? null, last_id: data.at(-1)?.id ?? null };
    }
    return { object: "list", data: modelList(script, "openai").map((m) => ({ object: "model", created: 1735689600,
      owned_by: "fake", ...m })) };
  }
  return null;
}

function ollamaShow(script, body) {
  const name = body?.model ?? body?.name;
  const known = modelList(script, "ollama").find((m) => m.id === name || m.id === `${name}:latest`);
  if (!known) return null;
  const family = ollamaDetails(known.id).family;
  return { modelfile: `FROM ${known.id}\n`, parameters: "", template: "{{ .Prompt }}",
    details: ollamaDetails(known.id), model_info: { "general.architecture": family, [`${family}.context_length`]: 8192 },
    capabilities: ["completion", "tools"], modified_at: "2025-01-01T00:00:00Z", ...known.show };
}

// The script's `local` settings for the model-server routes: which kind of server answers (the others'
// routes give 404), a wait before each answer, and a scripted status or raw body for the `…/models` list.
const OLLAMA_PATHS = ["/api/tags", "/api/ps", "/api/show", "/api/version"];
const LOCAL_ROUTES = { ollama: ["/api/v0/models"], lmstudio: OLLAMA_PATHS, openai: [...OLLAMA_PATHS, "/api/v0/models"] };

async function localServer(local, req, res, path) {
  if (!local) return null;
  const isList = req.method === "GET" && path.endsWith("/models") && !path.startsWith("/api/");
  if (!isList && !OLLAMA_PATHS.includes(path) && path !== "/api/v0/models") return null;
  if (local.delay_ms) {
    const gone = new Promise((r) => res.once("close", r));
    await Promise.race([sleep(local.delay_ms), gone]);
    if (res.destroyed || res.writableEnded) return "gone";
  }
  if ((LOCAL_ROUTES[local.kind] ?? []).includes(path)) return { status: 404, body: { error: "not found" } };
  if (isList && local.body !== undefined) {
    const text = typeof local.body === "string" ? local.body : JSON.stringify(local.body);
    res.writeHead(local.status ?? 200, { "content-type": rawContentType(text), "content-length": Buffer.byteLength(text),
      ...local.headers });
    res.end(text);
    return "gone";
  }
  if (isList && local.status) {
    const text = JSON.stringify({ error: { message: "scripted", type: "fake" } });
    res.writeHead(local.status, { "content-type": "application/json", "content-length": Buffer.byteLength(text), ...local.headers });
    res.end(text);
    return "gone";
  }
  return null;
}

function estimateTokens(value) {
  return Math.max(1, Math.ceil(JSON.stringify(value ?? "").length / 4));
}

// ---- the server ----

function parseBody(text) {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function turnMatches(turn, api, url, text) {
  const m = turn.match;
  if (!m) return true;
  if (m.api !== undefined && m.api !== api) return false;
  if (m.path_contains !== undefined && !url.includes(m.path_contains)) return false;
  if (m.body_contains !== undefined && !text.includes(m.body_contains)) return false;
  return true;
}

function normalScript(script) {
  if (typeof script === "string") script = JSON.parse(fs.readFileSync(script, "utf8"));
  if (script === null || typeof script !== "object" || Array.isArray(script)) throw new Error("a script is a JSON object");
  if (script.turns !== undefined && !Array.isArray(script.turns)) throw new Error("the script's turns are an array");
  return { ...script, turns: [...(script.turns ?? [])] };
}

function rawContentType(text) {
  try {
    JSON.parse(text);
    return "application/json";
  } catch {
    return text.trimStart().startsWith("<") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
  }
}

export async function startModelServer({ script = {}, log, port = 0 } = {}) {
  let current = normalScript(script);
  const logged = [];
  const closedEarly = [];  // streams whose client went away before their end

  function takeTurn(api, url, text) {
    const i = current.turns.findIndex((t) => turnMatches(t, api, url, text));
    if (i < 0) return DEFAULT_TURN;
    const turn = current.turns[i];
    if (!turn.repeat) current.turns.splice(i, 1);
    return turn;
  }

  function sendJson(res, status, value, headers = {}) {
    const text = JSON.stringify(value);
    res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text), ...headers });
    res.end(text);
  }

  // Writes events one by one, each after the last has left; stops when the client goes away, or cuts the
  // connection after `break_after` events without ending the chunked body.
  async function stream(res, status, format, events, turn, headers) {
    const gone = new Promise((r) => res.once("close", r));
    res.once("close", () => {
      if (!res.writableEnded) closedEarly.push({ time: Date.now(), path: res.req?.url ?? "" });
    });
    res.writeHead(status, {
      "content-type": format === "ndjson" ? "application/x-ndjson" : "text/event-stream; charset=utf-8",
      "cache-control": "no-cache", ...headers,
    });
    res.flushHeaders();
    const text = (d) => (typeof d === "string" ? d : JSON.stringify(d));
    let sent = 0;
    for (const e of events) {
      if (turn.break_after !== undefined && sent >= turn.break_after) break;
      if (sent > 0 && turn.piece_delay_ms) await Promise.race([sleep(turn.piece_delay_ms), gone]);
      if (res.destroyed) return;
      const plain = format === "ndjson" ? `${text(e.data)}\n`
        : `${e.event ? `event: ${e.event}\n` : ""}data: ${text(e.data)}\n\n`;
      const chunk = turn.crlf ? plain.replaceAll("\n", "\r\n") : plain;
      await Promise.race([new Promise((r) => res.write(chunk, r)), gone]);
      res.req?.logEntry?.sent.push(Date.now());
      sent++;
    }
    if (res.destroyed) return;
    if (turn.break_after !== undefined) res.socket?.destroy();
    else res.end();
  }

  async function answerChat(api, req, res, url, body, text, extra) {
    if (body === null || typeof body !== "object" || Array.isArray(body)) {
      return sendJson(res, 400, errorBody(api, 400, { error: "The request body is not a JSON object" }));
    }
    const turn = takeTurn(api, url, text);
    if (turn.delay_ms) await Promise.race([sleep(turn.delay_ms), new Promise((r) => res.once("close", r))]);
    if (res.destroyed) return;
    const idHeader = api === "anthropic" ? { "request-id": nextId("req_fake_") }
      : api === "gemini" || api === "ollama" ? {} : { "x-request-id": nextId("req_fake_") };
    const headers = { ...idHeader, ...turn.headers };
    if (turn.body !== undefined) {
      const raw = typeof turn.body === "string" ? turn.body : JSON.stringify(turn.body);
      return writeWhole(res, turn.status ?? 200, raw, { "content-type": rawContentType(raw), ...headers }, turn);
    }
    if (turn.status >= 400) {
      const raw = JSON.stringify(errorBody(api, turn.status, turn));
      return writeWhole(res, turn.status, raw, { "content-type": "application/json", ...headers }, turn);
    }
    const status = turn.status ?? 200;
    const t = plainTurn(turn, api, api === "gemini" ? extra.model : body.model);
    const generate = extra.generate;
    const streamed = api === "gemini" ? extra.method === "streamGenerateContent"
      : api === "ollama" ? body.stream !== false : body.stream === true;
    if (streamed) {
      const events = turn.stream_events ?? { anthropic: anthropicEvents, responses: responsesEvents, chat: chatEvents,
        gemini: geminiEvents, ollama: (x) => ollamaEvents(x, generate) }[api](t);
      return stream(res, status, api === "ollama" ? "ndjson" : "sse", events, turn, headers);
    }
    const whole = {
      anthropic: anthropicMessage,
      responses: (x) => responsesEvents(x).at(-1).data.response,
      chat: chatWhole, gemini: geminiWhole, ollama: (x) => ollamaWhole(x, generate),
    }[api](t);
    return writeWhole(res, status, JSON.stringify(whole), { "content-type": "application/json", ...headers }, turn);
  }

  // A model list taken over by a turn whose match names the api "models" (a key check that is refused,
  // redirected or never answered); other turns never answer a listing.
  async function answerListingTurn(req, res, path) {
    if (!listing(current, path, req.headers)) return false;
    const i = current.turns.findIndex((t) => t.match?.api === "models" && turnMatches(t, "models", req.url, ""));
    if (i < 0) return false;
    const turn = current.turns[i];
    if (!turn.repeat) current.turns.splice(i, 1);
    if (turn.delay_ms) await Promise.race([sleep(turn.delay_ms), new Promise((r) => res.once("close", r))]);
    if (res.destroyed) return true;
    const api = req.headers["anthropic-version"] ? "anthropic" : req.headers["x-goog-api-key"] ? "gemini" : "responses";
    const raw = turn.body !== undefined ? (typeof turn.body === "string" ? turn.body : JSON.stringify(turn.body))
      : turn.status >= 400 ? JSON.stringify(errorBody(api, turn.status, turn)) : JSON.stringify(listing(current, path, req.headers));
    writeWhole(res, turn.status ?? 200, raw, { "content-type": rawContentType(raw), ...turn.headers }, turn);
    return true;
  }

  // A whole body; with break_after, only its first half goes out before the connection is cut.
  function writeWhole(res, status, raw, headers, turn) {
    if (turn.break_after === undefined) {
      res.writeHead(status, { "content-length": Buffer.byteLength(raw), ...headers });
      return res.end(raw);
    }
    res.writeHead(status, headers);
    res.write(raw.slice(0, Math.floor(raw.length / 2)), () => res.socket?.destroy());
  }

  async function handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString("utf8");
    const parsed = new URL(req.url, "http://127.0.0.1");
    const path = parsed.pathname;
    const body = parseBody(text);

    if (path === "/_fake/requests" && req.method === "GET") return sendJson(res, 200, logged);
    if (path === "/_fake/closed" && req.method === "GET") return sendJson(res, 200, closedEarly);
    if (path === "/_fake/script" && req.method === "POST") {
      try {
        if (typeof body === "string") throw new Error("a script is a JSON object");
        current = normalScript(body);
      } catch (e) {
        return sendJson(res, 400, { error: e.message });
      }
      return sendJson(res, 200, { ok: true });
    }

    const entry = { time: Date.now(), method: req.method, path, query: Object.fromEntries(parsed.searchParams),
      headers: { ...req.headers }, body };
    // When each streamed event of the answer left, for timings; not part of the entry's JSON.
    Object.defineProperty(entry, "sent", { value: [], enumerable: false });
    req.logEntry = entry;
    logged.push(entry);
    if (log) fs.appendFileSync(log, JSON.stringify(entry) + "\n");

    const held = await localServer(current.local, req, res, path);
    if (held === "gone") return;
    if (held) return sendJson(res, held.status, held.body);

    if (req.method === "POST" && current.local?.load_ms !== undefined) loadModel(current, path, body);
    if (req.method === "POST" && path === "/api/generate" && current.local?.load_ms !== undefined && body?.prompt === undefined) {
      await new Promise((r) => setTimeout(r, current.local.load_ms));
      return sendJson(res, 200, { model: body?.model, created_at: new Date().toISOString(), response: "", done: true, done_reason: "load" });
    }

    if (req.method === "POST") {
      if (path === "/v1/messages") return answerChat("anthropic", req, res, req.url, body, text, {});
      if (path === "/v1/messages/count_tokens") {
        return sendJson(res, 200, { input_tokens: estimateTokens([body?.system, body?.messages, body?.tools]) });
      }
      if (path === "/v1/responses") return answerChat("responses", req, res, req.url, body, text, {});
      if (path.endsWith("/chat/completions")) return answerChat("chat", req, res, req.url, body, text, {});
      const g = path.match(GEMINI_PATH);
      if (g && g[2] === "countTokens") return sendJson(res, 200, { totalTokens: estimateTokens(body?.contents) });
      if (g) return answerChat("gemini", req, res, req.url, body, text, { model: decodeURIComponent(g[1]), method: g[2] });
      if (path === "/api/chat") return answerChat("ollama", req, res, req.url, body, text, {});
      if (path === "/api/generate") return answerChat("ollama", req, res, req.url, body, text, { generate: true });
      if (path === "/api/show") {
        const shown = ollamaShow(current, body);
        return shown ? sendJson(res, 200, shown)
          : sendJson(res, 404, { error: `model '${body?.model ?? body?.name}' not found` });
      }
    }
    if (req.method === "GET" && (await answerListingTurn(req, res, path))) return;
    if (req.method === "GET") {
      const list = listing(current, path, req.headers);
      if (list) return sendJson(res, 200, list);
    }
    if (path.startsWith("/v1/messages")) return sendJson(res, 404, errorBody("anthropic", 404, { error: `Not found: ${path}` }));
    return sendJson(res, 404, { error: { message: `Unknown path: ${req.method} ${path}`, type: "not_found", code: null } });
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) sendJson(res, 500, { error: { message: String(e?.stack ?? e), type: "fake_server_error" } });
      else res.destroy();
    });
  });
  server.listen(port, "127.0.0.1");
  await once(server, "listening");
  const actual = server.address().port;
  return {
    port: actual,
    url: `http://127.0.0.1:${actual}`,
    requests: () => [...logged],
    setScript: (s) => { current = normalScript(s); },
    close: async () => {
      const closed = once(server, "close");
      server.close();
      server.closeAllConnections();
      await closed;
    },
  };
}

// ---- as a program ----

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const name = { "--script": "script", "--log": "log", "--port": "port" }[argv[i]];
    if (!name || i + 1 >= argv.length) throw new Error(`usage: model_server.mjs [--script FILE.json] [--log FILE.jsonl] [--port N]`);
    args[name] = argv[++i];
  }
  if (args.port !== undefined) args.port = Number(args.port);
  return args;
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url))) {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  const fake = await startModelServer({ script: args.script ?? {}, log: args.log, port: args.port ?? 0 });
  process.stdout.write(JSON.stringify({ port: fake.port }) + "\n");
  const stop = () => fake.close().then(() => process.exit(0));
  process.once("SIGTERM", stop);
  process.once("SIGINT", stop);
}
