// The main page's views: a chat's pane with its log and message box, where a chat is scrolled to, and showing chats.
// Reads app.js's state, helpers and menus; the names of the parts after it only when its functions run.

// ---- views ----
function newView(chat) {
  const v = { chat, files: [], h: 1, pin: null, held: false, drawn: null };
  const el = make("section", "pane");
  const top = make("div", "ptop");
  top.title = "Drag to move this chat";
  const name = make("span", "pname");
  const plan = make("small", "pplan");
  const close = make("button", "pclose", "×");
  close.type = "button";
  close.title = "Close this chat. It stays in your list.";
  close.setAttribute("aria-label", "Close this chat");
  close.addEventListener("click", (e) => {
    e.stopPropagation();
    shutView(v);
  });
  top.append(name, plan, close);
  top.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || e.target.closest("button")) return;
    lift(e, v.chat.title || "New chat", v, null);
  });
  const bar = make("div", "pbar");
  bar.hidden = true;
  const log = make("div", "log");
  log.tabIndex = -1;
  const tail = make("div", "tail");
  log.append(tail);
  log.addEventListener("scroll", () => {
    const t = pinTop(v);
    v.held = t !== null && Math.abs(log.scrollTop - t) <= 3;
    showDown(v);
  });
  log.addEventListener("pointerdown", () => (pressedLog = log));
  // A held view stays on its pinned question when the window or its neighbours change its size.
  if (window.ResizeObserver) {
    new ResizeObserver(() => {
      if (!v.held || !v.pin) return;
      sizeTail(v);
      const t = pinTop(v);
      if (t !== null) log.scrollTop = t;
    }).observe(log);
  }
  const form = make("form", "box");
  const down = make("button", "down", "↓");
  down.type = "button";
  down.hidden = true;
  down.setAttribute("aria-label", "Go to the end");
  down.addEventListener("click", () => {
    log.scrollTop += log.scrollHeight - log.clientHeight - log.scrollTop;
    v.pin = null;
    v.held = false;
    sizeTail(v);
    log.scrollTop = log.scrollHeight;
  });
  const list = make("div", "files");
  const text = make("textarea", "text");
  text.rows = 1;
  text.placeholder = "Ask anything";
  text.setAttribute("aria-label", "Message");
  const row = make("div", "brow");
  const add = make("button", "add", "+");
  add.type = "button";
  add.title = "Add files and more";
  add.setAttribute("aria-label", "Add");
  const folder = make("button", "folder");
  folder.type = "button";
  folder.addEventListener("click", (e) => {
    e.stopPropagation();
    openFolders(v);
  });
  const pick = make("button", "pick");
  pick.type = "button";
  pick.addEventListener("click", (e) => {
    e.stopPropagation();
    openMenu(v);
  });
  const gap = make("span", "gap");
  const go = make("button", "go", "Send");
  go.type = "submit";
  row.append(add, folder, pick, gap);
  form.append(down, list, text, row);
  Object.assign(v, { el, top, name, plan, bar, log, tail, down, form, list, text, add, folder, pick, go });
  addMic(v);
  row.append(go);
  el.append(top, bar, log, form);

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (anyBusy(v)) stopAll(v);
    else send(v);
  });
  text.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      if (!anyBusy(v)) send(v);
    }
  });
  text.addEventListener("input", () => {
    stopTalk(v, true);
    size(v);
    drawGo(v);
  });
  text.addEventListener("paste", (e) => pasteFiles(e, v));
  el.addEventListener("pointerdown", () => work(v), true);
  el.addEventListener("focusin", () => work(v));
  if (typeof Composer !== "undefined" && Composer.attach) Composer.attach(v);
  else add.addEventListener("click", () => pickFiles(v));
  if (typeof W !== "undefined" && W && W.add) W.add(v);
  if (typeof screenButton === "function") screenButton(v);
  if (typeof onNewView === "function") onNewView(v);
  return v;
}

async function pickFiles(v) {
  try {
    const got = await S.files();
    if (Array.isArray(got)) addFiles(got, v);
  } catch (e) {
    note(plain(e), v);
  }
}

async function pasteFiles(e, v) {
  const items = [...(e.clipboardData?.items || [])].filter((i) => i.kind === "file" && i.type.startsWith("image/"));
  if (!items.length) return;
  e.preventDefault();
  for (const it of items) {
    try {
      const file = it.getAsFile();
      const got = await S.pasted(it.type, await file.arrayBuffer());
      addFiles([got], v);
    } catch (err) {
      note(plain(err), v);
    }
  }
}

// The box's height with one line in it, below which it never goes.
function leastOf(t) {
  const s = getComputedStyle(t);
  const px = (x) => parseFloat(s[x]) || 0;
  const line = parseFloat(s.lineHeight);
  return Number.isFinite(line) ? line + px("paddingTop") + px("paddingBottom") + px("borderTopWidth") + px("borderBottomWidth") : 0;
}

function size(v) {
  const t = v.text;
  // Measuring the box at its smallest lays the page around it out twice in the frame: with a chat in
  // the view that put a key's paint 13 ms later. Text that grew can only need more room, which the box
  // tells where it stands; text that got shorter needs the measure only while the box has more than a
  // line.
  const shorter = t.value.length < (v.sizedAt ?? 0);
  v.sizedAt = t.value.length;
  if (!shorter) {
    if (t.scrollHeight > t.clientHeight) t.style.height = Math.min(240, t.scrollHeight) + "px";
    return;
  }
  if (t.offsetHeight <= leastOf(t)) return;
  t.style.height = "auto";
  t.style.height = Math.min(240, t.scrollHeight) + "px";
}

function work(v) {
  if (!v || view === v) return;
  if (view && view.el) view.el.classList.remove("here");
  view = v;
  v.el.classList.add("here");
  markRows();
  if (window.Topbar) Topbar.sync();
}

function drawTop(v) {
  setOnce(v.name, "textContent", v.chat.title || "New chat");
  setOnce(v.plan, "textContent", planOf(paneOf(v.chat).pick));
  if (typeof Projects !== "undefined" && Projects && Projects.view) Projects.view(v);
  if (typeof drawGoals === "function") drawGoals();
}

function drawPicks(v) {
  if (!v) return;
  const pick = paneOf(v.chat).pick || AUTO;
  // Only what changed is written: each write paints the box again, and a switch of chats writes them all.
  const shows = label(pick);
  const drawn = [...shows.childNodes].map((n) => `${n.nodeName} ${n.textContent}`).join("\n");
  if (v.pick.dataset.shows !== drawn) {
    v.pick.replaceChildren(shows);
    v.pick.dataset.shows = drawn;
  }
  setOnce(v.pick, "title", "Choose the model");
  // The plan's name can come with the model list, after the view was drawn.
  if (v.plan) setOnce(v.plan, "textContent", planOf(pick));
  const f = v.chat.folder;
  const shown = v.chat.copy ? v.chat.copy.main : f;
  setOnce(v.folder, "textContent", f ? `Folder: ${leaf(shown)}` : "Work in a folder");
  const short = f ? v.folder.textContent : "Folder";
  if (v.folder.dataset.short !== short) v.folder.dataset.short = short;
  setOnce(v.folder, "title", f || "");
  if (v.folder.classList.contains("on") !== !!f) v.folder.classList.toggle("on", !!f);
  if (typeof drawWhere === "function") drawWhere(v);
  drawTop(v);
}

function drawGo(v) {
  if (!v) return;
  const b = anyBusy(v);
  setOnce(v.go, "textContent", b ? "Stop" : "Send");
  if (v.go.classList.contains("stop") !== b) v.go.classList.toggle("stop", b);
  setOnce(v.go, "disabled", !b && (!v.text.value.trim() || !!v.making));
  showDown(v);
}

function drawFiles(v) {
  for (const el of [...v.list.children]) if (!el.classList.contains("note")) el.remove();
  const notes = [...v.list.querySelectorAll(".note")];
  for (const f of v.files) {
    if (f.image) {
      const box = make("span", "fthumb");
      const t = thumb(f, [f], "box");
      const x = make("button", "fx", "×");
      x.type = "button";
      x.title = "Remove";
      x.setAttribute("aria-label", `Remove ${f.name}`);
      x.addEventListener("click", () => {
        v.files = v.files.filter((g) => g !== f);
        drawFiles(v);
      });
      box.append(t, x);
      f.box = box;
      v.list.insertBefore(box, notes[0] || null);
    } else if (typeof Composer === "undefined") {
      const chip = make("span", "chip", f.name);
      const x = make("button", "fx", "×");
      x.type = "button";
      x.setAttribute("aria-label", `Remove ${f.name}`);
      x.addEventListener("click", () => {
        v.files = v.files.filter((g) => g !== f);
        drawFiles(v);
      });
      chip.append(x);
      v.list.insertBefore(chip, notes[0] || null);
    }
  }
  if (typeof Composer !== "undefined" && Composer.draw) Composer.draw(v);
}

function addFiles(list, v) {
  v = v || view;
  if (!v) return;
  for (const f of list || []) {
    if (!f) continue;
    if (f.problem) note(f.problem, v);
    else v.files.push(f);
  }
  drawFiles(v);
  drawGo(v);
}

// ---- where a chat is scrolled to ----
function pinTop(v) {
  if (!v.pin) return null;
  const i = paneOf(v.chat).messages.indexOf(v.pin);
  const el = i < 0 ? null : v.log.querySelector(`:scope > [data-i="${i}"]`);
  if (!el) return null;
  const h = v.log.clientHeight;
  return Math.max(0, el.offsetTop - 22, el.offsetTop + el.offsetHeight - 0.6 * h);
}

// Writes that change nothing are left out here and below: each would make the next read of a size lay out
// the whole log again, and a long answer redrawn many times a second would pay for it every time.
function setOnce(el, key, value) {
  if (el[key] !== value) el[key] = value;
}

function sizeTail(v) {
  const t = pinTop(v);
  const tail = v.tail.style;
  if (t === null) {
    if (tail.height !== "0px") tail.height = "0px";
    return;
  }
  // Measured with no height of its own, where a margin above it does not count.
  if (tail.height !== "0px") tail.height = "0px";
  const h = Math.max(0, t + v.log.clientHeight - 8 - v.tail.offsetTop) + "px";
  if (tail.height !== h) tail.height = h;
}

function showDown(v) {
  const log = v.log;
  const below = log.scrollHeight - log.clientHeight - log.scrollTop - (parseFloat(v.tail.style.height) || 0);
  const wait = paneOf(v.chat).messages.some(isWaiting);
  setOnce(v.down, "hidden", below <= 40);
  setOnce(v.down, "textContent", wait ? "Waiting for you ↓" : "↓");
  const label = wait ? "Waiting for you. Go to the end" : "Go to the end";
  if (v.down.getAttribute("aria-label") !== label) v.down.setAttribute("aria-label", label);
}

function placeLog(v, before) {
  const log = v.log;
  sizeTail(v);
  const t = pinTop(v);
  let to;
  if (before.fresh) to = t !== null ? t : log.scrollHeight;
  else if (v.held && t !== null) to = t;
  else if (before.nearEnd) to = log.scrollHeight;
  else to = before.top;
  if (Math.abs(log.scrollTop - to) >= 1) log.scrollTop = to;
  showDown(v);
}

function drawView(v) {
  if (!v) return;
  const chat = v.chat;
  const pane = paneOf(chat);
  const log = v.log;
  if (unread.has(chat)) readSoon(chat);
  const fresh = v.drawn !== chat;
  const before = { fresh, top: log.scrollTop, nearEnd: log.scrollHeight - log.clientHeight - log.scrollTop - (parseFloat(v.tail.style.height) || 0) < 90 };
  if (fresh) {
    v.pin = null;
    v.held = false;
    const job = busy[pane.id];
    if (job) v.pin = job.pin;
  }
  v.drawn = chat;
  const nodes = [];
  if (!pane.messages.length) {
    nodes.push(make("div", "empty", chat.loading ? "Opening the chat" : "What are we working on?"));
  }
  const store = drawnOf(chat);
  const keep = new Map();
  const careful = isCareful(chat);
  pane.messages.forEach((m, i) => {
    const sig = sigOf(chat, pane, m, i, careful);
    const had = sig && store.get(m);
    const b = had && had.sig === sig ? had.el : bubble(pane, m);
    b.dataset.i = i;
    if (sig) keep.set(m, { sig, el: b });
    nodes.push(b);
  });
  store.clear();
  for (const [m, e] of keep) store.set(m, e);
  log.replaceChildren(...nodes, v.tail);
  drawTop(v);
  drawBar(v);
  drawPicks(v);
  drawFiles(v);
  drawGo(v);
  if (typeof W !== "undefined" && W && W.draw) W.draw(v);
  if (typeof drawScreen === "function") drawScreen(v);
  placeLog(v, before);
  // A view is drawn without a whole draw() when a question goes out, and the title may just have been given.
  if (v === view && window.Topbar) Topbar.sync();
}

// The drawn messages of the chats shown last, so that going back to a chat reuses its drawing. A message
// is reused only while everything its drawing depends on is the same; one being written, or one with
// change cards (whose buttons and lines live apart from the message), is always drawn anew.
const drawnChats = new Map();
function drawnOf(chat) {
  let store = drawnChats.get(chat);
  if (store) drawnChats.delete(chat);
  else store = new Map();
  drawnChats.set(chat, store);
  if (drawnChats.size > 8) drawnChats.delete(drawnChats.keys().next().value);
  return store;
}

function sigOf(chat, pane, m, i, careful) {
  if (busy[pane.id]?.m === m || (m.changes && m.changes.length) || m.learn) return null;
  const lastOne = i === pane.messages.length - 1;
  if (careful === undefined) careful = isCareful(chat);
  return `${lastOne ? 1 : 0}${openSteps.has(m) ? 1 : 0}${careful ? 1 : 0}${JSON.stringify(m, sigText)}`;
}

// A text too long to draw at once stands in a signature for a number of its own, kept while the text it
// was given for is the one there: copying a huge text into every drawing's signature would cost its
// whole length each time a view is drawn and again for as long as the drawing is kept.
const textMarks = new WeakMap();
let textMarkCount = 0;
function sigText(key, value) {
  if (typeof value !== "string" || value.length <= DRAWN || !this || typeof this !== "object") return value;
  let marks = textMarks.get(this);
  if (!marks) textMarks.set(this, (marks = new Map()));
  let mark = marks.get(key);
  if (!mark || mark.text !== value) marks.set(key, (mark = { text: value, n: ++textMarkCount }));
  return `\u0000${mark.n}:${value.length}`;
}

function drawBar(v) {
  const parts = typeof barOf === "function" ? barOf(v) : [fromBar(v)].filter(Boolean);
  v.bar.replaceChildren(...parts);
  v.bar.hidden = !parts.length;
  if (typeof Projects !== "undefined" && Projects && Projects.view) Projects.view(v);
}

// One message redrawn in place, patched so that a selection or a scrolled code box survives.
function swap(pane, m) {
  const chat = chats.find((c) => paneOf(c) === pane) || all().map((v) => v.chat).find((c) => paneOf(c) === pane);
  const v = chat && viewOf(chat);
  if (!v || v.drawn !== chat) return;
  if (pressedLog === v.log) {
    heldSwaps.add(() => swap(pane, m));
    return;
  }
  const i = pane.messages.indexOf(m);
  if (i < 0) return;
  const old = v.log.querySelector(`:scope > [data-i="${i}"]`);
  if (!old) {
    drawView(v);
    return;
  }
  const log = v.log;
  const job = busy[pane.id] && busy[pane.id].m === m ? busy[pane.id] : null;
  // The text of an answer drawn while it was written keeps growing from what it drew, its end
  // included: drawn afresh, a long answer would cost its whole length in one frame.
  const body = old.querySelector(":scope > .mtext");
  const grow = !!body && liveBodies.has(body);
  // A growing answer only adds below, which leaves the scroll position as it is: no need to read it first.
  const before = { fresh: false, top: grow ? null : log.scrollTop, nearEnd: false };
  const b = bubble(pane, m, grow);
  b.dataset.i = i;
  patch(old, b, 6);
  if (typeof W !== "undefined" && W && W.draw) W.draw(v);
  if (grow) {
    const now = (old.isConnected ? old : b).querySelector(":scope > .mtext");
    if (now) liveText(now, pane, m, chat, shownText(m, job));
  }
  const store = drawnChats.get(chat);
  const sig = store && !job && sigOf(chat, pane, m, i);
  if (store && sig) store.set(m, { sig, el: old.isConnected ? old : b });
  else if (store) store.delete(m);
  const empty = log.querySelector(":scope > .empty");
  if (empty) empty.remove();
  // An answer that grows below a full log moves nothing: the place stays, no space is left under it and
  // the go-to-end button already shows. Reading the log's sizes would only lay the long page out again.
  const waits = paneOf(chat).messages.some(isWaiting);
  if (grow && job && v.tail.style.height === "0px" && !v.down.hidden && v.down.textContent === (waits ? "Waiting for you ↓" : "↓")) return;
  if (before.top === null) before.top = log.scrollTop;
  placeLog(v, before);
  drawGo(v);
}

const releaseLog = () => {
  if (!pressedLog) return;
  pressedLog = null;
  const waiting = [...heldSwaps];
  heldSwaps.clear();
  for (const f of waiting) f();
};
window.addEventListener("pointerup", releaseLog, true);
window.addEventListener("pointercancel", releaseLog, true);
window.addEventListener("blur", releaseLog);

// ---- showing chats ----
function show(chat, v) {
  admin = false;
  const there = viewOf(chat);
  if (there) work(there);
  else {
    v = v || view;
    if (!v) return;
    if (v.talking) stopTalk(v, true);
    v.chat = chat;
    v.files = [];
    if (v.text.value) v.text.value = "";
    work(v);
  }
  draw();
  const w = viewOf(chat);
  if (w) {
    size(w);
    w.text.focus();
  }
}

function fresh(v) {
  const chat = blank();
  show(chat, v);
  ready(chat);
  return chat;
}

function showAdmin(fill) {
  admin = true;
  const area = $("admin");
  if (fill) area.replaceChildren(fill);
  draw();
}

function draw() {
  $("panes").hidden = admin;
  $("admin").hidden = !admin;
  $("split").hidden = admin;
  closeMenu();
  // The chats behind a page are drawn when they show again: drawn hidden, each would lay out the whole
  // window before the page's first paint, and a hidden log has no place to keep.
  if (!admin) for (const v of all()) drawView(v);
  // A switch of chats changes a few rows only; the list itself is drawn again when it changed.
  if (listMoved()) drawChats();
  else markRows();
  if (typeof keepLayout === "function" && !listComing) keepLayout();
  if (window.Topbar) Topbar.sync();
  if (typeof Projects !== "undefined" && Projects && Projects.mark) Projects.mark();
}
