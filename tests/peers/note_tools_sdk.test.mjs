// The official SDK client against the skill and note tools, through real doors of the helper program
// file_door_server in its "notes" mode: a fixture skill "review" (links in and out, a .git folder, a
// 300,000-byte and a 300,001-byte file, a UTF-16 file) and a fixture projects.json whose projects the
// doors' panes belong to. Note cards are answered through the helper's input, as the page's decide does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { assertCleanEnd } from "./exits.mjs";

let server;
let fixture;
const news = [];
const clients = new Map();

before(async () => {
  const helpers = process.env.CORVELLA_TEST_HELPERS;
  assert.ok(helpers, "CORVELLA_TEST_HELPERS names the folder of the test helper programs");
  server = spawn(path.join(helpers, "file_door_server"), ["notes"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: server.stdout });
  [fixture] = (await once(lines, "line")).map((line) => JSON.parse(line));
  lines.on("line", (line) => news.push(JSON.parse(line)));
});

after(async () => {
  for (const client of clients.values()) await client.close();
  server.stdin.end();
  const [code, signal] = await once(server, "exit");
  assertCleanEnd({ code, signal }, "the file door server");
});

async function client(door) {
  if (!clients.has(door)) {
    const c = new Client({ name: "corvella-test", version: "1.0.0" });
    await c.connect(new StreamableHTTPClientTransport(new URL(fixture.doors[door])));
    clients.set(door, c);
  }
  return clients.get(door);
}
const call = async (door, name, args) => (await client(door)).callTool({ name, arguments: args });
const text = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
const tell = (line) => server.stdin.write(line + "\n");
// Tells the helper a line and waits until it has taken it.
async function told(line) {
  const before = news.filter((n) => n.told).length;
  tell(line);
  await until(() => news.filter((n) => n.told).length > before, `the helper taking "${line}"`);
}
const projects = () => JSON.parse(readFileSync(path.join(fixture.data, "projects.json"), "utf8"));
const notesOf = (id) => projects().list.find((p) => p.id === id).notes;

async function until(check, what, ms = 10000) {
  for (const end = Date.now() + ms; ;) {
    const got = check();
    if (got) return got;
    if (Date.now() > end) assert.fail(`${what} did not happen within ${ms} ms`);
    await new Promise((wake) => setTimeout(wake, 10));
  }
}

// The note card news a pane was sent, in order.
const cards = (pane) => news.filter((n) => n.pane === pane && n.news.change?.act === "note").map((n) => n.news.change);

// Suggests a note and answers its card once it waits ("stop" stops the pane's answer instead); gives
// the result and the card's news. `before` runs while the card waits.
async function suggest(door, note, answer, before) {
  const pane = `pane-${door}`;
  const seen = cards(pane).length;
  const result = call(door, "suggest_note", { text: note });
  const waiting = await until(() => cards(pane).slice(seen).find((c) => c.state === "waiting"), "a waiting note card");
  if (before) before(waiting);
  // Taken once the pane's new answer has started: a call before that would find its tools closed.
  if (answer === "stop") await told(`stop ${pane}`);
  else tell(`decide ${waiting.id} ${answer}`);
  const done = await result;
  // The card's last news come on the helper's output, which can trail the answer on the door.
  await until(() => cards(pane).slice(seen).some((c) => c.state !== "waiting"), "the card's last state");
  return { result: done, shown: cards(pane).slice(seen) };
}

test("skill_file: the skill's files, and every path that must stay closed", async () => {
  const big = "a".repeat(299_999) + "\n";
  const cases = [
    [{ name: "review", path: "references/api.md" }, false, "The API, in short.\n"],
    [{ name: "/Review", path: "inside.md" }, false, "The API, in short.\n"],  // a link that stays inside
    [{ name: "review", path: "big.md" }, false, big],
    [{ name: "review", path: "bigger.md" }, true, "That file is too big or is a folder"],
    [{ name: "review", path: "" }, true, "That file is too big or is a folder"],
    [{ name: "review", path: "references" }, true, "That file is too big or is a folder"],
    [{ name: "review", path: "utf16.md" }, true, "That is not a text file"],
    [{ name: "review", path: "C:/x.md" }, true, "Give a path inside the skill"],
    [{ name: "review", path: "/x.md" }, true, "Give a path inside the skill"],
    [{ name: "review", path: "\\x.md" }, true, "Give a path inside the skill"],
    [{ name: "review", path: `${fixture.skills}/other/notes.md` }, true, "Give a path inside the skill"],
    [{ name: "review", path: "x/".repeat(150) + "a" }, true, "Give a path inside the skill"],
    [{ name: "review", path: "../other/notes.md" }, true, "That file is outside the skill"],
    [{ name: "review", path: "..\\other\\notes.md" }, true, "That file is outside the skill"],
    [{ name: "review", path: "references/../../other/notes.md" }, true, "That file is outside the skill"],
    [{ name: "review", path: "out.md" }, true, "That file is outside the skill"],
    [{ name: "review", path: "away/notes.md" }, true, "That file is outside the skill"],
    [{ name: "review", path: ".git/config" }, true, "That file is outside the skill"],
    [{ name: "review", path: ".env" }, true, "That file is outside the skill"],
    [{ name: "review", path: "missing.md" }, true, "The skill review has no file missing.md"],
    [{ name: "vanished", path: "SKILL.md" }, true, "That skill is not there any more"],
    [{ name: "switched-off", path: "SKILL.md" }, true,
      "There is no skill called switched-off that is switched on. The list in your instructions has every one."],
    [{ path: "SKILL.md" }, true, "There is no skill called  that is switched on. The list in your instructions has every one."],
  ];
  for (const [args, failed, want] of cases) {
    const result = await call("notes", "skill_file", args);
    const label = JSON.stringify(args).slice(0, 80);
    assert.equal(result.isError, failed, `${label}: ${text(result).slice(0, 80)}`);
    assert.equal(text(result), want, label);
  }
  // What the chat was told of the first call: the status, and the step with the skill and the path.
  const shown = news.filter((n) => n.pane === "pane-notes").map((n) => n.news);
  assert.deepEqual(shown[0], { status: "Opening the skill review" });
  assert.equal(shown[1].step.kind, "skill");
  assert.equal(shown[1].step.text, "review references/api.md");
  assert.ok(!shown.some((n) => n.step?.text?.startsWith("review bigger.md")), "a refused read leaves no step");
});

test("tools/list offers suggest_note to the panes of a project only, after the skill tools", () => {
  const names = (door) => fixture.catalogue[door].map((t) => t.name);
  for (const door of ["notes", "full", "bare", "draw"]) assert.equal(names(door).at(-1), "suggest_note", door);
  for (const door of ["gone", "none"]) assert.ok(!names(door).includes("suggest_note"), door);
  assert.deepEqual(names("draw"), ["make_picture", "checklist", "use_skill", "skill_file", "suggest_note"]);
  const def = fixture.catalogue.notes.at(-1);
  assert.deepEqual(def.annotations, { readOnlyHint: false, destructiveHint: false });
  assert.deepEqual(def.inputSchema.required, ["text"]);
});

test("suggest_note: the card shows the cleaned line, yes writes it once, the file keeps the rest", async () => {
  const before = projects();
  const { result, shown } = await suggest("notes", "  * Use\t\t   tabs\nfor indents ", "yes");
  assert.deepEqual(result, { content: [{ type: "text", text: "Saved to the project notes." }], isError: false });
  const waiting = shown.find((c) => c.state === "waiting");
  assert.match(waiting.id, /^note-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(Object.keys(waiting).slice(0, 5), ["id", "file", "act", "state", "manual"]);
  assert.equal(waiting.file, "Add to the notes of Notes demo");
  assert.deepEqual(waiting.diff, [["+", "Use tabs for indents"]]);
  assert.deepEqual(shown.map((c) => c.state), ["waiting", "done"]);
  assert.equal(notesOf("p-notes"), "- Keep it short\n- Use tabs for indents");
  const after = projects();
  assert.equal(after.keep, "me");
  assert.deepEqual(after.list.filter((p) => p.id !== "p-notes"), before.list.filter((p) => p.id !== "p-notes"));

  const again = await suggest("notes", "- Use tabs for indents", "yes");
  assert.equal(text(again.result), "That note was already there.");
  assert.equal(again.result.isError, false);
  assert.equal(notesOf("p-notes"), "- Keep it short\n- Use tabs for indents");

  // A project without a name or notes: "this project", and no line break before the first line.
  const bare = await suggest("bare", "First note", "yes");
  assert.equal(bare.shown[0].file, "Add to the notes of this project");
  assert.equal(notesOf("p-bare"), "- First note");
});

test("suggest_note: only yes writes; always, all, no and a stop leave the notes alone", async () => {
  const was = notesOf("p-notes");
  for (const answer of ["always", "all", "no", "stop"]) {
    const { result, shown } = await suggest("notes", `Not with ${answer}`, answer);
    assert.equal(result.isError, false, answer);
    assert.equal(text(result), "The user did not allow this note. Nothing was saved. Do not suggest it again.", answer);
    assert.equal(shown.at(-1).state, "refused", answer);
    assert.equal(notesOf("p-notes"), was, answer);
  }
});

test("suggest_note: the word cap, bad notes, no project, and a projects file that no longer parses", async () => {
  const four = await suggest("full", "three more words", "yes");
  assert.equal(four.result.isError, true);
  assert.equal(text(four.result), "The notes are full (1000 words). Tell the user to shorten them.");
  assert.deepEqual([four.shown.at(-1).state, four.shown.at(-1).why], ["failed", text(four.result)]);
  const three = await suggest("full", "two words", "yes");
  assert.equal(text(three.result), "Saved to the project notes.");
  assert.ok(notesOf("p-full").endsWith(" w996\n- two words"));

  const refusals = [
    ["notes", { text: "x".repeat(300) + "y" }, "Keep a note under 300 letters"],
    ["notes", { text: " \n\t * - • " }, "The note is empty"],
    ["notes", {}, "The note is empty"],
    ["none", { text: "A note" }, "This chat is not in a project"],
    ["gone", { text: "A note" }, "This chat is not in a project"],
  ];
  const seen = news.length;
  for (const [door, args, want] of refusals) {
    const result = await call(door, "suggest_note", args);
    assert.deepEqual([result.isError, text(result)], [true, want], `${door} ${JSON.stringify(args).slice(0, 40)}`);
  }
  assert.ok(!news.slice(seen).some((n) => n.news.change), "a refused note shows no card");

  // The file breaks while the card waits: the yes fails the card and nothing is written over it.
  const file = path.join(fixture.data, "projects.json");
  const good = readFileSync(file, "utf8");
  const broken = await suggest("notes", "Never written", "yes", () => writeFileSync(file, "{\"v\":1,\"list\":["));
  assert.equal(broken.result.isError, true);
  assert.match(text(broken.result), /^The projects file could not be read, so nothing was changed\. Try again\. \(.+\)$/);
  assert.deepEqual([broken.shown.at(-1).state, broken.shown.at(-1).why], ["failed", text(broken.result)]);
  assert.equal(readFileSync(file, "utf8"), "{\"v\":1,\"list\":[");
  writeFileSync(file, good);
});

test("screen_do is no tool while screen help is off; with it on its lines are checked first", async () => {
  const off = await call("notes", "screen_do", { lines: "click 1 1", goal: "Click" });
  assert.deepEqual([off.isError, text(off)], [true, "There is no such tool"]);
  await told("screen pane-notes");
  const blank = await call("notes", "screen_do", { lines: "   ", goal: "Nothing" });
  assert.deepEqual([blank.isError, text(blank)], [true, "Give the command lines"]);
  const on = await call("notes", "screen_do", { lines: "click 1 1", goal: "Click" });
  assert.deepEqual([on.isError, text(on)], [true, "Look at the screen first: there is no screen picture in this chat yet."]);
});
