// Forking a chat: a new chat with the messages up to a chosen one, on the same or another company's
// model. The fork starts a fresh session, so a long chat is first summarised by a small model and the
// fork's first question sends the summary in place of the whole earlier chat.
const FORK_LONG = 20000;
const FORK_SUM = { kind: "claude", model: "claude-haiku-5-5", level: "low", fast: false };
const FORK_COMPANIES = [["claude", "Claude"], ["codex", "ChatGPT"], ["gemini", "Gemini"]];
const FORK_ASK = "Summarize this chat so another AI can carry on from its end. Keep every decision, fact, file name, number, " +
  "open question and what the user asked for last. Plain short lines, at most 400 words. Only the summary.";
const FORK_SAID = "[A summary of the earlier chat this one was forked from, made to save tokens:]";

const forkName = (kind) => (FORK_COMPANIES.find(([k]) => k === kind) || [kind, NAMES[kind] || kind])[1];

// summary pane id -> the text collected so far; fork pane id -> what waits for its summary
const forkCollect = new Map();
const forkWaits = new Map();
S.onReply((pane, news) => {
  if (forkCollect.has(pane) && news && typeof news.text === "string") forkCollect.set(pane, forkCollect.get(pane) + news.text);
});

function forkLetters(pane) {
  let n = 0;
  for (const m of pane.messages || []) {
    n += String(m.text || "").length;
    for (const f of m.files || []) if (typeof f.text === "string") n += f.text.length;
  }
  return n;
}

function forkPick(kind) {
  const g = groups.find((x) => x.id === kind);
  const models = (g && g.models) || [];
  const saved = kept("picks", {})[kind];
  const m = (saved && models.find((x) => x.id === saved.model)) || models[0];
  if (!m) return null;
  if (saved && m.id === saved.model) return { ...saved, fast: false };
  const levels = m.levels || [];
  return { kind, model: m.id, level: levels.includes("high") ? "high" : m.level ?? null, fast: false };
}

function forkChat(c, upto, kind) {
  // A fork is kept: a message that came cut is fetched whole first.
  if (typeof isCutChat === "function" && isCutChat(c)) {
    wholeChat(c).then(() => forkChat(c, upto, kind), (e) => note(plain(e), viewOf(c) || view));
    return null;
  }
  const pane = paneOf(c);
  const msgs = pane.messages || [];
  const v = viewOf(c) || view;
  let n = Math.min((upto ?? msgs.length - 1) + 1, msgs.length);
  const job = busy[pane.id];
  const at = job ? msgs.indexOf(job.m) : -1;
  if (at >= 0) n = Math.min(n, at);
  if (n < 1) {
    note("There is nothing to fork yet.", v);
    return null;
  }
  const pick = kind ? forkPick(kind) : pane.pick ? { ...pane.pick } : null;
  if (!pick) {
    note(`${forkName(kind || pane.pick?.kind)} has no models right now.`, v);
    return null;
  }
  const careful = isCareful(c);
  // Only the kept messages are copied: a long chat's later part would be copied for nothing.
  const { panes, ...rest } = c;
  const fork = JSON.parse(JSON.stringify({ ...rest, panes: [{ ...pane, messages: msgs.slice(0, n) }] }));
  const fp = fork.panes[0];
  fork.panes = [fp];
  fork.id = newId();
  fp.id = newId();
  fp.pick = pick;
  fork.forkOf = c.id;
  fork.title = `${String(c.title || "New chat").slice(0, 92)} (fork)`;
  if (careful) fork.private = true;
  for (const k of ["from", "pinned", "more", "want", "loading"]) delete fork[k];
  // A summary still being made for the source belongs to its own pane; the fork sends what it has.
  if (fp.forkSum && fp.forkSum.state === "making") {
    delete fp.forkSum;
    for (const m of fp.messages) delete m.forked;
  }
  for (const m of fp.messages) {
    for (const k of ["status", "since", "gap", "id"]) delete m[k];
    for (const card of m.changes || []) if (card.state === "waiting") card.state = "refused";
    for (const s of m.steps || []) if (s.t0 != null) {
      delete s.t0;
      s.done = true;
    }
  }
  const i = chats.indexOf(c);
  if (i >= 0) chats.splice(i + 1, 0, fork);
  else chats.unshift(fork);
  if (forkLetters(fp) > FORK_LONG) forkSummary(fork);
  save();
  show(fork, viewOf(c) || view);
  ready(fork);
  return fork;
}

async function forkSummary(fork) {
  const pane = paneOf(fork);
  for (const m of pane.messages) m.forked = true;
  const id = `${pane.id}:fork-summary`;
  const said = pane.messages.map((m) => `${m.role === "user" ? "User" : m.who || "Assistant"}: ${String(m.text || "").slice(0, 12000)}`)
    .join("\n\n").slice(-150000);
  pane.forkSum = { state: "making" };
  forkCollect.set(id, "");
  let end;
  try {
    end = await S.ask(id, { ...FORK_SUM }, [{ role: "user", text: `${FORK_ASK}\n\n${said}` }], false);
  } catch (e) {
    end = { error: plain(e) };
  }
  const text = String(forkCollect.get(id) || "").trim();
  forkCollect.delete(id);
  if (end && typeof end === "object" && !end.error && text) pane.forkSum = { state: "done", text, letters: forkLetters(pane) };
  else pane.forkSum = { state: "failed" };
  S.drop(id).catch(() => {});
  save();
  const wake = forkWaits.get(pane.id) || [];
  forkWaits.delete(pane.id);
  for (const f of wake) f();
}

// The messages that the fork's question really sends.
function forkSaid(pane, messages) {
  const sum = pane.forkSum;
  if (sum && sum.state === "making") {
    return new Promise((resolve) => {
      const list = forkWaits.get(pane.id) || [];
      list.push(() => resolve(forkSaid(pane, messages)));
      forkWaits.set(pane.id, list);
    });
  }
  if (!sum || sum.state !== "done") return messages;
  return [{ role: "user", text: `${FORK_SAID}\n${sum.text}` }, ...messages.filter((m) => !m.forked)];
}

function forkButton(pane, m) {
  const b = make("button", "forkbtn", "Fork from here");
  b.type = "button";
  b.title = "A new chat with the messages up to this one";
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    const chat = chatOfPane(pane.id);
    if (chat) forkChat(chat, paneOf(chat).messages.indexOf(m));
  });
  return b;
}

function forkCopy(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(() => document.execCommand("copy"));
  else document.execCommand("copy");
}

function forkMenu(e, items) {
  closeMenu();
  const box = menuBox();
  if (!box) return;
  for (const item of items) {
    if (!item) {
      box.append(make("hr", "sep"));
      continue;
    }
    const [text, sub, run] = item;
    box.append(menuItem(text, sub, () => {
      closeMenu();
      run();
    }));
  }
  box.classList.add("short");
  box.hidden = false;
  box.style.maxHeight = "";
  box.style.bottom = "";
  box.style.left = Math.max(8, Math.min(e.clientX, window.innerWidth - box.offsetWidth - 8)) + "px";
  box.style.top = Math.max(8, Math.min(e.clientY, window.innerHeight - box.offsetHeight - 8)) + "px";
  box.querySelector("button")?.focus();
}

// A right click on a message of a chat. (The chat list's rows make their own menu, Fork included.)
document.addEventListener("contextmenu", (e) => {
  const target = e.target instanceof Element ? e.target : null;
  const bubbleEl = target && target.closest(".pane .log > .msg[data-i]");
  if (!bubbleEl) return;
  const v = all().find((x) => x.log.contains(bubbleEl));
  if (!v) return;
  const pane = paneOf(v.chat);
  const i = Number(bubbleEl.dataset.i);
  const m = pane.messages[i];
  if (!m || (busy[pane.id] && busy[pane.id].m === m)) return;
  e.preventDefault();
  const items = [];
  const picked = String(window.getSelection ? window.getSelection() : "");
  if (picked) items.push(["Copy", "Ctrl+C", () => forkCopy(picked)], null);
  items.push(["Fork from here", "F", () => forkChat(v.chat, i)], null);
  const now = pane.pick?.kind;
  for (const [kind, name] of FORK_COMPANIES) if (kind !== now) items.push([`Fork to ${name}`, "", () => forkChat(v.chat, i, kind)]);
  forkMenu(e, items);
});
