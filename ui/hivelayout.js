// The Hive's model without the page: gathering cells and lines from what the main page and the backend
// know, their places on rings and combs, and the small rules the drawing shares (names, search, fitting).
// Nothing here touches the document, so a Node test loads this file as it stands.
const HiveLayout = (() => {
  const ENGINES = ["claude", "codex", "gemini"];
  const APP_NAMES = { claude: "Claude", codex: "ChatGPT", gemini: "Gemini" };
  const MAX_CHATS = 300;
  const OWN_FIRST = 120;
  const MAX_PLACES = 4000;
  const STEP = 17.5;
  // The wording the Windows build shows for this computer reads "This computer" here.
  const THIS_COMPUTER = "This computer";

  const KINDS = {
    brain: { group: null, word: "Brain" },
    model: { group: "Models", word: "Model" },
    folder: { group: "Folders", word: "Folder" },
    chat: { group: "Chats", word: "Chat" },
    note: { group: "Knowledge", word: "Note" },
    rule: { group: "Knowledge", word: "Rules" },
    skill: { group: "Skills", word: "Skill" },
    advisor: { group: "Skills", word: "Divevuv" },
    device: { group: "Devices", word: "Device" },
  };
  const GROUPS = ["Models", "Chats", "Folders", "Knowledge", "Skills", "Devices"];
  // Small cells first, the big ones last so they sit on top.
  const ORDER = { chat: 0, note: 1, rule: 2, skill: 3, advisor: 3, folder: 4, device: 5, model: 6, brain: 7 };
  const SMALL = new Set(["chat", "note", "rule"]);
  const BIG = new Set(["brain", "model", "folder", "device"]);

  const text = (v) => (typeof v === "string" ? v : "");
  const lower = (s) => String(s).toLowerCase();

  // Must give what the backend's folder id gives for the same path, or its lines miss the folder cells.
  function folderKey(folder) {
    return lower(String(folder).replace(/\\/g, "/").replace(/\/+$/, ""));
  }
  const folderId = (folder) => "folder:" + folderKey(folder);

  function lastPart(p) {
    const parts = String(p || "").split(/[\\/]+/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : String(p || "");
  }

  // Milliseconds since 1970 from a number (seconds when it is that small) or a date text; 0 when unknown.
  function toMs(at) {
    if (typeof at === "number" && Number.isFinite(at)) return at > 0 && at < 1e11 ? at * 1000 : at;
    if (typeof at === "string" && at) {
      const n = Date.parse(at);
      return Number.isFinite(n) ? n : 0;
    }
    return 0;
  }

  // Ring k holds 6k cells; cell 0 is the middle.
  function ringsFor(n) {
    let k = 0;
    while (1 + 3 * k * (k + 1) < n) k++;
    return k;
  }
  const combRadius = (n) => ringsFor(n) * STEP;

  // Axial steps (q, r) of the i-th cell of a honeycomb grown ring by ring.
  function spiral(i) {
    if (i <= 0) return [0, 0];
    let k = 1;
    while (1 + 3 * k * (k + 1) <= i) k++;
    let j = i - (1 + 3 * (k - 1) * k);
    let q = -k;
    let r = k;
    const dirs = [[1, 0], [1, -1], [0, -1], [-1, 0], [-1, 1], [0, 1]];
    for (const [dq, dr] of dirs) {
      if (!j) break;
      const n = Math.min(k, j);
      q += dq * n;
      r += dr * n;
      j -= n;
    }
    return [q, r];
  }

  function mulberry32(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // ---- what the page sends to hive_map ----
  // The folder of one of the user's chats: a team task's helper chat works in a copy made for the task,
  // which is Corvella's and no folder of the user's.
  const ownFolder = (c) => (c && !c.team ? text(c.copy && c.copy.main) || text(c.folder) : "");

  function folderList(own, others) {
    const out = [];
    const seen = new Set();
    const add = (f) => {
      if (typeof f !== "string" || !f || seen.has(f)) return;
      seen.add(f);
      out.push(f);
    };
    for (const c of own || []) add(ownFolder(c));
    for (const app of ENGINES) for (const g of (others && others[app]) || []) for (const c of (g && g.chats) || []) add(c && c.folder);
    return out;
  }

  // ---- gather ----
  // input: {user, syncName, plans {engine: text}, localModels [{server}], macs [{name}], peers [{name}],
  // phones [{name}], own (the chat list), others {engine: groups}, jobs, answer {nodes, links}}.
  function gather(input) {
    const cells = [];
    const byId = new Map();
    const lines = [];
    const add = (cell) => {
      if (byId.has(cell.id)) return byId.get(cell.id);
      byId.set(cell.id, cell);
      cells.push(cell);
      return cell;
    };
    const line = (a, b, kind) => lines.push([a, b, kind]);

    const user = text(input.user).trim();
    add({ id: "brain", kind: "brain", name: user ? user + "'s brain" : "Your brain", sub: "Everything you work with" });

    const pcName = text(input.syncName) || THIS_COMPUTER;
    add({ id: "device:pc", kind: "device", name: pcName, sub: "This computer" });
    line("brain", "device:pc", "device");

    for (const app of ENGINES) {
      const plan = input.plans && text(input.plans[app]);
      add({ id: "model:" + app, kind: "model", name: APP_NAMES[app], sub: plan || APP_NAMES[app] + " plan", app });
      line("brain", "model:" + app, "model");
    }

    const servers = new Map();
    for (const m of input.localModels || []) {
      const s = text(m && m.server) || THIS_COMPUTER;
      servers.set(s, (servers.get(s) || 0) + 1);
    }
    for (const [s, n] of servers) {
      const id = "model:local:" + lower(s);
      add({ id, kind: "model", name: s, sub: `Model server, ${n} models`, app: "local" });
      line("brain", id, "model");
    }

    const pcLower = lower(pcName);
    const deviceId = (name) => (lower(name) === pcLower ? "device:pc" : "device:" + lower(name));
    const device = (name, sub) => {
      name = text(name);
      if (!name) return null;
      const id = deviceId(name);
      if (id === "device:pc") return null;
      if (!byId.has(id)) {
        add({ id, kind: "device", name, sub });
        line("brain", id, "device");
      }
      return id;
    };
    for (const m of input.macs || []) device(m && m.name, "Mac with Claude chats");
    for (const p of input.peers || []) device(p && p.name, "Synced over Tailscale");
    for (const p of input.phones || []) {
      const id = device(p && p.name, "Remote control");
      if (id) line(id, "device:pc", "device");
    }

    // ---- chats ----
    const ownCells = [];
    const own = (input.own || []).filter((c) => c && typeof c === "object" && !c.task);
    for (const c of own) {
      const pane = Array.isArray(c.panes) && c.panes[0] ? c.panes[0] : {};
      const msgs = Array.isArray(pane.messages) ? pane.messages : [];
      let at = toMs(c.at);
      if (!at) for (const m of msgs) at = Math.max(at, toMs(m && (m.at ?? m.t)));
      const pick = pane.pick && typeof pane.pick === "object" ? pane.pick : {};
      let app = text(pick.kind);
      if (app === "auto") {
        app = "";
        for (let i = msgs.length - 1; i >= 0 && !app; i--) app = text(msgs[i] && msgs[i].used && msgs[i].used.kind);
        if (!app) app = "auto";
      }
      const from = c.from && typeof c.from === "object" && text(c.from.app) && c.from.id != null ? c.from : null;
      ownCells.push({
        id: from ? `chat:${from.app}:${from.id}` : "chat:s:" + c.id,
        kind: "chat",
        name: text(c.title) || "New chat",
        sub: from ? (APP_NAMES[from.app] || from.app) + " chat, continued in Corvella" : "Corvella chat",
        app,
        folder: ownFolder(c),
        at,
        device: pcName,
        open: { chat: c.id },
        pane: pane.id,
        fork: c.forkOf,
        own: true,
        title: text(c.title),
      });
    }
    const theirs = [];
    for (const app of ENGINES) {
      for (const g of (input.others && input.others[app]) || []) {
        if (!g || !Array.isArray(g.chats)) continue;
        for (const c of g.chats) {
          if (!c || c.id == null) continue;
          const mac = text(c.mac) || text(g.mac);
          const section = app === "claude" && !mac && g.id !== "pinned" && g.id !== "sessions" ? text(g.name) : "";
          const cell = {
            id: `chat:${app}:${c.id}`, kind: "chat", name: text(c.title) || "Chat",
            sub: APP_NAMES[app] + " chat" + (mac ? " on your " + mac : ""), app, folder: text(c.folder),
            at: toMs(c.at), device: mac || pcName, open: { app, c, group: g.id },
          };
          if (section) cell.section = section;
          theirs.push(cell);
        }
      }
    }
    theirs.sort((a, b) => b.at - a.at);
    const used = [];
    const usedIds = new Set();
    for (const c of [...ownCells.slice(0, OWN_FIRST), ...theirs]) {
      if (usedIds.has(c.id)) continue;
      usedIds.add(c.id);
      used.push(c);
    }

    const folded = new Map();
    let chatCount = 0;
    for (const c of used) {
      const fid = c.folder ? folderId(c.folder) : "";
      const sid = c.section ? "section:" + lower(c.section) : "";
      const home = fid || sid || "model:" + c.app;
      if (fid) {
        const app = c.own ? "corvella" : c.app;
        const had = byId.get(fid);
        if (!had) {
          const open = { folder: c.folder, app };
          if (c.open && c.open.group !== undefined) open.group = c.open.group;
          add({ id: fid, kind: "folder", name: lastPart(c.folder), sub: c.folder, path: c.folder, more: 0, open });
        } else if (!had.open) had.open = { folder: c.folder, app };
        line("brain", fid, "folder");
      }
      if (sid) {
        add({ id: sid, kind: "folder", name: c.section, sub: "Claude section", more: 0, open: { app: "claude", group: c.open.group } });
        line("brain", sid, "folder");
      }
      if (chatCount >= MAX_CHATS) {
        folded.set(home, (folded.get(home) || 0) + 1);
        continue;
      }
      chatCount++;
      add(c);
      if (byId.has("model:" + c.app)) line(c.id, "model:" + c.app, "model");
      if (fid) line(c.id, fid, "folder");
      if (sid) line(c.id, sid, "section");
      const dev = c.device ? deviceId(c.device) : "device:pc";
      line(byId.has(dev) ? dev : "device:pc", c.id, "device");
    }
    for (const [home, n] of folded) {
      const cell = byId.get(home);
      if (cell) cell.more = n;
    }

    // ---- forks ----
    const byTitle = new Map();
    for (const c of ownCells) if (!byTitle.has(c.title)) byTitle.set(c.title, c);
    for (const c of ownCells) {
      let parent = "";
      if (c.fork != null && c.fork !== "") parent = "chat:s:" + c.fork;
      else if (c.title.endsWith(" (fork)")) {
        const p = byTitle.get(c.title.slice(0, -" (fork)".length));
        if (p) parent = p.id;
      }
      if (parent && byId.has(c.id) && byId.has(parent)) line(c.id, parent, "fork");
    }

    // ---- team jobs ----
    for (const job of input.jobs || []) {
      if (!job || job.id == null) continue;
      const jid = "team:" + job.id;
      const folder = text(job.folder);
      add({ id: jid, kind: "chat", name: "Team job in " + lastPart(folder), sub: "Team job, " + text(job.state),
        at: typeof job.now === "number" ? job.now : 0 });
      line(jid, "model:claude", "plan");
      if (folder) {
        const fid = folderId(folder);
        add({ id: fid, kind: "folder", name: lastPart(folder), sub: folder, path: folder, open: { folder, app: "corvella" } });
        line(jid, fid, "folder");
        line("brain", fid, "folder");
      }
      for (const t of Array.isArray(job.tasks) ? job.tasks : []) {
        if (!t || t.id == null) continue;
        const tid = `task:${job.id}:${t.id}`;
        add({ id: tid, kind: "chat", name: text(t.title) || "Task", sub: "Team task" + (text(t.tier) ? ", " + t.tier : "") });
        line(tid, jid, "plan");
        line(tid, "model:claude", "plan");
      }
    }

    // ---- the backend's cells ----
    const answer = input.answer && typeof input.answer === "object" ? input.answer : {};
    for (const n of Array.isArray(answer.nodes) ? answer.nodes : []) {
      if (!n || typeof n.id !== "string") continue;
      const had = byId.get(n.id);
      if (had) {
        const { name, open } = had;
        Object.assign(had, n);
        had.name = name;
        if (open !== undefined) had.open = open;
        else delete had.open;
      } else add({ ...n });
    }
    for (const l of Array.isArray(answer.links) ? answer.links : []) {
      if (Array.isArray(l) && l.length >= 3) line(String(l[0]), String(l[1]), String(l[2]));
    }
    return { cells, lines };
  }

  // ---- lines between cells that are there ----
  function makeLines(cells, links) {
    const byId = new Map(cells.map((c) => [c.id, c]));
    for (const c of cells) c.links = 0;
    const seen = new Set();
    const out = [];
    for (const [a, b, kind] of links) {
      const A = byId.get(a);
      const B = byId.get(b);
      if (!A || !B || A === B) continue;
      const pair = a + "\u0000" + b;
      if (seen.has(pair)) continue;
      seen.add(pair);
      const quiet = (A.kind === "device" && B.kind === "chat") || (A.kind === "chat" && B.kind === "device");
      out.push({ A, B, kind, show: true, quiet });
      A.links++;
      B.links++;
    }
    return out;
  }

  const drawingOrder = (cells) => [...cells].sort((a, b) => (ORDER[a.kind] ?? 0) - (ORDER[b.kind] ?? 0));
  const byIdText = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  const isPlace = (p) => Array.isArray(p) && p.length === 2 && Number.isFinite(p[0]) && Number.isFinite(p[1]);

  // ---- place ----
  // Sets every cell's target (tx, ty) and, for a cell not drawn before, its starting place (x, y).
  // moved and pos: the remembered places {id: [x, y]}. Gives the guide rings.
  function place(cells, lines, { moved = {}, pos = {} } = {}) {
    const parent = new Map();
    const model = new Map();
    for (const l of lines) {
      for (const [x, y] of [[l.A, l.B], [l.B, l.A]]) {
        if (!SMALL.has(x.kind)) continue;
        const p = parent.get(x);
        if (y.kind === "folder") {
          if (!p || p.kind !== "folder") parent.set(x, y);
        } else if (y.kind === "model") {
          model.set(x, y);
          if (!p) parent.set(x, y);
        }
      }
    }

    const brain = cells.find((c) => c.kind === "brain");
    if (brain) Object.assign(brain, { tx: 0, ty: 0, a: 0 });
    const models = cells.filter((c) => c.kind === "model");
    models.forEach((m, i) => {
      const a = -Math.PI / 2 + (2 * Math.PI * i) / models.length;
      Object.assign(m, { a, tx: 170 * Math.cos(a), ty: 170 * Math.sin(a) });
    });

    const KIND_RANK = { rule: 0, note: 1, chat: 2 };
    const combs = new Map();
    const loose = [];
    for (const c of cells) {
      if (!SMALL.has(c.kind)) continue;
      const p = parent.get(c);
      if (!p) loose.push(c);
      else {
        if (!combs.has(p)) combs.set(p, []);
        combs.get(p).push(c);
      }
    }
    for (const list of combs.values()) {
      list.sort((a, b) => KIND_RANK[a.kind] - KIND_RANK[b.kind] || toMs(a.at) - toMs(b.at) || byIdText(a, b));
    }

    const folders = cells.filter((c) => c.kind === "folder");
    const lean = new Map();
    for (const f of folders) {
      const votes = new Map();
      for (const c of combs.get(f) || []) {
        const m = model.get(c);
        if (c.kind === "chat" && m) votes.set(m, (votes.get(m) || 0) + 1);
      }
      let best = null;
      for (const [m, n] of votes) if (!best || n > votes.get(best)) best = m;
      lean.set(f, best ? best.a : 9);
    }
    for (const m of models) if (combs.has(m)) lean.set(m, m.a);
    const owners = [...folders, ...models.filter((m) => combs.has(m))];
    const size = (o) => (combs.get(o) || []).length;
    owners.sort((a, b) => lean.get(a) - lean.get(b) || size(b) - size(a) || byIdText(a, b));

    const FR = Math.max(440, (folders.length * 46) / (2 * Math.PI));
    const widths = (R) => owners.map((o) => Math.max(2 * combRadius(size(o)) + 2.2 * STEP, (46 * R) / FR));
    const total = (w) => w.reduce((s, x) => s + x, 0);
    const R = Math.max(600, FR + 140, total(widths(600)) / (2 * Math.PI));
    const w = widths(R);
    const spare = Math.max(0, 2 * Math.PI * R - total(w)) / Math.max(1, owners.length);

    let at = -Math.PI / 2 + 0.12;
    let outer = R;
    owners.forEach((o, i) => {
      const span = (w[i] + spare) / R;
      const a = at + span / 2;
      at += span;
      if (o.kind === "folder") Object.assign(o, { a, tx: FR * Math.cos(a), ty: FR * Math.sin(a) });
      const list = combs.get(o) || [];
      const cr = combRadius(list.length);
      const cx = (R + cr) * Math.cos(a);
      const cy = (R + cr) * Math.sin(a);
      outer = Math.max(outer, R + 2 * cr);
      list.forEach((c, j) => {
        const [q, r] = spiral(j);
        Object.assign(c, { a, tx: cx + STEP * (q + r / 2), ty: cy + STEP * 0.866 * r });
      });
    });

    const ring = [...cells.filter((c) => c.kind === "skill" || c.kind === "advisor"), ...loose];
    ring.forEach((c, i) => {
      const a = -Math.PI / 2 + 0.1 + (2 * Math.PI * i) / ring.length;
      const rad = ring.length > 70 ? (i % 2 ? 315 : 265) : 290;
      Object.assign(c, { a, tx: rad * Math.cos(a), ty: rad * Math.sin(a) });
    });

    const DR = outer + 150;
    const devices = cells.filter((c) => c.kind === "device");
    devices.forEach((d, i) => {
      const a = -0.82 * Math.PI + ((i + 0.5) * 0.64 * Math.PI) / devices.length;
      Object.assign(d, { a, tx: DR * Math.cos(a), ty: DR * Math.sin(a) });
    });

    for (const c of cells) {
      if (c.tx === undefined) Object.assign(c, { tx: 0, ty: 0, a: 0 });
      const m = moved[c.id];
      if (isPlace(m)) [c.tx, c.ty] = m;
    }
    for (const c of cells) {
      if (c.x !== undefined) continue;
      const p = parent.get(c);
      const was = pos[c.id];
      const from = isPlace(was) ? was
        : p && p.x !== undefined ? [p.x, p.y]
          : brain && brain.x !== undefined ? [brain.x, brain.y] : [0, 0];
      [c.x, c.y] = from;
    }
    return [170, 290, FR, R + 30, DR];
  }

  // The remembered places with every cell's target written in as the newest, the oldest dropped past 4000.
  function keepPlaces(stored, cells) {
    const out = {};
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      for (const [id, p] of Object.entries(stored)) if (isPlace(p)) out[id] = p;
    }
    for (const c of cells) {
      delete out[c.id];
      out[c.id] = [Math.round(c.tx), Math.round(c.ty)];
    }
    const ids = Object.keys(out);
    for (let i = 0; i < ids.length - MAX_PLACES; i++) delete out[ids[i]];
    return out;
  }

  // ---- what the drawing shares ----
  const groupOf = (kind) => (KINDS[kind] ? KINDS[kind].group : null);
  const wordOf = (kind) => (KINDS[kind] ? KINDS[kind].word : kind);

  // Shown cells whose name or sub holds the text, best first: names that start with it, then more lines.
  function search(cells, typed) {
    const q = lower(String(typed || "").trim());
    if (!q) return [];
    const hits = cells.filter((c) => c.show && (lower(c.name || "").includes(q) || lower(c.sub || "").includes(q)));
    const starts = (c) => (lower(c.name || "").startsWith(q) ? 0 : 1);
    return hits.map((c, i) => [c, i])
      .sort(([a, i], [b, j]) => starts(a) - starts(b) || (b.links || 0) - (a.links || 0) || i - j)
      .map(([c]) => c);
  }

  function fitZoom(cells, width, height) {
    let far = 300;
    for (const c of cells) if (c.show) far = Math.max(far, Math.hypot(c.tx ?? c.x ?? 0, c.ty ?? c.y ?? 0));
    far += 60;
    const z = Math.min((width - 240) / (2 * far), (height - 120) / (2 * far));
    return Math.min(1.2, Math.max(0.12, Number.isFinite(z) ? z : 0.12));
  }

  function nameText(c) {
    let s = String(c.name || "");
    if ([...s].length > 34) s = [...s].slice(0, 33).join("") + "…";
    if (c.more) s += "  +" + c.more;
    return s;
  }

  // [rank, cell] of the names drawn besides the brain's, best rank first and at most 221, taken from the
  // top of the drawing order. near: the focus cell's neighbours; lit(c) and pixels(c) (radius on screen).
  function namesToDraw(order, { focus, hover, near, hits, lit, pixels, zoom }) {
    const ranked = [];
    for (let i = order.length - 1; i >= 0; i--) {
      const c = order[i];
      if (c.kind === "brain" || !c.show) continue;
      let rank = -1;
      if (c === focus || c === hover) rank = 0;
      else if ((near && near.has(c)) || (hits && hits.has(c))) rank = 1;
      else if (BIG.has(c.kind) && lit(c) && pixels(c) >= 4) rank = 2;
      else if (lit(c) && zoom >= 1.5) rank = 3;
      if (rank >= 0) ranked.push([rank, c]);
    }
    ranked.sort((a, b) => a[0] - b[0]);
    return ranked.slice(0, 221);
  }

  return {
    ENGINES, APP_NAMES, MAX_CHATS, KINDS, GROUPS, BIG, THIS_COMPUTER,
    folderKey, folderId, lastPart, toMs, ringsFor, combRadius, spiral, mulberry32, folderList, gather, makeLines,
    drawingOrder, place, keepPlaces, groupOf, wordOf, search, fitZoom, nameText, namesToDraw,
  };
})();
