// The Hive's model and layout, loaded from the page's own script file as the window loads it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import vm from "node:vm";

const source = readFileSync(new URL("../ui/hivelayout.js", import.meta.url), "utf8");
// Run in this realm, so that its arrays and objects compare as ours do.
const H = vm.runInThisContext(`${source}\nHiveLayout`, { filename: "hivelayout.js" });

const own = (i, extra = {}) => ({ id: `o${i}`, title: `Own ${i}`, folder: `/work/p${i % 30}`, at: 1000 + i,
  panes: [{ id: `pane${i}`, pick: { kind: "claude" }, messages: [] }], ...extra });
const other = (app, i, extra = {}) => ({ id: `${app}${i}`, title: `${app} ${i}`, at: 5000 + i, ...extra });
const build = (input) => {
  const g = H.gather(input);
  return { ...g, byId: new Map(g.cells.map((c) => [c.id, c])) };
};

describe("honeycomb steps", () => {
  test("spiral walks ring by ring from (-k, k)", () => {
    const table = [[0, [0, 0]], [1, [-1, 1]], [2, [0, 1]], [3, [1, 0]], [4, [1, -1]], [5, [0, -1]], [6, [-1, 0]],
      [7, [-2, 2]], [9, [0, 2]], [11, [2, 0]], [13, [2, -2]], [16, [-1, -1]], [18, [-2, 1]], [19, [-3, 3]]];
    for (const [i, want] of table) assert.deepEqual(H.spiral(i), want, `cell ${i}`);
    // Every cell of the first four rings is a different step, and each lies on its own ring.
    const seen = new Set();
    for (let i = 0; i < 37; i++) {
      const [q, r] = H.spiral(i);
      seen.add(`${q},${r}`);
      const ring = Math.max(Math.abs(q), Math.abs(r), Math.abs(q + r));
      assert.equal(ring, H.ringsFor(i + 1), `ring of cell ${i}`);
    }
    assert.equal(seen.size, 37);
  });

  test("comb sizes and radii", () => {
    for (const [n, k] of [[0, 0], [1, 0], [2, 1], [7, 1], [8, 2], [19, 2], [20, 3], [37, 3], [38, 4]]) {
      assert.equal(H.ringsFor(n), k, `${n} cells`);
      assert.equal(H.combRadius(n), k * 17.5);
    }
  });
});

describe("gather", () => {
  test("300 chat cells at most: the first 120 own, then the newest others, the rest folded into their homes", () => {
    const ownList = Array.from({ length: 400 }, (_, i) => own(i));
    const claude = [{ id: "g1", name: "Work", chats: Array.from({ length: 200 }, (_, i) => other("c", i)) }];
    const codex = [{ id: "", chats: Array.from({ length: 150 }, (_, i) => other("x", i, { folder: "/work/p1/" })) }];
    const { cells, byId } = build({ own: ownList, others: { claude, codex } });
    const chats = cells.filter((c) => c.kind === "chat");
    assert.equal(chats.length, 300);
    assert.deepEqual(chats.slice(0, 120).map((c) => c.id), ownList.slice(0, 120).map((c) => "chat:s:" + c.id));
    // Newest first: claude's at 5000+i and codex's at 5000+i interleave; the oldest 170 are folded.
    const others = chats.slice(120);
    assert.ok(others.every((c, i) => i === 0 || c.at <= others[i - 1].at));
    const more = cells.reduce((n, c) => n + (c.more || 0), 0);
    assert.equal(more, 170);
    assert.equal(byId.get("section:work").more + byId.get("folder:/work/p1").more, 170);

    const only = build({ own: ownList, others: {} });
    assert.equal(only.cells.filter((c) => c.kind === "chat").length, 120);
  });

  test("devices: this computer under another case, Macs, peers and phones", () => {
    const { cells, lines } = build({ syncName: "Desk", macs: [{ name: "mini" }], peers: [{ name: "DESK" }, { name: "Laptop" }],
      phones: [{ name: "desk" }, { name: "Pixel" }] });
    assert.deepEqual(cells.filter((c) => c.kind === "device").map((c) => [c.id, c.name, c.sub]), [
      ["device:pc", "Desk", "This computer"], ["device:mini", "mini", "Mac with Claude chats"],
      ["device:laptop", "Laptop", "Synced over Tailscale"], ["device:pixel", "Pixel", "Remote control"]]);
    assert.ok(lines.some((l) => l.join() === "device:pixel,device:pc,device"));
    assert.equal(build({}).byId.get("device:pc").name, "This computer");
  });

  test("forks by id and by title, continued chats, team jobs and the backend's cells merged", () => {
    const list = [own(1, { title: "Plan" }), own(2, { title: "Plan (fork)" }), own(3, { forkOf: "o1" }),
      own(4, { from: { app: "claude", id: "abc" }, title: "Went on" }), own(5, { task: { id: "t" } })];
    const claude = [{ id: "sessions", name: "Sessions", chats: [other("c", 1, { id: "abc" })] }];
    const jobs = [{ id: "j1", folder: "/work/p9", state: "running", now: 77, tasks: [{ id: "a", title: "Do it", tier: "small" }, { id: "b" }] }];
    const answer = { nodes: [{ id: "folder:/work/p1", kind: "folder", name: "from disk", sub: "disk", path: "/work/p1" },
      { id: "rule:everywhere", kind: "rule", name: "Everywhere rules" }], links: [["rule:everywhere", "brain", "rule"]] };
    const { byId, lines } = build({ own: list, others: { claude }, jobs, answer });
    const has = (a, b, k) => lines.some((l) => l[0] === a && l[1] === b && l[2] === k);
    assert.ok(has("chat:s:o2", "chat:s:o1", "fork"));
    assert.ok(has("chat:s:o3", "chat:s:o1", "fork"));
    assert.equal(byId.get("chat:claude:abc").sub, "Claude chat, continued in Corvella");
    assert.equal(byId.has("chat:s:o5"), false, "a team task's chat is no chat cell");
    assert.equal(byId.get("team:j1").name, "Team job in p9");
    assert.deepEqual([byId.get("task:j1:a").sub, byId.get("task:j1:b").name], ["Team task, small", "Task"]);
    const f = byId.get("folder:/work/p1");
    assert.deepEqual([f.name, f.sub, f.open.app], ["p1", "disk", "corvella"]);
    assert.ok(byId.has("rule:everywhere") && has("rule:everywhere", "brain", "rule"));
  });

  test("a title holding markup stays the cell's text", () => {
    const { byId } = build({ own: [own(1, { title: "<img src=x onerror=alert(1)>" })] });
    assert.equal(byId.get("chat:s:o1").name, "<img src=x onerror=alert(1)>");
  });
});

describe("lines, order and places", () => {
  const cell = (id, kind, extra = {}) => ({ id, kind, name: id, ...extra });

  test("one line per ordered pair, device lines to chats quiet, missing ends dropped", () => {
    const cells = [cell("a", "chat"), cell("b", "folder"), cell("d", "device")];
    const lines = H.makeLines(cells, [["a", "b", "model"], ["a", "b", "folder"], ["b", "a", "folder"], ["d", "a", "device"],
      ["a", "a", "fork"], ["a", "zz", "model"]]);
    assert.deepEqual(lines.map((l) => [l.A.id, l.B.id, l.kind, l.quiet]),
      [["a", "b", "model", false], ["b", "a", "folder", false], ["d", "a", "device", true]]);
    assert.deepEqual(cells.map((c) => c.links), [3, 2, 1]);
  });

  test("the drawing order puts the big cells last, stably", () => {
    const cells = ["brain", "model", "chat", "device", "folder", "skill", "rule", "advisor", "note", "chat"]
      .map((k, i) => cell(k + i, k));
    assert.deepEqual(H.drawingOrder(cells).map((c) => c.id),
      ["chat2", "chat9", "note8", "rule6", "skill5", "advisor7", "folder4", "device3", "model1", "brain0"]);
  });

  test("models on their ring, a folder's comb beyond it, loose cells and skills on the ring between", () => {
    const cells = [cell("brain", "brain"), cell("model:claude", "model"), cell("model:codex", "model"),
      cell("folder:/w", "folder"), ...Array.from({ length: 7 }, (_, i) => cell(`chat:s:${i}`, "chat", { at: 10 - i })),
      cell("file:/w/claude.md", "rule"), cell("chat:s:loose", "chat"), cell("chat:s:m", "chat"), cell("skill:x", "skill"),
      cell("device:pc", "device")];
    const links = [...Array.from({ length: 7 }, (_, i) => [`chat:s:${i}`, "folder:/w", "folder"]),
      ["chat:s:0", "model:claude", "model"], ["folder:/w", "file:/w/claude.md", "rule"], ["chat:s:m", "model:codex", "model"]];
    const lines = H.makeLines(cells, links);
    const rings = H.place(cells, lines);
    const at = (id) => cells.find((c) => c.id === id);
    const r = (c) => Math.hypot(c.tx, c.ty);
    assert.equal(Math.round(r(at("model:claude"))), 170);
    assert.ok(Math.abs(at("model:claude").tx) < 1e-9 && at("model:claude").ty < 0, "the first model sits at the top");
    assert.ok(Math.abs(r(at("folder:/w")) - 440) < 1e-9);
    // The comb of eight: the rule first, then the chats oldest first; its middle lies on the folder's angle.
    const comb = ["file:/w/claude.md", ...Array.from({ length: 7 }, (_, i) => `chat:s:${6 - i}`)].map(at);
    const middle = comb[0];
    assert.ok(Math.abs(Math.atan2(middle.ty, middle.tx) - at("folder:/w").a) < 1e-9);
    assert.ok(Math.abs(r(middle) - (600 + 35)) < 1e-9, "comb ring plus the comb's radius");
    assert.ok(Math.abs(comb[1].tx - (middle.tx - 17.5 / 2)) < 1e-9 && Math.abs(comb[1].ty - (middle.ty + 17.5 * 0.866)) < 1e-9);
    assert.equal(Math.round(r(at("chat:s:loose"))), 290);
    assert.equal(Math.round(r(at("skill:x"))), 290);
    // The chat with only a model sits in that model's comb, beyond the comb ring.
    assert.ok(Math.abs(r(at("chat:s:m")) - 600) < 1e-6);
    assert.deepEqual(rings.slice(0, 3), [170, 290, 440]);
    assert.ok(Math.abs(r(at("device:pc")) - rings[4]) < 1e-9);
  });

  test("a dragged place wins, a remembered one is where a new cell starts", () => {
    const cells = [cell("brain", "brain"), cell("chat:s:1", "chat"), cell("chat:s:2", "chat")];
    H.place(cells, [], { moved: { "chat:s:1": [5, 6] }, pos: { "chat:s:2": [7, 8], "chat:s:1": "junk" } });
    assert.deepEqual([cells[1].tx, cells[1].ty, cells[1].x, cells[1].y], [5, 6, 0, 0]);
    assert.deepEqual([cells[2].x, cells[2].y], [7, 8]);
  });

  test("remembered places keep the newest 4000 ids", () => {
    const stored = {};
    for (let i = 0; i < 4000; i++) stored[`chat:s:${i}`] = [i, i];
    const out = H.keepPlaces(stored, [{ id: "chat:s:new", tx: 1.4, ty: 2.6 }, { id: "chat:s:5", tx: 0, ty: 0 }]);
    const ids = Object.keys(out);
    assert.equal(ids.length, 4000);
    assert.equal(ids[0], "chat:s:1", "the oldest went");
    assert.deepEqual(out["chat:s:new"], [1, 3]);
    assert.equal(ids.at(-1), "chat:s:5", "a place written again is the newest");
    assert.deepEqual(H.keepPlaces("not an object", []), {});
  });
});

describe("search, names and zoom", () => {
  test("search finds by name or sub, names that start with the text first", () => {
    const cells = [{ id: "a", name: "Notes on api", sub: "", show: true, links: 1 },
      { id: "b", name: "Shop", sub: "Rules in api-gateway", show: true, links: 5 },
      { id: "c", name: "API keys", sub: "", show: true, links: 0 }, { id: "d", name: "api hidden", show: false }];
    assert.deepEqual(H.search(cells, "  API ").map((c) => c.id), ["c", "b", "a"]);
    assert.deepEqual(H.search(cells, "gateway").map((c) => c.id), ["b"]);
    assert.deepEqual(H.search(cells, " "), []);
  });

  test("names are cut at 34 characters and show their folded count", () => {
    assert.equal(H.nameText({ name: "x".repeat(34) }), "x".repeat(34));
    assert.equal(H.nameText({ name: "y".repeat(35), more: 4 }), "y".repeat(33) + "…  +4");
  });

  test("names by rank: the focus first, then its neighbours, then big lit cells, at most 221", () => {
    const folders = Array.from({ length: 300 }, (_, i) => ({ id: `folder:${i}`, kind: "folder", show: true }));
    const chats = Array.from({ length: 5 }, (_, i) => ({ id: `chat:${i}`, kind: "chat", show: true }));
    const order = [...chats, ...folders, { id: "brain", kind: "brain", show: true }];
    const base = { near: new Set([chats[1]]), hits: new Set(), lit: () => true, pixels: () => 5, zoom: 1 };
    const got = H.namesToDraw(order, { ...base, focus: chats[0], hover: null });
    assert.equal(got.length, 221);
    assert.deepEqual(got.slice(0, 3).map(([r, c]) => [r, c.id]), [[0, "chat:0"], [1, "chat:1"], [2, "folder:299"]]);
    assert.ok(got.every(([, c]) => c.kind !== "brain"));
    // Small cells are named only when zoomed in, and tiny big cells not at all.
    const far = H.namesToDraw(order, { ...base, near: new Set(), focus: null, hover: null, pixels: () => 3 });
    assert.equal(far.length, 0);
    const close = H.namesToDraw(chats, { ...base, near: new Set(), focus: null, hover: null, zoom: 1.5 });
    assert.deepEqual(close.map(([r]) => r), [3, 3, 3, 3, 3]);
  });

  test("the fitting zoom holds the farthest shown cell", () => {
    assert.equal(H.fitZoom([], 1000, 800), Math.min((1000 - 240) / 720, (800 - 120) / 720));
    assert.equal(H.fitZoom([{ show: true, tx: 5000, ty: 0 }], 1000, 800), 0.12);
    assert.equal(H.fitZoom([{ show: true, tx: 10, ty: 0 }], 4000, 4000), 1.2);
  });

  test("Mulberry32 seeded with 42 is the same dust every time", () => {
    const a = H.mulberry32(42);
    const b = H.mulberry32(42);
    const xs = Array.from({ length: 5 }, () => a());
    assert.deepEqual(xs, Array.from({ length: 5 }, () => b()));
    assert.ok(xs.every((x) => x >= 0 && x < 1));
    assert.equal(xs[0], 0.6011037519201636);
  });
});
