// The Browser tab of a chat view: the address bar, the notes of the chat's browser, its dev server, and
// the box that the backend lays the chat's browser over. The page keeps telling the backend where that
// box is, and follows the chats so that a browser whose chat left is closed. Loaded after the main page's
// parts (app.js to start.js) and the work panel, whose functions it uses.
(() => {
  // The browser lies over the main window only; a chat's own window and the phone have none.
  const shell = window.__CORVELLA_INTERNALS__;
  if (!shell || shell.label !== "main" || !S || typeof S.browserGo !== "function") return;

  // Anything drawn over the box would lie under the browser, which is a view of its own above the page.
  // This page's drag markers are ".lifted" and ".target", and its composer's list is ".cpop".
  const COVER = "dialog[open], #menu:not([hidden]), body.sb-peek aside, .spot, .tag, .pop:not([hidden]), " +
    "div.lifted, div.target, .cpop:not([hidden])";
  const FAST = 40;
  const SLOW = 250;
  const FOLLOW = 250;
  const TEXT = {
    placeholder: "Type an address, like localhost:3000",
    signin: "Sign in here yourself. The AI does not type passwords: tell it to go on when you are done.",
    blocked: (host) => `The page tried to open ${host}. It stayed here.`,
    noChat: "Open a chat first.",
    withPlan: "Nothing open yet. Start the dev server, or type an address.",
    bare: "Nothing open yet. Type an address, or ask the AI to check its work.",
    other: "The browser shows in the chat you are using. Click this chat to bring it here.",
  };

  DID.browse = ["Browser:", times("used the browser")];
  ACT.site = ["Open website", "Allowed"];

  // pane id -> {url, loading, bad, signin, blocked, dev}
  const panes = new Map();
  // The panes that may have a browser in the backend.
  const made = new Set();
  const insts = new Set();
  let had = null;
  let owner = null;
  let sent = "";
  let sending = false;
  let again = false;

  const stateOf = (pane) => {
    let s = panes.get(pane);
    if (!s) {
      s = { url: "", loading: false, bad: "", signin: false, blocked: null, dev: {} };
      panes.set(pane, s);
    }
    return s;
  };
  const paneIn = (v) => (v && v.chat && v.chat.panes && v.chat.panes[0] ? v.chat.panes[0].id : null);
  const folderIn = (v) => (v && v.chat && v.chat.folder) || "";
  const said = (e) => String((e && e.message) || e || "").replace(/^Error: /, "");
  const running = (d) => d.state === "starting" || d.state === "running";

  // ---- the panel ----
  function button(cls, text, title, fn) {
    const b = make("button", cls, text);
    b.type = "button";
    if (title) b.title = title;
    b.addEventListener("click", fn);
    return b;
  }

  function find(v) {
    for (const p of insts) if (p.view === v) return p;
    return null;
  }

  function of(v) {
    const known = find(v);
    if (known) return known;
    if (!v || !v.work || !v.work.browser) return null;
    const p = { view: v, pane: undefined, folder: undefined, on: false, plan: null, showOut: true, drawn: "" };
    p.el = make("div", "wpanel");
    const bar = make("div", "wbar");
    p.back = button("wnav", "‹", "Back", () => p.pane && S.browserNav(p.pane, "back").catch(() => {}));
    p.reload = button("wnav", "↻", "Reload", () => p.pane && S.browserNav(p.pane, "reload").catch(() => {}));
    p.back.setAttribute("aria-label", "Back");
    p.reload.setAttribute("aria-label", "Reload");
    p.form = make("form", "waddr");
    p.input = make("input");
    p.input.type = "text";
    p.input.placeholder = TEXT.placeholder;
    p.input.setAttribute("aria-label", "Address");
    p.input.spellcheck = false;
    p.input.autocomplete = "off";
    p.input.setAttribute("autocapitalize", "off");
    p.form.append(p.input);
    p.form.addEventListener("submit", (e) => {
      e.preventDefault();
      submit(p, p.input.value);
    });
    bar.append(p.back, p.reload, p.form);
    p.note = make("div", "wnote");
    p.dev = make("div", "wdev");
    p.devGo = button("wbtn", "", "", () => devClick(p));
    p.devCmd = make("code", "wshow");
    p.devState = make("span", "wword");
    p.outBtn = button("wbtn", "", "", () => {
      p.showOut = !p.showOut;
      draw(p);
    });
    p.dev.append(p.devGo, p.devCmd, p.devState, p.outBtn);
    p.out = make("pre", "wout");
    p.box = make("div", "wbox");
    p.load = make("div", "wload");
    p.load.append(make("i"));
    p.empty = make("p", "wempty");
    p.other = make("p", "wother", TEXT.other);
    p.box.append(p.load, p.empty, p.other);
    p.el.append(bar, p.note, p.dev, p.out, p.box);
    v.work.browser.append(p.el);
    insts.add(p);
    follow();
    return p;
  }

  function drop(p) {
    insts.delete(p);
    p.el.remove();
    if (owner === p) owner = null;
    if (had === p) had = null;
  }

  function submit(p, typed) {
    const pane = p.pane;
    if (!pane || !String(typed).trim()) return Promise.resolve();
    return S.browserGo(pane, typed).then((url) => {
      const s = stateOf(pane);
      s.url = url;
      s.loading = true;
      s.bad = "";
      made.add(pane);
      p.input.blur();
    }, (e) => {
      stateOf(pane).bad = said(e);
    }).then(() => {
      drawPane(pane);
      place();
    });
  }

  function devClick(p) {
    if (paneIn(p.view) !== p.pane || folderIn(p.view) !== p.folder) {
      follow();
      return;
    }
    const pane = p.pane;
    if (!pane) return;
    const s = stateOf(pane);
    p.devGo.disabled = true;
    if (running(s.dev)) {
      S.browserDevStop(pane).catch(() => {});
      return;
    }
    if (!p.plan) return;
    s.dev = { state: "starting" };
    made.add(pane);
    drawPane(pane);
    S.browserDevStart(pane, p.folder, p.plan.show).catch((e) => {
      stateOf(pane).dev = { state: "ended", why: said(e) };
      drawPane(pane);
    });
  }

  // ---- drawing ----
  function drawNote(p, s) {
    const parts = [];
    let ask = false;
    if (s.bad) parts.push(make("span", "", s.bad));
    else if (s.signin) {
      ask = true;
      parts.push(make("span", "", TEXT.signin), button("wbtn", "Hide", "", () => {
        s.signin = false;
        drawPane(p.pane);
      }));
    } else if (s.blocked) {
      ask = true;
      const { url, host } = s.blocked;
      parts.push(make("span", "", TEXT.blocked(host)), button("wbtn", `Open ${host}`, "", () => {
        p.input.value = url;
        s.blocked = null;
        submit(p, url);
      }), button("wbtn", "Hide", "", () => {
        s.blocked = null;
        drawPane(p.pane);
      }));
    }
    p.note.replaceChildren(...parts);
    p.note.classList.toggle("ask", ask);
    p.note.hidden = !parts.length;
  }

  function drawDev(p, s) {
    const d = s.dev;
    const show = !!p.plan || running(d);
    p.dev.hidden = !show;
    const out = typeof d.out === "string" ? d.out : "";
    if (show) {
      const on = running(d);
      p.devGo.textContent = on ? "Stop dev server" : "Start dev server";
      p.devGo.title = on ? "Stops it, and everything it started" : `Runs ${p.plan ? p.plan.show : ""} in this chat's folder`;
      p.devGo.disabled = !on && !p.plan;
      p.devCmd.textContent = (p.plan && p.plan.show) || d.show || "";
      let word = "";
      if (d.state === "starting") word = "Starting";
      else if (d.state === "running") word = "Running";
      else if (d.state === "ended") word = d.why || `It stopped${d.code != null ? ` (code ${d.code})` : ""}`;
      else if (d.state === "stopped") word = "Stopped";
      p.devState.textContent = word;
      p.outBtn.textContent = p.showOut && out ? "Hide output" : "Output";
      p.outBtn.disabled = !out;
    }
    const shown = show && p.showOut && !!out;
    const was = !p.out.hidden && p.out.textContent;
    if (p.out.textContent !== out) p.out.textContent = out;
    p.out.hidden = !shown;
    if (shown && was !== out) p.out.scrollTop = p.out.scrollHeight;
  }

  function draw(p) {
    const pane = p.pane;
    const s = pane ? stateOf(pane) : { url: "", loading: false, bad: "", signin: false, blocked: null, dev: {} };
    const url = s.url && s.url !== "about:blank" ? s.url : "";
    if (document.activeElement !== p.input && p.input.value !== url) p.input.value = url;
    p.back.disabled = p.reload.disabled = !s.url;
    p.load.hidden = !(s.loading || s.dev.state === "starting");
    drawNote(p, s);
    drawDev(p, s);
    let empty = "";
    if (!pane) empty = TEXT.noChat;
    else if (!s.url) empty = p.plan ? TEXT.withPlan : TEXT.bare;
    p.empty.textContent = empty;
    p.empty.hidden = !empty;
    p.other.hidden = !(p.on && s.url && owner && owner !== p);
  }

  function drawPane(pane) {
    for (const p of insts) if (p.pane === pane) draw(p);
  }

  // ---- where the browser stands ----
  function choose() {
    const shown = [...insts].filter((p) => p.on);
    const next = shown.find((p) => p.view === view) || (had && shown.includes(had) ? had : null) || shown[0] || null;
    if (next !== owner) {
      const old = owner;
      owner = next;
      if (old && insts.has(old)) draw(old);
      if (next) draw(next);
    }
    if (next) had = next;
    return next;
  }

  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  function wanted() {
    const p = choose();
    if (!p || !p.pane || !stateOf(p.pane).url) return null;
    const work = p.view.work && p.view.work.el;
    if (!work || work.hidden || !work.isConnected) return null;
    const r = p.box.getBoundingClientRect();
    if (r.width <= 20 || r.height <= 20) return null;
    if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return null;
    for (const el of document.querySelectorAll(COVER)) {
      const c = el.getBoundingClientRect();
      if (c.width > 0 && c.height > 0 && meets(r, c)) return null;
    }
    const z = zoomNow();
    return { pane: p.pane, rect: [r.left, r.top, r.width, r.height].map((n) => Math.round(n * z)) };
  }

  // Sent only when it changed, one send at a time, so that an older placement never lands after a newer.
  function place() {
    const w = wanted() || { pane: null, rect: null };
    const text = JSON.stringify(w);
    if (text === sent) return;
    if (sending) {
      again = true;
      return;
    }
    sending = true;
    sent = text;
    S.browserPlace(w.pane, w.rect).catch(() => {
      if (sent === text) sent = "";
    }).finally(() => {
      sending = false;
      if (again) {
        again = false;
        place();
      }
    });
  }

  function look() {
    place();
    setTimeout(look, [...insts].some((p) => p.on) ? FAST : SLOW);
  }

  // ---- following the chats ----
  // The placement is looked at again only when something changed: the look's own timer does the rest.
  function follow() {
    const views = all();
    const shown = new Set(views.map(paneIn).filter(Boolean));
    let changed = false;
    for (const pane of [...made]) {
      if (shown.has(pane) || busy[pane]) continue;
      made.delete(pane);
      panes.delete(pane);
      changed = true;
      S.browserClose(pane).catch(() => {});
    }
    for (const p of [...insts]) {
      if (views.includes(p.view) && p.view.work) continue;
      drop(p);
      changed = true;
    }
    for (const p of insts) {
      const pane = paneIn(p.view);
      const folder = folderIn(p.view);
      if (pane === p.pane && folder === p.folder) continue;
      changed = true;
      p.pane = pane;
      p.folder = folder;
      p.plan = null;
      draw(p);
      if (!pane || !folder) continue;
      S.browserDev(folder).then((plan) => {
        if (!insts.has(p) || p.pane !== pane || p.folder !== folder) return;
        p.plan = plan && typeof plan === "object" ? plan : null;
        draw(p);
      }, () => {});
    }
    if (changed) place();
  }

  // ---- what the backend says ----
  S.onBrowser((e) => {
    if (!e || typeof e !== "object" || !e.pane) return;
    const pane = String(e.pane);
    made.add(pane);
    const s = stateOf(pane);
    if ("url" in e) {
      if (!e.loading && e.url !== s.url) s.signin = false;
      s.url = e.url || "";
      s.loading = !!e.loading;
      s.bad = "";
    }
    if (e.blocked) s.blocked = { url: String(e.blocked), host: String(e.host || "") };
    if (e.signin) s.signin = true;
    if (e.dev && typeof e.dev === "object") s.dev = { ...s.dev, ...e.dev };
    const v = all().find((x) => paneIn(x) === pane);
    if (v && typeof W !== "undefined") {
      if (e.open) W.showWeb(v, false);
      else if (e.closed) W.hideWeb(v);
    }
    drawPane(pane);
    place();
  });

  window.Browser = {
    made,
    insts,
    of,
    sync(v, on) {
      const p = find(v) || (on ? of(v) : null);
      if (!p) return;
      if (paneIn(v) !== p.pane) follow();
      if (!!on === p.on) return;
      p.on = !!on;
      if (p.on) had = p;
      draw(p);
      place();
    },
    forget(v) {
      for (const p of [...insts]) if (p.view === v) drop(p);
      place();
    },
    place,
    get where() {
      return sent;
    },
    get pane() {
      return find(view)?.pane ?? null;
    },
    get plan() {
      return find(view)?.plan ?? null;
    },
    get folder() {
      return find(view)?.folder ?? null;
    },
    get on() {
      return !!find(view)?.on;
    },
  };

  addEventListener("resize", place);
  follow();
  setInterval(follow, FOLLOW);
  look();
})();
