// Chats in windows of their own, and the arrangement of open chats that the next start puts back.
// Loaded before app.js: the functions below only touch the names of the main page's parts when they run,
// never at load.

// The start record the backend puts into an own window before any script runs.
var ALONE = window.__ALONE && typeof window.__ALONE === "object" ? window.__ALONE : null;
// Keys of the chats that own windows hold, as the main window last heard.
var away = new Set();

(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  const gate = window.corvella;
  // The phone builds its own gateway and has no windows to open.
  if (!shell || !gate || gate.far) return;
  const call = (cmd, args) =>
    shell.invoke(cmd, args).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
  const hearMain = (event, fn) => shell.listen(event, (e) => fn(e.payload), { target: "main" });
  Object.assign(gate, {
    chatWindow: (key, title, open) => call("chat_window", { key, title, open }),
    saveOne: (chat) => call("save_one", { chat }),
    away: () => call("away", {}),
    keepLayout: (layout) => call("keep_layout", { layout }),
    onAway: (fn) => hearMain("away", fn),
    onChatSaved: (fn) => hearMain("chat-saved", fn),
  });
})();

(() => {
  const gate = () => window.corvella;
  const fromKey = (chat) =>
    chat && chat.from && chat.from.app != null && chat.from.id != null ? `${chat.from.app}:${chat.from.id}` : null;
  const firstPane = (chat) => (chat && Array.isArray(chat.panes) ? chat.panes[0] : null);
  const count = (chat) => {
    const p = firstPane(chat);
    return p && Array.isArray(p.messages) ? p.messages.length : 0;
  };
  const weight = (n) => (typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 1);
  const round = (n) => Math.round(n * 1e4) / 1e4;
  const saved = (chat) => chats.includes(chat);

  let laid = "";
  let keepTimer = 0;

  window.isAway = (chat) => {
    if (!chat) return false;
    if (away.has(chat.id)) return true;
    const k = fromKey(chat);
    return !!(k && away.has(k));
  };

  window.ownWindow = async (chat, app, them) => {
    if (ALONE) return;
    const v = chat
      ? all().find((x) => x.chat === chat)
      : all().find((x) => x.chat.from && x.chat.from.app === app && x.chat.from.id === them.id);
    let key;
    if (!chat) key = `${app}:${them.id}`;
    else if (!away.has(chat.id) && fromKey(chat) && away.has(fromKey(chat))) key = fromKey(chat);
    else key = chat.id;
    const where = v || view;
    const out = away.has(key);
    if (!out) {
      const c = chat || (v && v.chat);
      const p = firstPane(c);
      if (p && busy[p.id]) {
        note("This chat is writing an answer. Open it in a new window when it is done.", where);
        return;
      }
      if ((chat && chat.loading) || (v && v.chat.loading)) {
        note("The chat is still opening.", where);
        return;
      }
    }
    const text = v ? v.text.value : "";
    // The new window reads its chat from the saved list, so the list must be on disk first.
    if (!out) {
      try {
        await saveNow();
      } catch {
        // the window still opens; its page shows what the list holds
      }
    }
    const title = (chat ? chat.title : them && them.title) || "New chat";
    const open = chat ? { chat: chat.id, text } : { app, id: them.id, text };
    try {
      await gate().chatWindow(key, title, open);
    } catch (e) {
      note(plain(e), where);
      return;
    }
    away.add(key);
    if (v) {
      if (v.talking && typeof stopTalk === "function") stopTalk(v, true);
      if (typeof stopVoiceMode === "function") stopVoiceMode(v);
      v.text.value = "";
      if (all().length > 1) shutView(v);
      else fresh(v);
    }
    drawChats();
  };

  window.farOf = (get, app, them) => ({
    away: () => {
      const c = get();
      return c ? isAway(c) : away.has(`${app}:${them.id}`);
    },
    open: () => ownWindow(get() || null, app, them),
  });

  window.startAlone = () => {
    if (!ALONE) return;
    document.body.classList.add("alone");
    // The window holds one chat for its whole life; "New chat" must not swap it out.
    window.addEventListener("click", (e) => {
      if (e.target instanceof Element && e.target.closest("#new")) {
        e.stopImmediatePropagation();
        e.preventDefault();
      }
    }, true);
    const open = ALONE.open && typeof ALONE.open === "object" ? ALONE.open : {};
    const found = open.chat != null ? chats.find((c) => c.id === open.chat) : null;
    const v = newView(found || blank());
    cols = [{ w: 1, list: [v] }];
    view = null;
    work(v);
    arrange();
    draw();
    if (!found) {
      if (open.app) {
        const list = shelf && shelf[open.app];
        const known = Array.isArray(list) ? list.find((x) => x && x.id === open.id) : null;
        openOther(open.app, known || { id: open.id, title: ALONE.title }, v);
      } else note("That chat is not there any more.", v);
    }
    if (open.text) {
      v.text.value = open.text;
      size(v);
      drawGo(v);
    }
    if (found) ready(found);
    v.text.focus();
  };

  window.saveAlone = () => {
    const v = all()[0];
    if (!v || !count(v.chat)) return Promise.resolve();
    return gate().saveOne(v.chat);
  };

  window.hearWindows = () => {
    const g = gate();
    if (ALONE || !g || typeof g.onAway !== "function") return;
    g.onAway((keys) => {
      away = new Set(Array.isArray(keys) ? keys : []);
      drawChats();
    });
    g.onChatSaved((x) => {
      if (!x || typeof x !== "object") return;
      const i = chats.findIndex((c) => c.id === x.id);
      if (i < 0) chats = [x, ...chats];
      else if (count(x) > count(chats[i])) chats = [x, ...chats.filter((_, j) => j !== i)];
      else chats = chats.map((c, j) => (j === i ? x : c));
      drawChats();
    });
  };

  window.layoutNow = () => {
    let here = 0;
    let i = 0;
    const record = cols.map((c) => ({
      w: round(c.w),
      list: c.list.map((v) => {
        if (v === view) here = i;
        i++;
        const keep = saved(v.chat);
        const f = v.chat.from;
        return {
          h: round(v.h),
          chat: keep ? v.chat.id : null,
          from: !keep && f && f.app ? { app: f.app, id: f.id, title: f.title ?? v.chat.title ?? "" } : null,
        };
      }),
    }));
    return { cols: record, here };
  };

  window.keepLayout = (now) => {
    const g = gate();
    if (ALONE || !cols.length || !g || typeof g.keepLayout !== "function") return now ? Promise.resolve() : undefined;
    clearTimeout(keepTimer);
    keepTimer = 0;
    const go = () => {
      const text = JSON.stringify(layoutNow());
      if (text === laid) return Promise.resolve();
      laid = text;
      return g.keepLayout(JSON.parse(text)).catch((e) => {
        laid = "";
        throw e;
      });
    };
    if (now) return go();
    // Dragging the line between two chats changes the layout on every move; write it once at the end.
    keepTimer = setTimeout(() => {
      keepTimer = 0;
      go().catch(() => {});
    }, 500);
    return undefined;
  };

  window.restoreLayout = (layout) => {
    if (ALONE || !layout || typeof layout !== "object" || !Array.isArray(layout.cols)) return false;
    const used = new Set();
    const later = [];
    const out = [];
    for (const c of layout.cols) {
      if (!c || !Array.isArray(c.list)) continue;
      const list = [];
      for (const e of c.list) {
        if (!e || typeof e !== "object") continue;
        let chat = null;
        if (e.chat != null) {
          chat = chats.find((x) => x.id === e.chat);
          if (!chat) continue;
        }
        const other = e.from && e.from.app && e.from.id != null ? e.from : null;
        const key = chat ? chat.id : other ? `${other.app}:${other.id}` : null;
        if (key && used.has(key)) continue;
        if (key) used.add(key);
        if (chat && fromKey(chat)) used.add(fromKey(chat));
        const v = newView(chat || blank());
        v.h = weight(e.h);
        if (!chat && other) later.push({ v, other });
        list.push(v);
      }
      if (list.length) out.push({ w: weight(c.w), list });
    }
    const views = out.flatMap((c) => c.list);
    if (!views.length || (views.length === 1 && !later.length && !saved(views[0].chat))) return false;
    cols = out;
    view = null;
    work((Number.isInteger(layout.here) && views[layout.here]) || views[0]);
    laid = JSON.stringify(layoutNow());
    arrange();
    draw();
    for (const { v, other } of later) {
      const list = shelf && shelf[other.app];
      const known = Array.isArray(list) ? list.find((x) => x && x.id === other.id) : null;
      openOther(other.app, known || { id: other.id, title: other.title }, v);
    }
    if (view && !view.chat.loading) ready(view.chat);
    return true;
  };
})();
