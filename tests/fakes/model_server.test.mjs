// The loopback model server: each API's stream shape, errors, cut streams, the request log and turn routing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startModelServer } from "./model_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// An event stream as [{event, data}], data parsed where it is JSON.
function parseSse(text) {
  return text.split("\n\n").filter((block) => block.trim()).map((block) => {
    const e = {};
    for (const line of block.split("\n")) {
      const m = line.match(/^(event|data): ?(.*)$/);
      if (m) e[m[1]] = m[2];
    }
    try {
      e.data = JSON.parse(e.data);
    } catch {}
    return e;
  });
}

const ndjson = (text) => text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
const joined = (list) => list.filter((x) => x !== undefined).join("");

let fake;
before(async () => {
  fake = await startModelServer({});
});
after(() => fake.close());

async function call(pathAndQuery, body, headers = {}) {
  return fetch(fake.url + pathAndQuery, { method: "POST", headers: { "content-type": "application/json", ...headers },
    body: JSON.stringify(body) });
}

// Each reader pulls {thinking, text, tool, usage: [in, out, cached]} out of one API's answer, checking its shape.
const answers = [
  {
    name: "Anthropic stream", path: "/v1/messages?beta=true", body: { model: "claude-x", stream: true,
      messages: [{ role: "system", content: "be brief" }, { role: "user", content: "hi" }] },
    read(text) {
      const ev = parseSse(text);
      for (const e of ev) assert.equal(e.event, e.data.type);
      assert.equal(ev[0].event, "message_start");
      assert.deepEqual(ev.slice(-2).map((e) => e.event), ["message_delta", "message_stop"]);
      const deltas = ev.filter((e) => e.event === "content_block_delta").map((e) => e.data.delta);
      const json = deltas.filter((d) => d.type === "input_json_delta").map((d) => d.partial_json);
      assert.ok(json.length >= 2);
      const tool = ev.find((e) => e.data.content_block?.type === "tool_use").data.content_block;
      const start = ev[0].data.message.usage;
      return { thinking: joined(deltas.map((d) => d.thinking)), text: joined(deltas.map((d) => d.text)),
        tool: { id: tool.id, name: tool.name, input: JSON.parse(json.join("")) },
        usage: [start.input_tokens, ev.at(-2).data.usage.output_tokens, start.cache_read_input_tokens] };
    },
  },
  {
    name: "Anthropic whole", path: "/v1/messages", body: { model: "claude-x", messages: [] },
    read(text) {
      const m = JSON.parse(text);
      const block = (type) => m.content.find((b) => b.type === type);
      assert.equal(m.stop_reason, "tool_use");
      return { thinking: block("thinking").thinking, text: block("text").text,
        tool: { id: block("tool_use").id, name: block("tool_use").name, input: block("tool_use").input },
        usage: [m.usage.input_tokens, m.usage.output_tokens, m.usage.cache_read_input_tokens] };
    },
  },
  {
    name: "Responses stream", path: "/v1/responses", body: { model: "gpt-x", stream: true, input: [] },
    read(text) {
      const ev = parseSse(text);
      for (const e of ev) assert.equal(e.event, e.data.type);
      const names = ev.map((e) => e.event);
      assert.equal(names[0], "response.created");
      assert.ok(names.indexOf("response.output_item.added") < names.indexOf("response.output_text.delta"));
      assert.equal(names.at(-1), "response.completed");
      const call = ev.find((e) => e.event === "response.output_item.done" && e.data.item.type === "function_call").data.item;
      const u = ev.at(-1).data.response.usage;
      return { thinking: joined(ev.filter((e) => e.event === "response.reasoning_summary_text.delta").map((e) => e.data.delta)),
        text: joined(ev.filter((e) => e.event === "response.output_text.delta").map((e) => e.data.delta)),
        tool: { id: call.call_id, name: call.name, input: JSON.parse(call.arguments) },
        usage: [u.input_tokens, u.output_tokens, u.input_tokens_details.cached_tokens] };
    },
  },
  {
    name: "Chat Completions stream under a local server's base", path: "/api/v1/chat/completions",
    body: { model: "local", stream: true, messages: [] },
    read(text) {
      const ev = parseSse(text);
      assert.ok(ev.every((e) => e.event === undefined));
      assert.equal(ev.at(-1).data, "[DONE]");
      const chunks = ev.slice(0, -1).map((e) => e.data);
      const deltas = chunks.flatMap((c) => c.choices.map((ch) => ch.delta));
      const calls = deltas.flatMap((d) => d.tool_calls ?? []);
      const u = chunks.find((c) => c.usage).usage;
      return { thinking: joined(deltas.map((d) => d.reasoning_content)), text: joined(deltas.map((d) => d.content)),
        tool: { id: calls[0].id, name: calls[0].function.name, input: JSON.parse(joined(calls.map((c) => c.function.arguments))) },
        usage: [u.prompt_tokens, u.completion_tokens, u.prompt_tokens_details.cached_tokens] };
    },
  },
  {
    name: "Chat Completions whole", path: "/v1/chat/completions", body: { model: "gpt-x", messages: [] },
    read(text) {
      const { choices: [{ message, finish_reason }], usage: u } = JSON.parse(text);
      assert.equal(finish_reason, "tool_calls");
      const c = message.tool_calls[0];
      return { thinking: message.reasoning_content, text: message.content,
        tool: { id: c.id, name: c.function.name, input: JSON.parse(c.function.arguments) },
        usage: [u.prompt_tokens, u.completion_tokens, u.prompt_tokens_details.cached_tokens] };
    },
  },
  {
    name: "Gemini stream", path: "/v1beta/models/gemini-x:streamGenerateContent?alt=sse", body: { contents: [] },
    read(text) {
      const ev = parseSse(text);
      assert.ok(ev.every((e) => e.event === undefined));
      const chunks = ev.map((e) => e.data);
      assert.ok(chunks.slice(0, -1).every((c) => !c.usageMetadata && !c.candidates[0].finishReason));
      assert.equal(chunks.at(-1).candidates[0].finishReason, "STOP");
      const parts = chunks.flatMap((c) => c.candidates[0].content.parts);
      const fc = parts.find((p) => p.functionCall).functionCall;
      const u = chunks.at(-1).usageMetadata;
      return { thinking: joined(parts.filter((p) => p.thought).map((p) => p.text)),
        text: joined(parts.filter((p) => !p.thought).map((p) => p.text)),
        tool: { id: fc.id, name: fc.name, input: fc.args },
        usage: [u.promptTokenCount, u.candidatesTokenCount, u.cachedContentTokenCount] };
    },
  },
  {
    name: "Gemini whole", path: "/v1beta/models/gemini-x:generateContent", body: { contents: [] },
    read(text) {
      const { candidates: [{ content: { parts } }], usageMetadata: u } = JSON.parse(text);
      const fc = parts.find((p) => p.functionCall).functionCall;
      return { thinking: parts.find((p) => p.thought).text, text: parts.find((p) => p.text && !p.thought).text,
        tool: { id: fc.id, name: fc.name, input: fc.args },
        usage: [u.promptTokenCount, u.candidatesTokenCount, u.cachedContentTokenCount] };
    },
  },
  {
    name: "Ollama chat", path: "/api/chat", body: { model: "llama3.2", messages: [] },
    read(text) {
      const lines = ndjson(text);
      assert.ok(lines.slice(0, -1).every((l) => l.done === false));
      const last = lines.at(-1);
      assert.equal(last.done, true);
      const call = lines.flatMap((l) => l.message.tool_calls ?? [])[0].function;
      return { thinking: joined(lines.map((l) => l.message.thinking)), text: joined(lines.map((l) => l.message.content)),
        tool: { id: "call_7", name: call.name, input: call.arguments },
        usage: [last.prompt_eval_count, last.eval_count, 5] };
    },
  },
];

test("each API carries the scripted thinking, text, tool call and usage in its own shape", async (t) => {
  const input = { path: "src/a.txt", lines: [1, 2] };
  for (const row of answers) {
    await t.test(row.name, async () => {
      fake.setScript({ turns: [{ thinking: ["Let me ", "look."], text: ["Hel", "lo"],
        tool_calls: [{ id: "call_7", name: "read_file", input }], usage: { in: 21, out: 7, cached: 5 } }] });
      const res = await call(row.path, row.body);
      assert.equal(res.status, 200);
      assert.deepEqual(row.read(await res.text()), { thinking: "Let me look.", text: "Hello",
        tool: { id: "call_7", name: "read_file", input }, usage: [21, 7, 5] });
    });
  }
});

test("a scripted failure answers in the API's own error form", async (t) => {
  const cases = [
    ["/v1/messages", { status: 401 }, 401, { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } }],
    ["/v1/messages", { status: 429, error: "slow down" }, 429, { type: "error", error: { type: "rate_limit_error", message: "slow down" } }],
    ["/v1/responses", { status: 429, error: "slow down" }, 429,
      { error: { message: "slow down", type: "requests", param: null, code: "rate_limit_exceeded" } }],
    ["/v1/chat/completions", { status: 400, error: "bad", error_type: "invalid_value" }, 400,
      { error: { message: "bad", type: "invalid_value", param: null, code: null } }],
    ["/v1beta/models/g:streamGenerateContent?alt=sse", { status: 429, error: "quota" }, 429,
      { error: { code: 429, message: "quota", status: "RESOURCE_EXHAUSTED" } }],
    ["/v1/messages", { status: 502, body: "<html>Bad gateway</html>" }, 502, "<html>Bad gateway</html>"],
  ];
  for (const [where, turn, status, expected] of cases) {
    await t.test(`${where} ${JSON.stringify(turn)}`, async () => {
      fake.setScript({ turns: [turn] });
      const res = await call(where, { stream: true, messages: [] });
      assert.equal(res.status, status);
      const text = await res.text();
      assert.deepEqual(typeof expected === "string" ? text : JSON.parse(text), expected);
    });
  }
  await t.test("a Responses stream that fails", async () => {
    fake.setScript({ turns: [{ text: "partial", fail: "The model had a problem" }] });
    const ev = parseSse(await (await call("/v1/responses", { stream: true })).text());
    assert.equal(ev.at(-1).event, "response.failed");
    assert.equal(ev.at(-1).data.response.error.message, "The model had a problem");
    assert.ok(!ev.some((e) => e.event === "response.completed"));
  });
});

test("break_after cuts the connection without the end of the answer", async (t) => {
  const cases = [
    ["/v1/messages", { stream: true }, 3, "message_start", "message_stop"],
    ["/api/chat", {}, 1, '"done":false', '"done":true'],
    ["/v1beta/models/g:generateContent", {}, 0, "candidates", "responseId"],
  ];
  for (const [where, body, breakAfter, seen, missing] of cases) {
    await t.test(where, async () => {
      fake.setScript({ turns: [{ text: ["a", "b", "c", "d"], break_after: breakAfter }] });
      const res = await call(where, body);
      const reader = res.body.getReader();
      let got = "";
      await assert.rejects(async () => {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return;
          got += Buffer.from(value).toString();
        }
      });
      assert.ok(got.includes(seen), got);
      assert.ok(!got.includes(missing), got);
    });
  }
});

test("as a program: prints its port, logs each request before answering, stops on SIGTERM", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-fake-"));
  const script = path.join(dir, "script.json");
  const log = path.join(dir, "requests.jsonl");
  fs.writeFileSync(script, JSON.stringify({ turns: [{ text: "from the file" }] }));
  const child = spawn(process.execPath, [path.join(here, "model_server.mjs"), "--script", script, "--log", log]);
  try {
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    while (!out.includes("\n")) await once(child.stdout, "data");
    const { port } = JSON.parse(out);
    const base = `http://127.0.0.1:${port}`;
    const lastLogged = () => JSON.parse(fs.readFileSync(log, "utf8").trim().split("\n").at(-1));

    const sent = [
      ["/v1/messages?beta=true", { "x-api-key": "sk-ant-dummy", "anthropic-version": "2023-06-01" },
        JSON.stringify({ model: "m", messages: [{ role: "user", content: "hi" }] })],
      ["/v1/responses", { authorization: "Bearer sk-dummy" }, JSON.stringify({ model: "m", input: "hi" })],
      ["/v1beta/models/g:generateContent", { "X-Goog-Api-Key": "g-dummy" }, "not json"],
      ["/nowhere", {}, ""],
    ];
    for (const [where, headers, body] of sent) {
      const res = await fetch(base + where, { method: "POST", headers, body });
      const entry = lastLogged();
      assert.equal(entry.method, "POST");
      assert.equal(entry.path, where.split("?")[0]);
      for (const [k, v] of Object.entries(headers)) assert.equal(entry.headers[k.toLowerCase()], v);
      assert.deepEqual(entry.body, body === "" ? null : body.startsWith("{") ? JSON.parse(body) : body);
      if (where === "/v1/messages?beta=true") {
        assert.deepEqual(entry.query, { beta: "true" });
        assert.equal((await res.json()).content[0].text, "from the file");
      } else if (where === "/nowhere") {
        assert.equal(res.status, 404);
        assert.ok((await res.json()).error);
      }
    }
    const listed = await (await fetch(`${base}/_fake/requests`)).json();
    assert.deepEqual(listed.map((r) => r.path), sent.map(([where]) => where.split("?")[0]));
    assert.equal(fs.readFileSync(log, "utf8").trim().split("\n").length, sent.length);

    child.kill("SIGTERM");
    const [code] = await once(child, "exit");
    assert.equal(code, 0);
    assert.equal(out, `{"port":${port}}\n`);
  } finally {
    child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("match routes turns, repeat keeps one, and /_fake/script replaces the script", async () => {
  const res = await call("/_fake/script", { turns: [
    { match: { api: "gemini" }, text: "for gemini" },
    { match: { body_contains: "secret word" }, text: "for the word" },
    { match: { path_contains: "beta=true" }, text: "for beta", repeat: true },
    { text: "for anyone" },
  ] });
  assert.deepEqual(await res.json(), { ok: true });
  const textOf = {
    anthropic: (j) => j.content[0].text,
    chat: (j) => j.choices[0].message.content,
    gemini: (j) => j.candidates[0].content.parts[0].text,
  };
  const asks = [
    ["chat", "/v1/chat/completions", "hello", "for anyone"],
    ["chat", "/v1/chat/completions", "the secret word", "for the word"],
    ["anthropic", "/v1/messages?beta=true", "hello", "for beta"],
    ["anthropic", "/v1/messages?beta=true", "hello", "for beta"],
    ["gemini", "/v1beta/models/g:generateContent", "hello", "for gemini"],
    ["chat", "/v1/chat/completions", "hello", "OK"],
  ];
  for (const [api, where, words, expected] of asks) {
    const answer = await (await call(where, { messages: [{ role: "user", content: words }] })).json();
    assert.equal(textOf[api](answer), expected, `${where} ${words}`);
  }
  assert.equal((await call("/_fake/script", { turns: "none" })).status, 400);
});

test("local shapes the model-server routes: which kind answers, a wait, a scripted list answer", async () => {
  const local = await startModelServer({ script: { local: { kind: "lmstudio", delay_ms: 150 } } });
  try {
    const started = Date.now();
    const statuses = [];
    for (const p of ["/v1/models", "/api/ps", "/api/tags", "/api/v0/models"]) statuses.push((await fetch(local.url + p)).status);
    assert.deepEqual(statuses, [200, 404, 404, 200]);
    assert.ok(Date.now() - started >= 4 * 150);
    local.setScript({ local: { kind: "openai", status: 302, body: "", headers: { location: "http://127.0.0.1:9/" } } });
    const moved = await fetch(local.url + "/v1/models", { redirect: "manual" });
    assert.equal(moved.status, 302);
    assert.equal(moved.headers.get("location"), "http://127.0.0.1:9/");
    assert.equal((await fetch(local.url + "/api/v0/models")).status, 404);
    local.setScript({ local: { kind: "ollama", body: "<html>" } });
    const html = await fetch(local.url + "/v1/models");
    assert.equal(await html.text(), "<html>");
    assert.match(html.headers.get("content-type"), /html/);
    assert.equal((await fetch(local.url + "/api/ps")).status, 200);
  } finally {
    await local.close();
  }
});
