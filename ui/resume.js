// A chat opened from Claude's app or the ChatGPT app on this computer goes on in that app's own chat:
// before each send the backend is told which chat the pane writes into, a chat that cannot go on there
// becomes a copy for good, and while such a chat is shown the other app's chat is watched, its newest
// messages joined into the ones shown here.
(() => {
  // Per page run, never saved: the stamp last taken in, when to look next, what each view showed.
  const read = new WeakMap();
  const due = new WeakMap();
  const shown = new WeakMap();
  let looking = false;

  const isLive = (chat) => !!(chat && chat.from && chat.from.live && !chat.from.why);
  const buzzAnswers = (chat) => typeof buzzOn === "function" && !!buzzOn(chat);
  const isSaved = (chat) => chats.includes(chat);
  const goalBusy = (chat) => typeof goalRunning === "function" && goalRunning(chat);
  // A send is under way from its first step: while the pane is linked, before the turn marks it busy, a
  // read of the other app's chat would not hold the question just typed, and joining it would drop it.
  const sending = new WeakSet();
  const isBusy = (chat) => !!busy[paneOf(chat).id] || goalBusy(chat) || sending.has(chat);
  const appName = (app) => APPS[app] || app;

  function redrawBar(chat) {
    const v = viewOf(chat);
    if (v) drawBar(v);
  }

  // Makes the chat a copy for good, with the line its bar shows.
  function copied(chat, why) {
    if (!chat || !chat.from) return;
    chat.from.why = why || "Copy";
    if (isSaved(chat)) save();
    redrawBar(chat);
  }

  // Two user messages ask the same: equal texts, or the other app's copy has a note in front of ours.
  function sameQuestion(e, f) {
    if (!e || !f || e.role !== "user" || f.role !== "user") return false;
    const a = String(e.text ?? "");
    const b = String(f.text ?? "");
    return a === b || b.endsWith("\n\n" + a);
  }

  // This application's own answer carries the model it used or its usage numbers; the other app's never do.
  const isOwn = (m) => !!m && (m.used != null || m.tokens != null || m.usage != null);

  // Joins the messages read from the other app (F, which may begin in the middle of the chat) into the
  // ones shown here (E). Gives E itself when nothing changed.
  function joinNewest(E, F) {
    if (!Array.isArray(F) || !F.length) return E;
    const eu = [];
    const fu = [];
    E.forEach((m, i) => m && m.role === "user" && eu.push(i));
    F.forEach((m, i) => m && m.role === "user" && fu.push(i));
    const depth = (a, b) => {
      let d = 0;
      while (d < 6 && a - d >= 0 && b - d >= 0 && sameQuestion(E[eu[a - d]], F[fu[b - d]])) d++;
      return d;
    };
    const place = (a) => {
      const need = Math.min(a + 1, 6);
      let found = -1;
      for (let b = 0; b < fu.length; b++) {
        if (depth(a, b) < need) continue;
        found = b;
        if (need < 6) break;
      }
      if (found >= 0) return found;
      for (let b = fu.length - 1; b >= 0; b--) {
        if (b + 1 < need && depth(a, b) === b + 1) return b;
      }
      return -1;
    };
    const answerEnd = (list, starts, k) => (k + 1 < starts.length ? starts[k + 1] : list.length);
    for (let a = eu.length - 1; a >= 0 && a >= eu.length - 3; a--) {
      const b = place(a);
      if (b < 0) continue;
      const ea = eu[a];
      const fb = fu[b];
      const mine = E.slice(ea + 1, answerEnd(E, eu, a));
      const fEnd = answerEnd(F, fu, b);
      const theirs = F.slice(fb + 1, fEnd);
      const same = mine.length === theirs.length && mine.every((m, i) => String(m.text ?? "") === String(theirs[i].text ?? ""));
      const keep = !theirs.length || mine.some(isOwn) || same ? mine : theirs;
      const out = [...E.slice(0, ea + 1), ...keep, ...F.slice(fEnd)];
      if (out.length === E.length && out.every((m, i) => m === E[i])) return E;
      return out;
    }
    return F;
  }
  window.joinNewest = joinNewest;

  // ---- the send ----
  const send = answer;
  answer = async function (chat, ...rest) {
    const buzz = buzzAnswers(chat);
    sending.add(chat);
    try {
      return await linkAndSend(chat, buzz, rest);
    } finally {
      sending.delete(chat);
    }
  };
  async function linkAndSend(chat, buzz, rest) {
    if (isLive(chat) && !buzz) {
      let link;
      if (typeof S.resume !== "function") link = { live: false, why: "Copy" };
      else {
        try {
          link = await S.resume(paneOf(chat).id, chat.from.app, chat.from.id);
        } catch (e) {
          link = { live: false, why: "Copy: " + plain(e) };
        }
      }
      if (!link || link.live !== true) copied(chat, link && link.why);
    }
    try {
      return await send(chat, ...rest);
    } finally {
      if (isLive(chat) && !buzz) {
        chat.from.at = Date.now();
        const list = paneOf(chat).messages;
        const lastOne = list[list.length - 1];
        if (!chat.from.told && lastOne && lastOne.text) {
          chat.from.told = true;
          redrawBar(chat);
        }
        save();
      }
    }
  }

  // A turn that finds the other app's chat cannot go on after all.
  S.onReply((pane, news) => {
    const o = news && news.original;
    if (!o || typeof o !== "object" || o.live !== false) return;
    const chat = chats.find((c) => paneOf(c).id === pane) || all().map((v) => v.chat).find((c) => paneOf(c).id === pane);
    if (chat) copied(chat, typeof o.why === "string" ? o.why : "");
  });

  // ---- watching the other app's chat ----
  const stampOf = (s) => `${s && s.at}:${s && s.size}`;

  function selectingIn(v) {
    const sel = window.getSelection();
    return !!sel && !sel.isCollapsed && !!sel.anchorNode && v.log.contains(sel.anchorNode);
  }

  function whoOf(app, model) {
    const g = groups.find((x) => x.id === app);
    return (model && g?.models?.find((m) => m.id === model)?.name) || appName(app);
  }

  // Puts the joined list in place, redrawing from one message before the first that changed.
  function putJoined(v, chat, pane, next) {
    const old = pane.messages;
    let k = 0;
    while (k < old.length && k < next.length && old[k] === next[k]) k++;
    k = Math.max(0, k - 1);
    const log = v.log;
    const before = { fresh: false, top: log.scrollTop, nearEnd: log.scrollHeight - log.clientHeight - log.scrollTop - (parseFloat(v.tail.style.height) || 0) < 90 };
    pane.messages = next;
    const drawnRows = log.querySelectorAll(":scope > [data-i]");
    if (v.drawn !== chat || !old.length || drawnRows.length !== old.length) {
      drawView(v);
      return;
    }
    for (const el of drawnRows) if (Number(el.dataset.i) >= k) el.remove();
    const rows = [];
    for (let i = k; i < next.length; i++) {
      const b = bubble(pane, next[i]);
      b.dataset.i = i;
      rows.push(b);
    }
    v.tail.before(...rows);
    placeLog(v, before);
  }

  async function newest(v, chat, stamp) {
    const from = chat.from;
    const t0 = performance.now();
    let got;
    try {
      got = await S.openChat(from.app, from.id, Math.max(40, Number(chat.want) || 0));
    } finally {
      due.set(chat, Date.now() + Math.max(3000, 10 * (performance.now() - t0)));
    }
    if (v.chat !== chat || isBusy(chat) || !isLive(chat)) return;
    const list = Array.isArray(got) ? got : got && Array.isArray(got.messages) ? got.messages : [];
    const F = list.filter((m) => m && typeof m === "object").map((m) => keepRest(m.role === "user"
      ? { role: "user", text: String(m.text ?? "") }
      : { role: m.role || "assistant", text: String(m.text ?? ""), who: whoOf(from.app, m.model) }, m));
    const pane = paneOf(chat);
    const next = joinNewest(pane.messages, F);
    read.set(chat, stampOf(stamp));
    if (typeof stamp.at === "number") from.at = Math.max(Number(from.at) || 0, stamp.at);
    if (next !== pane.messages) putJoined(v, chat, pane, next);
    if (isSaved(chat)) save();
  }

  async function lookAt(v) {
    const chat = v.chat;
    if (shown.get(v) !== chat) {
      shown.set(v, chat);
      due.delete(chat);
    }
    if (!isLive(chat) || chat.loading || isBusy(chat)) return;
    if ((due.get(chat) || 0) > Date.now() || selectingIn(v)) return;
    due.set(chat, Date.now() + 3000);
    let stamp;
    try {
      stamp = await S.chatStamp(chat.from.app, chat.from.id);
    } catch {
      due.set(chat, Date.now() + 30000);
      return;
    }
    const text = stampOf(stamp);
    if ((stamp && stamp.mine) || read.get(chat) === text) {
      read.set(chat, text);
      return;
    }
    if (v.chat !== chat || isBusy(chat)) return;
    try {
      await newest(v, chat, stamp || {});
    } catch {
      due.set(chat, Date.now() + 30000);
    }
  }

  async function look() {
    if (looking || document.hidden) return;
    looking = true;
    try {
      for (const v of all()) await lookAt(v);
    } finally {
      looking = false;
    }
  }
  setInterval(look, 1000);

  window.Resume = { copied, look };
})();
