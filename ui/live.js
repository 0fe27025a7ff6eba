// The chat mirror between the PC's main window and the phones: each side sends what changed in its chat
// list and takes in what the other sent. The PC runs every answer; a phone hands its question over with
// "run" and shows the PC's answer as it is written. Loaded before app.js, so that the gateway's load and
// save are wrapped before the main page's parts (app.js to start.js) first call them; the page's names are
// used only once it has loaded.
(() => {
  const S = window.corvella;
  const shell = window.__CORVELLA_INTERNALS__;
  const phone = !!(S && S.far);
  const pc = !phone && !!S && typeof S.remoteSync === "function" && !!shell && shell.label === "main";
  if (!phone && !pc) return;

  const sent = new Map(); // chat id -> its JSON text as the other side last had it
  let order = "";
  let lastLive = "[]";
  let on = phone;
  // The backend's news that comes before the window has its list waits for it: the page's load puts the
  // rows and then their messages in place of whatever was taken in meanwhile, and a run handed over for a
  // chat not there yet would be lost. Once the list is read and the server's state is known, it is taken
  // in the order it came.
  let held = pc ? [] : null;
  const hear = (fn) => (e) => (held ? held.push(() => fn(e)) : fn(e));

  const panesOf = (chat) => (chat && Array.isArray(chat.panes) ? chat.panes : []);
  const mirrorOf = (pane) => busy[pane.id] && busy[pane.id].mirror;
  const writingHere = (chat) => panesOf(chat).some((p) => busy[p.id] && !busy[p.id].mirror);
  const showing = (chat) => panesOf(chat).some(mirrorOf);
  const findLocal = (id) => chats.find((c) => c.id === id) || all().map((v) => v.chat).find((c) => c && c.id === id);
  const liveHere = () => Object.values(busy).filter((j) => j && !j.mirror).map((j) => [j.pane, j.t0]);

  const build = (force) => {
    const delta = {};
    const changed = [];
    for (const chat of chats) {
      if (phone && showing(chat)) continue;
      const text = JSON.stringify(chat);
      if (sent.get(chat.id) === text) continue;
      sent.set(chat.id, text);
      changed.push(chat);
    }
    if (changed.length) delta.chats = changed;
    const ids = new Set(chats.map((c) => c.id));
    const gone = [...sent.keys()].filter((id) => !ids.has(id));
    for (const id of gone) sent.delete(id);
    if (gone.length) delta.gone = gone;
    const now = chats.map((c) => c.id);
    if (now.join(",") !== order) {
      order = now.join(",");
      delta.order = now;
    }
    if (pc) {
      const live = JSON.stringify(liveHere());
      if (live !== lastLive || force) {
        lastLive = live;
        delta.live = JSON.parse(live);
      }
    }
    return Object.keys(delta).length ? delta : null;
  };

  const send = (force) => {
    if (!on) return;
    const delta = build(force);
    if (!delta) return;
    const sending = pc ? S.remoteSync(delta) : S.sync(delta);
    Promise.resolve(sending).catch(() => {});
  };

  const stopShowing = (paneId) => {
    const job = busy[paneId];
    if (!job || !job.mirror) return;
    clearInterval(job.tick);
    if (typeof stopDraw === "function") stopDraw(job);
    delete busy[paneId];
  };
  const drop = (chat) => {
    for (const p of panesOf(chat)) stopShowing(p.id);
    chats = chats.filter((c) => c !== chat);
    const v = viewOf(chat);
    if (v) shutView(v);
  };
  // The shown copy wins while it is ahead of the incoming one.
  const ahead = (a, b) =>
    String(a.text || "").length > String(b.text || "").length ||
    (a.steps || []).length > (b.steps || []).length ||
    (a.changes || []).length > (b.changes || []).length;
  const redrawAnswer = (job, pane) => {
    if (isWaiting(job.m)) return;
    if (typeof drawSoon === "function") drawSoon(job);
    else swap(pane, job.m);
  };

  // Which answers of an updated chat this phone shows as being written.
  const follow = (chat, live, started) => {
    for (const pane of panesOf(chat)) {
      const msgs = Array.isArray(pane.messages) ? pane.messages : [];
      const last = msgs[msgs.length - 1];
      const running = live ? live.has(pane.id) : !!mirrorOf(pane);
      if (!running || !last || last.role !== "assistant") {
        stopShowing(pane.id);
        continue;
      }
      const job = busy[pane.id];
      if (job && job.mirror) {
        if (ahead(job.m, last)) msgs[msgs.length - 1] = job.m;
        else job.m = last;
        continue;
      }
      if (job) continue;
      const before = msgs[msgs.length - 2];
      const shown = {
        pane: pane.id, m: last, t0: (live && live.get(pane.id)) || Date.now(), pin: before && before.role === "user" ? before : last,
        mirror: true, tok: 0, extra: 0, wait: 0, off: false,
      };
      shown.tick = shown.clock = setInterval(() => redrawAnswer(shown, pane), 1000);
      busy[pane.id] = shown;
      started.add(chat);
    }
  };

  const apply = (delta) => {
    if (!delta || typeof delta !== "object") return;
    const table = typeof shown !== "undefined" && shown instanceof Map ? shown : typeof diffs !== "undefined" ? diffs : null;
    if (table && Array.isArray(delta.waiting)) {
      for (const card of delta.waiting) {
        if (!card || card.id == null) continue;
        table.set(card.id, Array.isArray(card.diff) ? card.diff : Array.isArray(card.lines) ? card.lines : []);
      }
    }
    const live = Array.isArray(delta.live) ? new Map(delta.live.filter(Array.isArray).map(([p, t]) => [p, t])) : null;
    const updated = new Set();
    const started = new Set();
    const incoming = Array.isArray(delta.chats) ? delta.chats.filter((c) => c && typeof c === "object" && typeof c.id === "string") : [];
    for (const c of incoming) {
      const local = findLocal(c.id);
      if (local && writingHere(local)) continue;
      const text = JSON.stringify(c);
      sent.set(c.id, text);
      if (pc && local && JSON.stringify(local) === text) continue;
      if (!local) {
        chats = [c, ...chats];
        updated.add(c);
        continue;
      }
      // In place, so that an open chat keeps its view and its panes their objects.
      const before = new Map(panesOf(local).map((p) => [p.id, p]));
      for (const k of Object.keys(local)) if (!(k in c)) delete local[k];
      Object.assign(local, c);
      local.panes = panesOf(c).map((p) => {
        const old = before.get(p.id);
        if (!old) return p;
        for (const k of Object.keys(old)) if (!(k in p)) delete old[k];
        return Object.assign(old, p);
      });
      updated.add(local);
    }
    for (const id of Array.isArray(delta.gone) ? delta.gone : []) {
      sent.delete(id);
      const local = findLocal(id);
      if (local && !writingHere(local)) drop(local);
    }
    if (delta.full === true) {
      const ids = new Set(incoming.map((c) => c.id));
      for (const local of [...chats]) {
        if (ids.has(local.id)) continue;
        sent.delete(local.id);
        if (!writingHere(local)) drop(local);
      }
    }
    if (Array.isArray(delta.order)) {
      const at = new Map(delta.order.map((id, i) => [id, i]));
      chats = [...chats].sort((a, b) => (at.has(a.id) ? at.get(a.id) : -1) - (at.has(b.id) ? at.get(b.id) : -1));
      order = chats.map((c) => c.id).join(",");
    }
    if (phone) {
      for (const chat of updated) follow(chat, live, started);
      if (live) {
        for (const [paneId, job] of Object.entries(busy)) {
          if (!job || !job.mirror || live.has(paneId)) continue;
          stopShowing(paneId);
          const chat = chats.find((c) => panesOf(c).some((p) => p.id === paneId));
          if (chat) updated.add(chat);
        }
      }
    }
    // The other side now has what this window holds, in this window's order of keys.
    for (const chat of updated) if (sent.has(chat.id)) sent.set(chat.id, JSON.stringify(chat));
    for (const chat of updated) {
      const v = viewOf(chat);
      if (!v) continue;
      if (started.has(chat)) {
        const job = panesOf(chat).map((p) => busy[p.id]).find((j) => j && j.mirror);
        if (job) {
          v.pin = job.pin;
          v.held = true;
        }
      }
      drawView(v);
      if (started.has(chat) && typeof toTop === "function") toTop(v);
    }
    drawChats();
    if (pc) save();
  };

  const remember = () => {
    sent.clear();
    for (const chat of chats) sent.set(chat.id, JSON.stringify(chat));
    order = chats.map((c) => c.id).join(",");
  };

  // The page's own functions, taken over once the page's parts have defined them and taken the list.
  const takeOver = (got) => {
    remember();
    const ownAnswer = answer;
    if (phone) {
      answer = async (chat, useKey) => {
        if (panesOf(chat).some((p) => busy[p.id])) return;
        sent.set(chat.id, JSON.stringify(chat));
        const v = viewOf(chat);
        if (v) drawView(v);
        drawChats();
        try {
          await S.run(chat, !!useKey);
        } catch (e) {
          note(plain(e), viewOf(chat) || view);
        }
      };
      const live = got && Array.isArray(got.live) ? got.live : [];
      const panes = new Set(live.filter(Array.isArray).map(([p]) => p));
      const running = chats.filter((c) => panesOf(c).some((p) => panes.has(p.id)));
      if (running.length) apply({ chats: running.map((c) => JSON.parse(JSON.stringify(c))), live, waiting: got.waiting });
      return;
    }
    answer = (chat, ...rest) => {
      const done = ownAnswer(chat, ...rest);
      send();
      return Promise.resolve(done).finally(() => send());
    };
    const read = typeof listRead !== "undefined" ? listRead : null;
    Promise.resolve(S.remoteState())
      .then((state) => (on = !!(state && state.serving)), () => {})
      .then(() => read)
      .then(() => {
        const waiting = held || [];
        held = null;
        for (const take of waiting) take();
        // Phones that came while the window was starting have had nothing from it yet.
        send(true);
      });
  };

  const wrapLoad = (name) => {
    const own = S[name];
    if (typeof own !== "function") return;
    S[name] = (...args) =>
      Promise.resolve(own.apply(S, args)).then((got) => {
        setTimeout(() => takeOver(got), 0);
        return got;
      });
  };
  wrapLoad("load");
  if (pc) wrapLoad("loadRows");

  const ownSave = S.save;
  S.save = (...args) => {
    if (phone) {
      send();
      return Promise.resolve();
    }
    const saving = Promise.resolve(ownSave.apply(S, args));
    saving.then(() => send(), () => send());
    return saving;
  };

  if (phone) {
    S.onSync(apply);
    return;
  }
  shell.listen("remote-chats", hear((e) => apply(e.payload)), { target: shell.label });
  shell.listen("remote", hear((e) => {
    const r = e.payload;
    if (!r || typeof r !== "object") return;
    if (r.what === "state") {
      const was = on;
      on = !!r.serving;
      if (on && !was) {
        sent.clear();
        order = "";
        send(true);
      }
    } else if (r.what === "joined") {
      send(true);
    } else if (r.what === "run") {
      const chat = findLocal(r.chat);
      if (chat && !panesOf(chat).some((p) => busy[p.id])) answer(chat, !!r.useKey);
    } else if (r.what === "stop") {
      const job = busy[r.pane];
      if (job && !job.mirror && !job.off) {
        job.off = true;
        Promise.resolve(S.stop(job.pane)).catch(() => {});
      }
    }
  }), { target: shell.label });
})();
