// The sidebar's chat list: Corvella's own chats, and per app the chats that the other apps keep (the
// shelf), with the row menu, the folded groups and opening another app's chat in a view.
// Loaded before app.js: everything here runs only once the page has started.

const FEW = 5;
const MORE = 20;
const FOUND = 60;
const STALE = 20000;
const NEWER = 60000;
const WANT = 40;
const MENU_WIDE = 220;
const SITES = { claude: "https://claude.ai/recents", codex: "https://chatgpt.com/", gemini: "https://gemini.google.com/app" };

// Per app: the last failure's sentence, when its list was last fetched, and whether a fetch runs.
const shelfProblem = {};
const fetchedAt = {};
const fetching = new Set();
// Macs whose chats are being read right now.
const reading = new Set();
// "<app>|<group id>" -> how many rows show.
const counts = {};
let macs = [];
let renaming = null;

// ---- finding ----
// Folders that are Corvella's own: the one it runs the apps' programs in for a chat without a folder, and
// the copies that team mode's tasks work in ("team-…" in a "<repository>-corvella" folder). What the apps
// keep of those runs are Corvella's chats and helper chats, which its own tab lists already.
const CORVELLA_FOLDER = /(^|[\\/])(corvella-chat|[^\\/]+-corvella[\\/]team-[^\\/]+)[\\/]*$/;
const isCorvellaFolder = (folder) => typeof folder === "string" && CORVELLA_FOLDER.test(folder);
const userChat = (c) => c && typeof c === "object" && !isCorvellaFolder(c.folder);

// An app's groups as the chat list shows them, without the chats of Corvella's own runs; a group that
// held only such chats is left out.
function listedOf(app) {
  const theirs = shelf && shelf[app];
  const out = [];
  for (const g of theirs && Array.isArray(theirs.groups) ? theirs.groups : []) {
    if (!g || typeof g !== "object") continue;
    const list = Array.isArray(g.chats) ? g.chats : [];
    if (list.every(userChat)) out.push(g);
    else if (list.some(userChat)) out.push({ ...g, chats: list.filter(userChat) });
  }
  return out;
}

// With one argument an own chat by id; with two another app's listed chat.
function findChat(app, id) {
  if (id === undefined) return chats.find((c) => c.id === app);
  for (const g of listedOf(app)) {
    const hit = (Array.isArray(g.chats) ? g.chats : []).find((c) => c && c.id === id);
    if (hit) return hit;
  }
  return undefined;
}

const stamp = (x) => (Number.isFinite(Number(x)) ? Number(x) : 0);

// The listed chat went on past this copy: the row should open the app's newer messages.
function wentOn(from, listed) {
  if (!listed || listed.offline) return false;
  if (from.live === true && !from.why) return false;
  return stamp(listed.at) - stamp(from.at) > NEWER;
}

function ownOf(app, id) {
  const listed = findChat(app, id);
  const open = all().map((v) => v.chat).filter((c) => !chats.includes(c));
  let best = null;
  for (const c of [...chats, ...open]) {
    const f = c && c.from;
    if (!f || f.app !== app || f.id !== id || wentOn(f, listed)) continue;
    if (!best || stamp(f.at) > stamp(best.from.at)) best = c;
  }
  return best;
}

// The app a chat belongs to: its pick's company, or for Auto the one that answered last.
function homeOf(chat) {
  const pick = paneOf(chat).pick;
  if (pick && pick.kind && pick.kind !== "auto") return pick.kind;
  const msgs = paneOf(chat).messages;
  for (let i = msgs.length - 1; i >= 0; i--) if (msgs[i].used && msgs[i].used.kind) return msgs[i].used.kind;
  return "";
}

const inProject = (c) => typeof Projects !== "undefined" && Projects && Projects.has && Projects.has(c);
const pinnedFirst = (list) => [...list.filter((c) => c.pinned), ...list.filter((c) => !c.pinned)];

// ---- the menu ----
function rowMenu(e, items) {
  closeMenu();
  const box = menuBox();
  if (!box) return;
  box.classList.add("rowmenu");
  for (const item of items) {
    if (!item) {
      if (box.lastChild && box.lastChild.tagName !== "HR") box.append(make("hr", "sep"));
      continue;
    }
    const [text, key, run, cls] = item;
    const b = menuItem(text, key === "Backspace" ? "⌫" : key, (ev) => {
      closeMenu();
      run(ev);
    }, cls);
    if (key) b.dataset.key = key;
    box.append(b);
  }
  if (box.lastChild && box.lastChild.tagName === "HR") box.lastChild.remove();
  box.hidden = false;
  box.style.maxHeight = "";
  box.style.bottom = "";
  box.style.width = MENU_WIDE + "px";
  box.style.left = Math.max(8, Math.min(e.clientX, window.innerWidth - MENU_WIDE - 8)) + "px";
  box.style.top = Math.max(8, Math.min(e.clientY, window.innerHeight - box.offsetHeight - 8)) + "px";
  box.querySelector("button")?.focus();
}

// The row menu's keys come before the page's own: its letters would otherwise be shortcuts elsewhere.
window.addEventListener("keydown", (e) => {
  const box = menuBox();
  if (!box || box.hidden || !box.classList.contains("rowmenu") || e.ctrlKey || e.altKey || e.metaKey) return;
  const items = [...box.querySelectorAll("button:not([disabled])")];
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    const at = items.indexOf(document.activeElement);
    const next = e.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next]?.focus();
  } else {
    const hit = items.find((b) => b.dataset.key && b.dataset.key.toLowerCase() === e.key.toLowerCase());
    if (!hit) return;
    hit.click();
  }
  e.preventDefault();
  e.stopPropagation();
}, true);

// The project and work-copy items of an own chat, as their scripts offer them.
function moreItems(chat, e) {
  const out = [];
  if (!chat) return out;
  if (typeof Projects !== "undefined" && Projects && Projects.menu)
    for (const [text, run] of Projects.menu(chat)) out.push([text, "", () => run(e)]);
  if (chat.copy && typeof removeCopy === "function") out.push(["Remove copy", "", () => removeCopy(chat)]);
  return out;
}

function ownItems(chat, e) {
  // A copy and a fork are made of the chat's messages, which may still be on their way.
  const items = [[chat.pinned ? "Unpin" : "Pin", "P", () => pin(chat)], ["Rename", "R", () => rename(chat)],
    ["Make a copy", "C", () => chatRead(chat).then(() => copyChat(chat))]];
  if (typeof forkChat === "function") items.push(["Fork", "F", () => chatRead(chat).then(() => forkChat(chat))]);
  items.push(...moreItems(chat, e), null, ["Delete", "Backspace", () => deleteChat(chat), "bad"]);
  return items;
}

// ---- a row ----
// row: the element; title: what a drag shows; chat: the saved chat, if any; open (view): opens it in that
// view; extras (event): the menu's own items; far: the own-window handle {away(), open()}.
function rowOf(row, title, chat, open, extras, far) {
  const place = (zone, target) => {
    const there = chat ? viewOf(chat) : null;
    if (there) {
      work(there);
      draw();
      return;
    }
    const seat = blank();
    if (!chat) seat.loading = true;
    const nv = addView(zone, seat, target);
    if (!nv) return;
    work(nv);
    draw();
    open(nv);
  };
  row.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    lift(e, title, null, (target, zone) => {
      const there = chat ? viewOf(chat) : null;
      if (there && there === target) {
        work(there);
        draw();
      } else if (there) move(there, target, zone);
      else if (zone === "middle") open(target);
      else place(zone, target);
    });
  });
  row.addEventListener("click", (e) => {
    if (lifted) return;
    if (far && (e.ctrlKey || e.metaKey || far.away())) {
      far.open();
      return;
    }
    if (e.altKey) {
      place("right", view);
      return;
    }
    open(view);
  });
  row.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    e.stopPropagation();
    const items = [["Open here", "", () => open(view)], ["Open beside", "", () => place("right", view)],
      ["Open below", "", () => place("below", view)]];
    if (!isAlone() && far) items.push(["Open in new window", "", () => far.open()]);
    const more = extras ? extras(e) : [];
    if (more.length) items.push(null, ...more);
    rowMenu(e, items);
  });
  return row;
}

// Everything an own chat's row shows, so that a row is made again only when this changes.
function ownLook(chat) {
  const v = viewOf(chat);
  const away = typeof isAway === "function" && isAway(chat);
  return `${v ? 1 : 0}${v && v === view && !admin ? 1 : 0}${busy[paneOf(chat).id] ? 1 : 0}${chat.pinned ? 1 : 0}${away ? 1 : 0}${chat.title || ""}`;
}

function ownRow(chat) {
  const row = make("button", "row");
  row.type = "button";
  row.dataset.id = chat.id;
  const title = chat.title || "New chat";
  const v = viewOf(chat);
  if (v) row.classList.add("open");
  if (v && v === view && !admin) row.classList.add("here");
  if (busy[paneOf(chat).id]) row.classList.add("busy");
  row.append(make("span", "rtitle", title));
  if (chat.pinned) {
    row.classList.add("pinned");
    row.append(make("small", "rtag", "Pinned"));
  }
  const far = typeof farOf === "function" ? farOf(() => chat, null, null) : null;
  if (far && far.away()) row.append(make("small", "rtag", "Own window"));
  row.title = title;
  return rowOf(row, title, chat, (target) => show(chat, target), (e) => ownItems(chat, e), far);
}

function macIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const icon = document.createElementNS(ns, "svg");
  for (const [k, val] of Object.entries({ class: "ricon", width: 12, height: 12, viewBox: "0 0 12 12", fill: "none",
    stroke: "currentColor", "stroke-width": 1.2, "aria-hidden": "true" })) icon.setAttribute(k, val);
  const screen = document.createElementNS(ns, "rect");
  for (const [k, val] of Object.entries({ x: 1, y: 1.5, width: 10, height: 7, rx: 1 })) screen.setAttribute(k, val);
  const foot = document.createElementNS(ns, "path");
  foot.setAttribute("d", "M4 11h4M6 8.5V11");
  icon.append(screen, foot);
  return icon;
}

function otherLook(app, them) {
  const from = view && !admin ? view.chat.from : null;
  const here = !!from && from.app === app && from.id === them.id;
  return `${here ? 1 : 0}${them.offline ? 1 : 0}${String(them.mac || "")}\n${String(them.title || "")}`;
}

function otherRow(app, them) {
  const row = make("button", "row");
  row.type = "button";
  row.dataset.key = `${app}:${them.id}`;
  const title = String(them.title || "") || "Chat";
  row.append(make("span", "rtitle", title));
  const from = view && !admin ? view.chat.from : null;
  if (from && from.app === app && from.id === them.id) row.classList.add("here");
  let tip = title;
  if (them.mac) {
    row.append(macIcon());
    tip += them.offline ? `\n${them.mac} is off: opens when it is on` : `\nOn ${them.mac}`;
    if (them.offline) row.classList.add("off");
  }
  row.title = tip;
  const far = typeof farOf === "function" ? farOf(() => ownOf(app, them.id), app, them) : null;
  return rowOf(row, title, null, (target) => openOther(app, them, 0, target), (e) => moreItems(ownOf(app, them.id), e), far);
}

// ---- drawing ----
// The rows drawn last: an own chat, or "<app>:<id>" for another app's chat -> {el, look, app, them}. A
// row keeps its element while it is drawn: a drawing refills only the rows whose look changed and moves
// only those out of place; a switch of chats refills only the rows of the chats it leaves and shows
// (markRows).
let drawnRows = new Map();
let nextRows = null;
// What the last drawing was made of, so that draw() knows when only marks can have changed.
const listDrawn = { list: null, size: -1, side: "" };
// The chats, and other apps' chats by key, that sat in a view at the last drawing or marking.
let markedRows = new Set();

function keptRow(key, look, makeRow, them) {
  // A chat listed twice gets a row of its own the second time.
  if (nextRows.has(key)) return makeRow();
  const had = drawnRows.get(key);
  let el;
  if (had && had.them === them) {
    el = had.el;
    if (had.look !== look) refill(el, makeRow());
  } else el = makeRow();
  nextRows.set(key, { el, look, app: had?.app, them });
  return el;
}

// The row takes the new one's marks and content; its handlers, which read the same chat, stay. The
// page's tips (tip.js) keep a title as data-tip.
function refill(el, fresh) {
  if (el.className !== fresh.className) el.className = fresh.className;
  const tip = el.getAttribute("data-tip") ?? el.title;
  if (tip !== fresh.title) el.title = fresh.title;
  if (el.innerHTML !== fresh.innerHTML) el.replaceChildren(...fresh.childNodes);
}

const ownRowOf = (chat) => keptRow(chat, ownLook(chat), () => ownRow(chat), undefined);
const otherRowOf = (app, them) => {
  const key = `${app}:${them.id}`;
  const el = keptRow(key, otherLook(app, them), () => otherRow(app, them), them);
  nextRows.get(key).app = app;
  return el;
};

function inViews() {
  const out = new Set();
  for (const v of all()) {
    out.add(v.chat);
    const f = v.chat.from;
    if (f && f.app) out.add(`${f.app}:${f.id}`);
  }
  return out;
}

// The children in this order, with nodes moved or taken out only where they are out of place.
function placeChildren(box, nodes) {
  const wanted = new Set(nodes);
  let at = box.firstChild;
  for (const n of nodes) {
    while (at && !wanted.has(at)) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
    if (n === at) at = at.nextSibling;
    else box.insertBefore(n, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

function drawChats() {
  const nav = $("chats");
  if (!nav || renaming) return;
  for (const b of document.querySelectorAll("#apps [data-app]")) {
    b.classList.toggle("on", b.dataset.app === side);
    b.setAttribute("aria-pressed", b.dataset.app === side ? "true" : "false");
  }
  const find = $("find");
  if (find) find.hidden = side === "corvella";
  nextRows = new Map();
  placeChildren(nav, side === "corvella" ? drawOwn() : drawShelf(side));
  drawnRows = nextRows;
  nextRows = null;
  Object.assign(listDrawn, { list: chats, size: chats.length, side });
  markedRows = inViews();
  if (typeof Projects !== "undefined" && Projects && Projects.sidebar) Projects.sidebar();
}

// Whether the list may show other chats, or in another order, than at its last drawing.
function listMoved() {
  return listDrawn.list !== chats || listDrawn.size !== chats.length || listDrawn.side !== side;
}

// After a switch of chats: the rows of the chats that left a view or came into one, made again where
// their look changed. Its work grows with the views, never with the list.
function markRows() {
  const nav = $("chats");
  if (!nav || renaming) return;
  const now = inViews();
  for (const key of new Set([...markedRows, ...now])) {
    const had = drawnRows.get(key);
    if (!had || !had.el.isConnected) continue;
    const own = typeof key !== "string";
    const look = own ? ownLook(key) : otherLook(had.app, had.them);
    if (look === had.look) continue;
    refill(had.el, own ? ownRow(key) : otherRow(had.app, had.them));
    had.look = look;
  }
  markedRows = now;
}

// The own rows go in parts of ROW_PART rows that the engine lays out only while they are on the screen
// (chats.css): laying out ten thousand rows took 45 ms at every change anywhere in the window. `parts`
// holds the parts drawn last, kept between drawings; a row is `pitch` pixels high with `gap` between rows.
const ROW_PART = 50;
let rowParts = [];

function inRowParts(rows, parts = rowParts, pitch = 32, gap = 1) {
  const out = [];
  for (let i = 0; i * ROW_PART < rows.length; i++) {
    let part = parts[i];
    if (!part) {
      part = make("div", "part");
      parts[i] = part;
    }
    const some = rows.slice(i * ROW_PART, (i + 1) * ROW_PART);
    placeChildren(part, some);
    // The size it is given while it is not laid out: its rows and the gaps between them.
    const size = `auto ${some.length * (pitch + gap) - gap}px`;
    if (part.style.containIntrinsicSize !== size) part.style.containIntrinsicSize = size;
    out.push(part);
  }
  parts.length = out.length;
  return out;
}

function drawOwn() {
  const rows = pinnedFirst(chats.filter((c) => !c.task && !inProject(c))).map(ownRowOf);
  // While the list is on its way there is nothing to say yet.
  if (listComing && !rows.length) return [];
  return rows.length ? inRowParts(rows) : [make("p", "none", "No chats yet.")];
}

function shutOf() {
  const s = kept("shut", {});
  return s && typeof s === "object" && !Array.isArray(s) ? s : {};
}

function drawShelf(app) {
  const out = [];
  const q = side === app ? ($("find")?.value || "").trim().toLowerCase() : "";
  if (shelfProblem[app]) out.push(make("p", "problem", shelfProblem[app]));
  const listed = listedOf(app);
  const ids = new Set(listed.flatMap((g) => (Array.isArray(g.chats) ? g.chats : []).map((c) => c && c.id)));
  const own = pinnedFirst(chats.filter((c) => !c.task && homeOf(c) === app && !(c.from && c.from.app === app && ids.has(c.from.id))));
  const shut = shutOf();
  let found = 0;
  const shownGroups = [...(own.length ? [{ id: "corvella", name: "Started in Corvella", chats: own, mine: true }] : []), ...listed];
  for (const g of shownGroups) {
    const list = (Array.isArray(g.chats) ? g.chats : []).filter((c) => c && typeof c === "object");
    const name = String(g.name ?? "");
    let rows = list;
    if (q) {
      if (!name.toLowerCase().includes(q)) rows = list.filter((c) => String(c.title || "").toLowerCase().includes(q));
      if (!rows.length) continue;
      found += rows.length;
    }
    const key = `${app}|${g.id}`;
    const folded = !q && (key in shut ? shut[key] === true : g.closed === true);
    const box = make("div", "group");
    const head = make("button", "ghead");
    head.type = "button";
    head.setAttribute("aria-expanded", folded ? "false" : "true");
    head.append(make("span", "gname", name), make("small", "gcount", rows.length ? String(rows.length) : ""));
    head.addEventListener("click", () => {
      const now = shutOf();
      now[key] = !folded;
      keepIn("shut", now);
      drawChats();
    });
    box.append(head);
    if (!folded) {
      const most = q ? FOUND : counts[key] || FEW;
      for (const c of rows.slice(0, most)) box.append(g.mine ? ownRowOf(c) : otherRowOf(app, c));
      if (!rows.length) box.append(make("p", "none", "No chats"));
      if (!q && rows.length > most) {
        const more = make("button", "gmore", "Show more");
        more.type = "button";
        more.addEventListener("click", () => {
          counts[key] = most + MORE;
          drawChats();
        });
        box.append(more);
      }
    }
    out.push(box);
  }
  if (q && !found) out.push(make("p", "none", "No chat has that name."));
  if (!listed.length && !shelfProblem[app] && (!own.length || fetching.has(app)))
    out.push(make("p", "none", fetching.has(app) || !fetchedAt[app] ? "Getting your chats" : `${APPS[app]} has no chats on this computer yet.`));
  if (SITES[app]) {
    const a = make("a", "site", `Chats on the ${APPS[app]} website`);
    a.href = SITES[app];
    a.rel = "noopener noreferrer";
    a.title = "Opens in your browser. Website chats cannot be shown here.";
    out.push(a);
  }
  return out;
}

function rowFor(chat) {
  return $("chats")?.querySelector(`.row[data-id="${CSS.escape(chat.id)}"]`) || null;
}

// ---- switching and fetching ----
function showApp(app) {
  side = app;
  keepIn("side", side);
  const find = $("find");
  if (find) find.value = "";
  const nav = $("chats");
  if (nav) nav.scrollTop = 0;
  drawChats();
  refresh(app);
}

function refresh(app) {
  if (!app || app === "corvella") return Promise.resolve();
  if (app === "claude") readMacs();
  return fetchList(app);
}

// Each Mac is read in the background; its chats then come with the next Claude list.
async function readMacs() {
  try {
    const got = await S.macs();
    macs = Array.isArray(got) ? got.filter((m) => m && typeof m === "object") : [];
  } catch {
    return;
  }
  for (const mac of macs) {
    const host = String(mac.id ?? "");
    if (!host || reading.has(host)) continue;
    reading.add(host);
    S.macShelf(host).then(async () => {
      reading.delete(host);
      await fetchList("claude");
      if (typeof Hive !== "undefined" && Hive && typeof Hive.fill === "function") Hive.fill();
    }, () => reading.delete(host));
  }
}

// A fetch asked for while one runs is dropped, not queued.
async function fetchList(app) {
  if (fetching.has(app)) return;
  fetching.add(app);
  if (side === app) drawChats();
  try {
    shelf[app] = await S.shelf(app);
    delete shelfProblem[app];
  } catch (e) {
    const said = plain(e);
    // An app that keeps no chats here is no failure: the list it had stays, and with none the tab says so in
    // its own plain line.
    if (/ has no chats\b/.test(said)) delete shelfProblem[app];
    else shelfProblem[app] = said;
  }
  fetching.delete(app);
  fetchedAt[app] = Date.now();
  if (side === app) drawChats();
}

window.addEventListener("focus", () => {
  if (side !== "corvella" && Date.now() - (fetchedAt[side] || 0) > STALE) refresh(side);
});

// ---- another app's chat in a view ----
// count: 0 to open it; else the messages asked for last time, for "Show earlier messages".
// afresh: read it from the app even when a Corvella chat belongs to it.
async function openOther(app, them, count, v, afresh) {
  v = v || view;
  if (!v) return;
  const earlier = count > 0;
  if (!earlier && !afresh) {
    const own = ownOf(app, them.id);
    if (own) {
      show(own, v);
      return;
    }
  }
  if (them.mac && them.offline) {
    if (v.chat.loading) show(blank(), v);
    note(`${them.mac} is off: opens when it is on`, v);
    return;
  }
  const before = v.chat;
  const same = earlier && before.from && before.from.app === app && before.from.id === them.id;
  const listed = findChat(app, them.id);
  const chat = {
    id: newId(),
    title: String(them.title || ""),
    panes: [{ id: newId(), pick: { ...last }, messages: same ? paneOf(before).messages : [], undone: [] }],
    from: { app, id: them.id, folder: them.folder, at: them.at ?? listed?.at ?? Date.now(),
      live: (app === "claude" || app === "codex") && !them.mac },
    loading: true,
  };
  const fromEnd = earlier ? v.log.scrollHeight - v.log.scrollTop : 0;
  show(chat, v);
  const want = earlier ? count * 4 : WANT;
  let got;
  try {
    got = await S.openChat(app, them.id, want);
  } catch (e) {
    const w = viewOf(chat);
    if (w && w.chat === chat) {
      show(before.loading ? blank() : before, w);
      note(plain(e), w);
    }
    return;
  }
  const pane = paneOf(chat);
  const list = got && Array.isArray(got.messages) ? got.messages : [];
  pane.messages = list.filter((m) => m && typeof m === "object").map((m) => {
    const out = { role: m.role === "user" ? "user" : "assistant", text: String(m.text ?? "") };
    if (out.role !== "user") out.who = modelName(app, m.model) || APPS[app];
    keepRest(out, m);
    return out;
  });
  pane.pick = pickFor(app, (got && got.model) || them.model, (got && got.level) || them.level);
  chat.more = !!(got && got.more);
  chat.want = want;
  delete chat.loading;
  const w = viewOf(chat);
  if (!w || w.chat !== chat) return;
  drawView(w);
  if (earlier) w.log.scrollTop = w.log.scrollHeight - fromEnd;
  else {
    w.log.scrollTop = w.log.scrollHeight;
    w.text.focus();
  }
  if (!chat.from.live) S.warm(pane.id, pane.pick);
}

function modelName(app, id) {
  const g = groups.find((x) => x.id === app);
  return g?.models?.find((m) => m.id === id)?.name || "";
}

function pickFor(app, model, level) {
  const g = groups.find((x) => x.id === app);
  const models = g?.models || [];
  const m = models.find((x) => x.id === model) || models[0];
  if (!m) return { ...last };
  return { kind: app, model: m.id, level: usual(m, level), fast: false };
}

// The bar of a chat that came from another app.
function fromBar(v) {
  const from = v.chat.from;
  if (!from) return null;
  const app = APPS[from.app] || from.app;
  const listed = findChat(from.app, from.id);
  const el = make("div", "from");
  // A live chat that was turned into a copy keeps live in its record: its why decides.
  const live = from.live && !from.why;
  if (live) el.append(make("span", "badge", `${app} chat`));
  else {
    const mac = listed?.mac;
    el.append(make("span", "", from.why || (mac ? `Copy: on ${mac}` : from.app === "gemini"
      ? "Copy: Gemini chats can't be continued from here" : `Copy of your ${app} chat`)));
  }
  if (live && from.app === "claude" && from.told) {
    const hint = make("small", "", "To write in Claude's app, close and reopen this chat there first.");
    hint.title = hint.textContent;
    el.append(hint);
  }
  const saved = chats.includes(v.chat);
  if (!saved && v.chat.more) {
    const them = listed || { id: from.id, title: v.chat.title, folder: from.folder, at: from.at };
    const b = make("button", "earlier", "Show earlier messages");
    b.type = "button";
    b.addEventListener("click", () => openOther(from.app, them, v.chat.want || WANT, v));
    el.append(b);
  }
  if (saved && !live && listed && stamp(listed.at) - stamp(from.at) > NEWER) {
    const b = make("button", "newest", `Open the newest ${app} version`);
    b.type = "button";
    b.addEventListener("click", () => openOther(from.app, listed, 0, v, true));
    el.append(b);
  }
  return el;
}

// ---- own chats ----
function pin(chat) {
  if (chat.pinned) delete chat.pinned;
  else chat.pinned = true;
  save();
  drawChats();
}

function setTitle(chat, title) {
  chat.title = String(title).slice(0, 100);
  save();
  const v = viewOf(chat);
  if (v) drawTop(v);
  drawChats();
  if (window.Topbar) Topbar.sync();
}

function rename(chat, row) {
  row = row || rowFor(chat);
  if (!row) return;
  const input = make("input", "rename");
  input.value = chat.title || "";
  input.maxLength = 100;
  input.setAttribute("aria-label", "New name");
  let ended = false;
  const done = (keepIt) => {
    if (ended) return;
    ended = true;
    renaming = null;
    const t = input.value.trim().replace(/\s+/g, " ");
    input.remove();
    if (keepIt && t && t !== chat.title) setTitle(chat, t);
    else drawChats();
  };
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") {
      e.preventDefault();
      done(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      done(false);
    }
  });
  // Clicks in the field must not open the chat under it.
  for (const type of ["click", "pointerdown", "contextmenu"]) input.addEventListener(type, (e) => e.stopPropagation());
  input.addEventListener("blur", () => done(true));
  renaming = chat;
  // The field takes the row's place: inside the row's button, a blank typed would press the button.
  input.dataset.id = chat.id;
  row.replaceWith(input);
  input.focus();
  input.select();
}

function copyChat(chat) {
  if (chat.loading) {
    note("The chat is still opening.");
    return null;
  }
  const copy = JSON.parse(JSON.stringify(chat));
  copy.id = newId();
  delete copy.from;
  delete copy.pinned;
  for (const k of ["loading", "more", "want"]) delete copy[k];
  const pane = paneOf(copy);
  pane.id = newId();
  const job = busy[paneOf(chat).id];
  const writing = job && job.m ? paneOf(chat).messages.indexOf(job.m) : -1;
  if (writing >= 0) pane.messages.splice(writing, 1);
  if (chat.copy) {
    copy.folder = chat.copy.main;
    delete copy.copy;
    delete copy.where;
  }
  copy.title = (chat.title || "New chat").slice(0, 92) + " (copy)";
  chats = [copy, ...chats];
  save();
  show(copy);
  return copy;
}

async function deleteChat(chat) {
  if (typeof isAway === "function" && isAway(chat)) {
    note("This chat is open in its own window. Close that window first.");
    return;
  }
  const title = chat.title || "New chat";
  const detail = chat.copy && chat.copy.root
    ? `${title}. Its own copy stays in ${chat.copy.root}. To remove it, right click the chat and pick Remove copy first.`
    : title;
  if (!(await S.confirm("Delete this chat?", detail, "Delete"))) return;
  S.drop(paneOf(chat).id).catch((e) => console.error(e));
  chats = chats.filter((c) => c !== chat);
  save();
  const v = viewOf(chat);
  if (!v) drawChats();
  else if (all().length > 1) shutView(v);
  else fresh(v);
}

function wireChats() {
  for (const b of document.querySelectorAll("#apps [data-app]")) b.addEventListener("click", () => showApp(b.dataset.app));
  $("find")?.addEventListener("input", () => drawChats());
}
