// The main page's start: a newer version, the page's handlers, the chat list on its way, and the start itself.
// Reads every part before it; its last two lines wire the page and start it, once all the parts are defined.

// ---- a newer version ----
async function lookNewer() {
  const b = $("update");
  if (!b || !b.hidden) return;
  try {
    if ((await S.newer()) === true) b.hidden = false;
  } catch {
    // no update check yet: the button stays hidden
  }
}

async function restartNow() {
  const b = $("update");
  const warn = [];
  if (Object.keys(busy).length) warn.push("An answer is still being written. It will stop.");
  if (all().some((v) => v.files.length || (v !== view && v.text.value.trim())))
    warn.push("Files you added, or text in another open chat, will be lost.");
  if (typeof away !== "undefined" && away && away.size) warn.push("Chats in their own windows close too.");
  if (warn.length && !(await S.confirm("Restart now?", warn.join(" "), "Restart"))) return;
  b.disabled = true;
  b.textContent = "Restarting…";
  try {
    for (const v of all()) await stopTalk(v, false);
    if (view) keepIn("back", { id: view.chat.id, text: view.text.value });
    await saveNow();
    await S.restart();
  } catch (e) {
    b.disabled = false;
    b.textContent = "Restart to update";
    note(plain(e));
  }
}

// A page button whose own script has not drawn anything shows what its command answers, so the user
// never looks at an empty area. The page's own script, when loaded, draws over this and wins.
function openPage(id, fill) {
  const area = $("admin");
  const was = area.firstChild;
  const turn = admin;
  setTimeout(async () => {
    if (area.firstChild !== was || admin !== turn) return;
    const page = make("div", "page");
    page.append(make("h2", "", $(id)?.firstChild?.textContent?.trim() || ""), make("p", "wait", "Loading"));
    showAdmin(page);
    let shown;
    try {
      const got = await fill();
      shown = got instanceof Node ? got : null;
    } catch (e) {
      shown = make("p", "problem", plain(e));
    }
    if (area.firstChild !== page) return;
    page.querySelector(".wait").remove();
    if (shown) page.append(shown);
  }, 0);
}

// ---- handlers and start ----
function onKeys(e) {
  if (menuKeys(e)) return;
  const ctrl = e.ctrlKey && !e.metaKey && !e.altKey;
  if (ctrl && !e.shiftKey && (e.key === "n" || e.key === "N")) {
    e.preventDefault();
    if (!isAlone()) $("new").click();
    return;
  }
  if (ctrl && !e.shiftKey && (e.key === "d" || e.key === "D")) {
    e.preventDefault();
    micKey();
    return;
  }
  if (e.key === "Escape") {
    closeMenu();
    if (choosing) chooseOne(false);
    stopTalk(false);
    return;
  }
  if (isAlone() || e.altKey || e.shiftKey || e.metaKey || admin || lifted) return;
  if (e.ctrlKey && (e.code === "Backslash" || e.key === "\\")) {
    e.preventDefault();
    openBeside("right");
  } else if (e.ctrlKey && (e.key === "w" || e.key === "W")) {
    e.preventDefault();
    if (all().length > 1) shutView(view);
  }
}

// What an earlier run left open: a card that waited was refused, an answer being written stopped.
function mendPanes(chat) {
  if (!Array.isArray(chat.panes) || !chat.panes.length) chat.panes = [{ id: newId(), pick: { ...last }, messages: [] }];
  for (const pane of chat.panes) {
    if (!Array.isArray(pane.messages)) pane.messages = [];
    if (!pane.id) pane.id = newId();
    for (const m of pane.messages) {
      for (const c of m.changes || []) if (c.state === "waiting") c.state = "refused";
      if ("status" in m) {
        delete m.status;
        delete m.since;
        delete m.gap;
        if (!m.error) m.error = "Stopped";
      }
    }
  }
}

function mendChats(list) {
  const out = [];
  for (const chat of Array.isArray(list) ? list : []) {
    if (!chat || typeof chat !== "object") continue;
    mendPanes(chat);
    if (chat.panes.length > 1) {
      chat.panes.forEach((pane, i) => {
        const one = i === 0 ? chat : { ...chat, id: newId() };
        one.panes = [pane];
        one.title = `${chat.title || "New chat"} (${nameOf(pane.pick)})`;
        out.push(one);
      });
    } else out.push(chat);
  }
  return out;
}

function wirePage() {
  // A phone's gateway has no window to close and no files dropped on it.
  if (typeof S.onClose === "function") S.onClose(() => {
    const work = [];
    if (saveTimer || saveWaits) work.push(saveNow());
    if (typeof keepLayout === "function" && !listComing) work.push(keepLayout(true));
    return Promise.all(work);
  });
  S.onReply((pane, news) => hearNews(pane, news));
  S.onVoice((p) => hearVoice(p));
  if (typeof S.onDrop === "function") S.onDrop((over) => {
    if (view) view.form.classList.toggle("over", !!over);
  }, (files) => {
    if (view) view.form.classList.remove("over");
    if (Array.isArray(files)) addFiles(files, view);
  });
  window.addEventListener("beforeunload", () => {
    if (saveTimer || saveWaits) saveNow();
  });
  document.addEventListener("keydown", onKeys);
  document.addEventListener("click", (e) => {
    const m = menuBox();
    if (m && !m.hidden && !m.contains(e.target)) closeMenu();
    const copy = e.target.closest?.(".code .copy");
    if (copy) {
      const code = copy.closest(".code").querySelector("pre").textContent;
      navigator.clipboard?.writeText(code).catch(() => {});
      copy.textContent = "Copied";
      setTimeout(() => (copy.textContent = "Copy"), 1500);
    }
  });
  $("new")?.addEventListener("click", () => {
    if (isAlone()) return;
    fresh(view);
  });
  $("beside")?.addEventListener("click", () => openBeside("right"));
  $("below")?.addEventListener("click", () => openBeside("below"));
  $("one")?.addEventListener("click", () => chooseOne(!choosing));
  wireChats();
  $("update")?.addEventListener("click", restartNow);
  $("usage")?.addEventListener("click", () => openPage("usage", () => S.usage()));
  $("how")?.addEventListener("click", () => openPage("how", () => S.routes()));
  setInterval(lookNewer, 30000);
  window.addEventListener("focus", lookNewer);
  window.addEventListener("focus", () => {
    if (typeof copyFocus === "function") copyFocus();
  });
}

// ---- the list on its way ----
// The main window starts with the rows of its chats, which are small, and then takes their messages a
// few chats at a time in the background, the chats on the screen first. A chat without its messages yet
// is `loading` (it opens as "Opening the chat" and takes no question) and is listed in `unread` with its
// place in the list as the backend keeps it for this round.
let listComing = false;
const unread = new Map();
let unreadRound = 0;
let saveWaits = false;
let listRead = Promise.resolve();
let listReadDone = () => {};
const hurried = new Set();
const readWaits = new Map();
let readingList = false;
const READ_BATCH = 24;

function takeSettings(got) {
  claudeKey = got.claudeKey === true;
  last = got.settings && got.settings.last && got.settings.last.kind ? got.settings.last : { ...FIRST };
  groups = Array.isArray(got.models) ? got.models : [];
  folders = Array.isArray(got.folders) ? got.folders.slice(0, 8) : [];
  shelf = got.shelf && typeof got.shelf === "object" ? got.shelf : {};
}

function takeRows(list, round) {
  unreadRound = round;
  listRead = new Promise((resolve) => (listReadDone = resolve));
  const rows = [];
  (Array.isArray(list) ? list : []).forEach((chat, at) => {
    if (!chat || typeof chat !== "object") return;
    mendPanes(chat);
    chat.loading = true;
    unread.set(chat, at);
    rows.push(chat);
  });
  if (!unread.size) listReadDone();
  return rows;
}

// The chat's messages, and any other key of its panes that the row left out; what the page changed in
// the meantime stays.
function fillChat(chat, whole) {
  const panes = whole && Array.isArray(whole.panes) ? whole.panes : [];
  chat.panes.forEach((pane, i) => {
    const full = panes[i];
    if (!full || typeof full !== "object") return;
    for (const [key, value] of Object.entries(full)) if (key === "messages" || !(key in pane)) pane[key] = value;
  });
  unread.delete(chat);
  delete chat.loading;
  mendPanes(chat);
  settleRead(chat);
  const v = viewOf(chat);
  if (!v) return;
  drawView(v);
  if (v === view) ready(chat);
}

function readSoon(chat) {
  hurried.add(chat);
  readMessages();
}

// Settles once the chat has its messages, or once they cannot come.
function chatRead(chat) {
  if (!unread.has(chat)) return Promise.resolve();
  return new Promise((resolve) => {
    if (!readWaits.has(chat)) readWaits.set(chat, []);
    readWaits.get(chat).push(resolve);
    readSoon(chat);
  });
}

function settleRead(chat) {
  for (const resolve of readWaits.get(chat) || []) resolve();
  readWaits.delete(chat);
}

// Chats in the views first, then the others in their order.
function nextToRead() {
  const first = [...hurried].filter((c) => unread.has(c));
  hurried.clear();
  if (first.length) return first;
  const out = [];
  for (const chat of unread.keys()) {
    out.push(chat);
    if (out.length === READ_BATCH) break;
  }
  return out;
}

async function readMessages() {
  if (readingList) return;
  readingList = true;
  while (unread.size) {
    const some = nextToRead();
    let got = null;
    try {
      got = await S.loadMessages(unreadRound, some.map((c) => unread.get(c)));
    } catch {}
    if (!Array.isArray(got) || got.length !== some.length || got.some((c) => !c || typeof c !== "object")) {
      await readWhole();
      break;
    }
    some.forEach((chat, i) => {
      if (unread.has(chat)) fillChat(chat, got[i]);
    });
    // The page answers input between two parts.
    await new Promise((r) => setTimeout(r, 0));
  }
  readingList = false;
  if (!unread.size) listDone();
}

// The backend no longer keeps this round's list (another start took it): the whole list once, the
// chats matched by id in their order. A chat it no longer has is not the user's any more.
async function readWhole() {
  let got;
  try {
    got = await S.load();
  } catch (e) {
    note(plain(e));
    for (const chat of [...readWaits.keys()]) settleRead(chat);
    listReadDone();
    return;
  }
  const byId = new Map();
  for (const c of Array.isArray(got.chats) ? got.chats : []) {
    if (!c || typeof c !== "object") continue;
    if (!byId.has(c.id)) byId.set(c.id, []);
    byId.get(c.id).push(c);
  }
  const gone = new Set();
  for (const chat of [...unread.keys()]) {
    const whole = byId.get(chat.id)?.shift();
    if (whole) fillChat(chat, whole);
    else {
      unread.delete(chat);
      delete chat.loading;
      gone.add(chat);
      settleRead(chat);
    }
  }
  if (!gone.size) return;
  chats = chats.filter((c) => !gone.has(c));
  draw();
}

function listDone() {
  // A chat of several panes is split only once its messages are there.
  if (chats.some((c) => c.panes.length > 1)) chats = mendChats(chats);
  listReadDone();
  drawChats();
  if (saveWaits) {
    saveWaits = false;
    save();
  }
}

// Every piece of the start that does not need the chat list.
function startMain(got) {
  refresh(side);
  if (typeof hearWindows === "function") hearWindows();
  const came = kept("back", null);
  try {
    localStorage.removeItem("back");
  } catch {}
  if (came && typeof came === "object") {
    const chat = findChat(came.id);
    if (chat) show(chat);
    const v = (chat && viewOf(chat)) || view;
    if (v && came.text) {
      v.text.value = came.text;
      size(v);
      drawGo(v);
    }
  }
}

// The main window: the empty view and its box at once, the rows as soon as they come, the messages
// after them.
async function startRows() {
  listComing = true;
  // Asked first: the backend reads the list while the page lays itself out.
  const asked = S.loadRows();
  cols = [];
  view = null;
  const v = addView("right", blank(), null);
  const first = paneOf(v.chat).pick;
  arrange();
  draw();
  v.text.focus();
  let got;
  try {
    got = await asked;
  } catch (e) {
    listComing = false;
    $("panes").replaceChildren(make("p", "problem", plain(e)));
    return null;
  }
  takeSettings(got);
  // A chat begun while the list was on its way stays on top of it.
  chats = [...chats, ...takeRows(got.chats, got.round)];
  listComing = false;
  if (paneOf(v.chat).pick === first) paneOf(v.chat).pick = firstPick();
  const untouched = all().length === 1 && view === v && !chats.includes(v.chat) && !v.text.value.trim() && !v.files.length;
  const layout = got.settings && got.settings.layout;
  const back = untouched && typeof restoreLayout === "function" && layout ? restoreLayout(layout) : false;
  if (!back) {
    draw();
    ready(v.chat);
  }
  if (back) view?.text.focus();
  startMain(got);
  readMessages();
  return got;
}

// A chat's own window, or a gateway without the rows: the whole list in one answer.
async function startWhole() {
  let got;
  try {
    got = await S.load();
  } catch (e) {
    const p = make("p", "problem", plain(e));
    $("panes").replaceChildren(p);
    return null;
  }
  takeSettings(got);
  chats = mendChats(got.chats);
  if (isAlone() && typeof startAlone === "function") startAlone();
  else if (!isAlone()) {
    const layout = got.settings && got.settings.layout;
    const back = typeof restoreLayout === "function" && layout ? restoreLayout(layout) : false;
    if (!back) {
      cols = [];
      view = null;
      const v = addView("right", blank(), null);
      arrange();
      draw();
      ready(v.chat);
    }
    view?.text.focus();
    startMain(got);
  } else {
    const v = addView("right", blank(), null);
    arrange();
    draw();
    ready(v.chat);
  }
  return got;
}

async function startPage() {
  const rows = !isAlone() && typeof S.loadRows === "function";
  const got = rows ? await startRows() : await startWhole();
  if (!got) return;
  try {
    const list = await S.models();
    groups = Array.isArray(list) ? list : groups;
    modelsProblem = "";
  } catch (e) {
    modelsProblem = plain(e);
  }
  if (menuOf && menuTab) drawModelMenu(menuOf, menuTab);
  for (const v of all()) drawPicks(v);
  drawChats();
  if (typeof Projects !== "undefined" && Projects && Projects.boot) Projects.boot();
}

wirePage();
startPage();
