// The Work panel beside a chat: what its AI is doing and did, drawn in the look of the company that
// answers, with a row of tabs, a + page for more, the chat's side questions and its browser.
// It only reads the chat as the main page keeps it; the page's functions are used once a chat is open.
const W = (() => {
  const LOOK = {
    claude: { title: "Work", mark: "Claude", icon: "plan", first: ["tasks"],
      tiles: ["browser", "tasks", "diff", "terminal", "bg", "agents", "side"] },
    codex: { title: "Panel", mark: "Codex", icon: "run", first: ["new"],
      tiles: ["browser", "side", "terminal", "page", "diff", "plan", "bg"] },
    gemini: { title: "Overview", mark: "Antigravity", icon: "list", first: ["overview"],
      tiles: ["browser", "diff", "files", "terminal", "side", "art", "agents", "bg", "plan"] },
  };
  const TAB = {
    tasks: ["Tasks", "Steps", "Steps"],
    diff: ["Diff", "Files changed", "Review"],
    terminal: ["Terminal", "Terminal", "Terminal"],
    bg: ["Background", "Background", "Background Tasks"],
    agents: ["Subagents", "Agents", "Subagents"],
    side: ["Side question", "Side chat", "Side Question"],
    plan: ["Plan", "Plan", "Plan"],
    files: ["Files", "Files", "Open File"],
    page: ["Web", "Page", "Web pages"],
    browser: ["Browser", "Browser", "Browser"],
    art: [null, null, "Artifacts"],
    overview: [null, null, "Overview"],
  };
  const KINDS = ["claude", "codex", "gemini"];
  const TAB_ICON = { tasks: "plan", plan: "plan", diff: "diff", terminal: "run", bg: "bg", agents: "agent", side: "side",
    files: "read", page: "web", browser: "web", art: "art", overview: "list" };
  const VERB = { read: "Read", edit: "Edit", find: "Search", list: "List", run: "Run", web: "Web search", page: "Opened",
    see: "Looked at", make: "Picture", agent: "Agent", think: "Thought" };
  const DOT = { run: "Working", done: "Done", failed: "Did not work", stopped: "Stopped" };
  // What the tool server's own calls already show, so the engine's steps of the same work stay out.
  const SHOWN_BY_TOOLS = new Set(["read", "find", "list", "run", "see"]);
  const MOST_CALLS = 300;
  const OUT_TAIL = 3000;
  const NARROW = 720;
  const LEAST_W = 300;

  // Line drawings on a 16-unit square.
  const ICONS = {
    read: ["M4 1.5h5.5L13 5v9.5H4z", "M9.5 1.5V5H13"],
    edit: ["M10.5 2.5l3 3-8 8H2.5v-3z", "M9 4l3 3"],
    find: ["c7 7 4.5", "M10.3 10.3L14 14"],
    list: ["M1.5 4.5V13h13V5.5H8L6.5 3.5h-5z"],
    run: ["M1.5 2.5h13v11h-13z", "M4 6.5l2 1.8-2 1.8", "M7.5 11h4"],
    web: ["c8 8 6.5", "M1.5 8h13", "M8 1.5c2.2 2 2.2 11 0 13M8 1.5c-2.2 2-2.2 11 0 13"],
    see: ["M1.5 2.5h13v11h-13z", "c11 5.5 1.3", "M1.5 11.5l4-4 3.5 3.5 2-2 3.5 3.5"],
    make: ["M8 1.5c.6 3.7 2.8 5.9 6.5 6.5-3.7.6-5.9 2.8-6.5 6.5-.6-3.7-2.8-5.9-6.5-6.5 3.7-.6 5.9-2.8 6.5-6.5z"],
    agent: ["c8 5 3", "M2.5 14.5c.6-3 2.8-4.5 5.5-4.5s4.9 1.5 5.5 4.5"],
    think: ["M5.5 11.5c0-2-2.5-3-2.5-5.5a5 5 0 0 1 10 0c0 2.5-2.5 3.5-2.5 5.5z", "M6 14h4"],
    other: ["c3.5 8 .6", "c8 8 .6", "c12.5 8 .6"],
    diff: ["M3.5 1.5h9v13h-9z", "M8 4v4M6 6h4", "M6 11h4"],
    side: ["M2 3.5h12v8H7l-3.5 3v-3H2z"],
    art: ["M8 1.5l6 3.2v6.6l-6 3.2-6-3.2V4.7z", "M2 4.7l6 3.3 6-3.3M8 8v6.5"],
    bg: ["c8 8 6.5", "M8 4.5V8l2.5 1.8"],
    plan: ["c2.5 4 .6", "c2.5 8 .6", "c2.5 12 .6", "M5.5 4h9M5.5 8h9M5.5 12h9"],
    plus: ["M8 2.5v11M2.5 8h11"],
    check: ["c8 8 6.5", "M5 8.2l2 2 4-4.4"],
    back: ["M10 3L5 8l5 5"],
  };
  const SVG = "http://www.w3.org/2000/svg";
  function icon(key) {
    const parts = ICONS[key] || ICONS.other;
    const el = document.createElementNS(SVG, "svg");
    for (const [k, val] of Object.entries({ viewBox: "0 0 16 16", width: 15, height: 15, fill: "none", stroke: "currentColor",
      "stroke-width": 1.4, "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true", class: "wico" }))
      el.setAttribute(k, val);
    for (const d of parts) {
      let part;
      if (d.startsWith("c")) {
        const [cx, cy, r] = d.slice(1).trim().split(/\s+/);
        part = document.createElementNS(SVG, "circle");
        part.setAttribute("cx", cx);
        part.setAttribute("cy", cy);
        part.setAttribute("r", r);
      } else {
        part = document.createElementNS(SVG, "path");
        part.setAttribute("d", d);
      }
      el.append(part);
    }
    return el;
  }

  function markOf(kind) {
    const el = document.createElementNS(SVG, "svg");
    for (const [k, val] of Object.entries({ viewBox: "0 0 16 16", width: 16, height: 16, "aria-hidden": "true", class: `wmark ${kind}` }))
      el.setAttribute(k, val);
    const add = (tag, attrs) => {
      const p = document.createElementNS(SVG, tag);
      for (const [k, val] of Object.entries(attrs)) p.setAttribute(k, val);
      el.append(p);
    };
    if (kind === "codex") add("rect", { x: 2, y: 2, width: 12, height: 12, rx: 3.5, fill: "none", stroke: "currentColor", "stroke-width": 1.6 });
    else if (kind === "gemini") add("path", { d: "M8 1c.7 4 3 6.3 7 7-4 .7-6.3 3-7 7-.7-4-3-6.3-7-7 4-.7 6.3-3 7-7z", fill: "currentColor" });
    else {
      add("circle", { cx: 8, cy: 8, r: 1.6, fill: "#d97757" });
      for (let i = 0; i < 6; i++) {
        const a = (i * Math.PI) / 3;
        add("line", { x1: 8 + Math.cos(a) * 3.2, y1: 8 + Math.sin(a) * 3.2, x2: 8 + Math.cos(a) * 7, y2: 8 + Math.sin(a) * 7,
          stroke: "#d97757", "stroke-width": 1.8, "stroke-linecap": "round" });
      }
    }
    return el;
  }

  // ---- what the panel reads of a chat ----
  const paneOfChat = (chat) => chat.panes[0];
  const jobOf = (pane) => busy[pane.id] || null;

  function kindOf(chat) {
    const pane = paneOfChat(chat);
    let kind = pane.pick && pane.pick.kind;
    if (kind === "auto") {
      const m = [...(pane.messages || [])].reverse().find((x) => x.used && x.used.kind);
      kind = m ? m.used.kind : null;
    }
    return KINDS.includes(kind) ? kind : "claude";
  }

  function nameOfTab(key, kind) {
    if (key === "new") return kind === "codex" ? "New tab" : "New";
    const names = TAB[key] || TAB.tasks;
    return names[KINDS.indexOf(kind)] || names[0];
  }

  // Keeps one `tool` news item on its answer.
  function tool(answer, item, m) {
    const ans = m && typeof m === "object" ? m : answer;
    if (!ans || !item || typeof item !== "object" || item.id == null) return;
    ans.tools = ans.tools || [];
    let rec = ans.tools.find((t) => t.id === item.id);
    if (!rec) {
      if (!item.kind || ans.tools.length >= MOST_CALLS) return;
      rec = { id: item.id, n: (ans.steps || []).length, t0: Date.now() };
      ans.tools.push(rec);
    }
    for (const [k, val] of Object.entries(item)) {
      if (k === "more" || val === null || val === "") continue;
      rec[k] = val;
    }
    if (typeof rec.out === "string" && rec.out.length > OUT_TAIL) rec.out = rec.out.slice(-OUT_TAIL);
    if (typeof item.more === "string" && item.more) rec.out = ((rec.out || "") + item.more).slice(-OUT_TAIL);
    if (rec.state !== "run" && rec.t0 != null) {
      rec.ms = Date.now() - rec.t0;
      delete rec.t0;
    }
  }

  // An answer's steps and tool calls, merged in the order they came.
  function acts(m, live) {
    const steps = m.steps || [];
    const tools = m.tools || [];
    const mcp = tools.some((t) => t.mcp);
    const out = [];
    let next = 0;
    const step = (s, i) => {
      if (s.kind === "think" && !String(s.text || "").trim()) return;
      if (mcp && SHOWN_BY_TOOLS.has(s.kind)) return;
      out.push({ id: `s${i}`, kind: s.kind || "other", text: s.text || "", out: s.out, links: s.links, pics: s.pics, ms: s.ms,
        parent: s.parent, state: s.done || !live ? "done" : "run", m, tool: false });
    };
    for (const t of tools) {
      const upto = Math.min(t.n || 0, steps.length);
      while (next < upto) step(steps[next], next++);
      const kind = t.kind || "other";
      const state = !t.state || t.state === "run" ? (live ? "run" : "stopped") : t.state;
      out.push({ id: t.id, kind, name: t.name, text: t.input || (kind !== "other" ? t.name || "" : ""), out: t.out, ms: t.ms,
        parent: t.parent, state, m, tool: true });
    }
    while (next < steps.length) step(steps[next], next++);
    return out;
  }

  // How many acts an answer has, without making them: the closed panel's button only counts.
  function actCount(m) {
    const tools = m.tools || [];
    const mcp = tools.some((t) => t.mcp);
    let n = tools.length;
    for (const s of m.steps || []) {
      if (s.kind === "think" && !String(s.text || "").trim()) continue;
      if (mcp && SHOWN_BY_TOOLS.has(s.kind)) continue;
      n++;
    }
    return n;
  }

  function counts(chat) {
    const pane = paneOfChat(chat);
    let n = 0;
    for (const m of pane.messages || []) {
      if (m.role !== "user") n += actCount(m);
      for (const c of m.changes || []) if (c.act !== "run") n++;
    }
    return { job: jobOf(pane), n };
  }

  // The lists drawn from the chat, made once per drawing.
  function lists(chat) {
    const pane = paneOfChat(chat);
    const msgs = pane.messages || [];
    const job = jobOf(pane);
    const turns = [];
    msgs.forEach((m, i) => {
      if (m.role === "user") return;
      const before = msgs[i - 1];
      const live = !!job && job.m === m;
      const list = acts(m, live);
      // Step ids repeat from one answer to the next; a row is known by its answer too.
      for (const a of list) a.key = a.tool ? `t:${a.id}` : `${i}:${a.id}`;
      turns.push({ m, prompt: before && before.role === "user" ? before.text || "" : null, live, acts: list });
    });
    const every = turns.flatMap((t) => t.acts);
    const changes = msgs.flatMap((m) => (m.changes || []).filter((c) => c.act !== "run"));
    const plan = [...msgs].reverse().find((m) => Array.isArray(m.plan) && m.plan.length) || null;
    return { pane, msgs, job, turns, every, changes, plan, runs: every.filter((a) => a.kind === "run"),
      agents: every.filter((a) => a.kind === "agent") };
  }

  // ---- page-wide state ----
  let started = false;
  const folded = new Set();

  function start() {
    if (started) return;
    started = true;
    const had = kept("workHide", []);
    for (const key of Array.isArray(had) ? had : []) if (typeof key === "string") folded.add(key);
    S.onReply((pane, n) => kit.side.news(pane, n));
    document.addEventListener("keydown", keys);
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
  }

  function keys(e) {
    if (!e.ctrlKey) return;
    const v = view;
    if (!v || !v.work) return;
    if (e.altKey && !e.shiftKey && (e.key === "o" || e.key === "O")) {
      e.preventDefault();
      workClick(v);
    } else if (e.shiftKey && !e.altKey && (e.key === "B" || e.key === "b" || e.code === "KeyB")) {
      e.preventDefault();
      showWeb(v, true);
    }
  }

  function release() {
    for (const v of all()) {
      const p = v.work;
      if (!p || !p.held) continue;
      p.held = false;
      if (p.late) {
        p.late = false;
        draw(v);
      }
    }
  }

  // ---- set-up of one chat view ----
  function add(v) {
    start();
    const p = { open: false, tabs: [], at: null, rows: new Set(), kind: null, last: null, held: false, late: false,
      sized: false, frame: 0, comment: null };
    v.work = p;
    p.button = make("button", "wbtn");
    p.button.type = "button";
    p.button.setAttribute("aria-expanded", "false");
    p.button.addEventListener("click", (e) => {
      e.stopPropagation();
      workClick(v);
    });
    p.web = make("button", "wbtn wweb");
    p.web.type = "button";
    p.web.hidden = true;
    p.web.title = "The browser of this chat (Ctrl+Shift+B)";
    p.web.setAttribute("aria-label", "Browser");
    p.web.setAttribute("aria-expanded", "false");
    p.web.append(icon("web"), make("span", "", "Browser"));
    p.web.addEventListener("click", (e) => {
      e.stopPropagation();
      showWeb(v, true);
    });
    const el = make("aside", "work");
    el.hidden = true;
    el.setAttribute("aria-label", "What the AI is doing");
    const edge = make("div", "wedge");
    edge.setAttribute("role", "separator");
    edge.setAttribute("aria-label", "Resize the panel");
    edge.setAttribute("aria-orientation", "vertical");
    edge.addEventListener("pointerdown", (e) => drag(e, v));
    edge.addEventListener("dblclick", () => setWidth(0, true));
    p.head = make("div", "whead");
    p.tabRow = make("div", "wtabs");
    p.tabRow.setAttribute("role", "tablist");
    p.body = make("div", "wbody");
    p.browser = make("div", "wbrowser");
    p.browser.hidden = true;
    p.sideBox = kit.side.box(v);
    p.sideBox.hidden = true;
    el.append(edge, p.head, p.tabRow, p.body, p.browser, p.sideBox);
    el.addEventListener("pointerdown", () => (p.held = true));
    el.addEventListener("focusout", () => setTimeout(() => {
      if (p.late && !el.contains(document.activeElement) && !p.held) {
        p.late = false;
        draw(v);
      }
    }, 0));
    p.el = el;
    v.el.append(el);
    if (window.ResizeObserver) {
      const watch = new ResizeObserver(() => {
        fit(v);
        p.placed = false;
        if (p.open) draw(v);
      });
      watch.observe(v.el);
      if (v.form) watch.observe(v.form);
      // The log gives way to the bars above it (another app's, the own copy's, the goal's): the panel too.
      // Its border box is watched, as its padding follows the open panel.
      if (v.log) watch.observe(v.log, { box: "border-box" });
    }
  }

  function box() {
    // The message box's approval-mode picker already says how the chat asks; nothing to add here.
  }

  // ---- the width ----
  function fit(v) {
    const p = v.work;
    if (!p) return;
    const narrow = v.el.clientWidth < NARROW;
    if (p.el.classList.contains("full") !== narrow) p.el.classList.toggle("full", narrow);
    const beside = p.open && !narrow;
    if (v.el.classList.contains("worked") !== beside) v.el.classList.toggle("worked", beside);
  }

  // The width lives on the chat as --work-w, which the panel and the chat's messages beside it both read.
  function applyWidth(v, w) {
    if (!v.work) return;
    if (w > 0) v.el.style.setProperty("--work-w", `min(${w}px, calc(100% - 24px))`);
    else v.el.style.removeProperty("--work-w");
  }

  function setWidth(w, store) {
    for (const v of all()) applyWidth(v, w);
    if (store) keepIn("workW", w);
  }

  function drag(e, v) {
    if (e.button !== 0) return;
    e.preventDefault();
    const p = v.work;
    const x0 = e.clientX;
    const w0 = p.el.offsetWidth;
    let w = w0;
    const move = (ev) => {
      const most = Math.max(LEAST_W, v.el.clientWidth - 24);
      w = Math.round(Math.max(LEAST_W, Math.min(most, w0 + (x0 - ev.clientX))));
      setWidth(w, false);
    };
    const up = () => {
      window.removeEventListener("pointermove", move, true);
      window.removeEventListener("pointerup", up, true);
      window.removeEventListener("pointercancel", up, true);
      if (w !== w0) keepIn("workW", w);
    };
    window.addEventListener("pointermove", move, true);
    window.addEventListener("pointerup", up, true);
    window.addEventListener("pointercancel", up, true);
  }

  // ---- opening and closing ----
  function backTab(p) {
    if (p.last && p.tabs.includes(p.last)) return p.last;
    return p.tabs.find((k) => k !== "browser") || LOOK[p.kind || "claude"].first[0];
  }

  function workClick(v) {
    const p = v.work;
    if (!p) return;
    if (p.open && p.at === "browser") {
      goTo(p, backTab(p));
      draw(v);
      return;
    }
    if (!p.open && p.at === "browser") goTo(p, backTab(p));
    toggle(v);
  }

  function goTo(p, key) {
    if (!p.tabs.includes(key)) p.tabs.push(key);
    p.at = key;
  }

  function openTab(v, key, go = true) {
    const p = v.work;
    if (!p) return;
    if (!p.kind) settle(v);
    if (!p.tabs.includes(key)) {
      const plus = p.at === "new" ? p.tabs.indexOf("new") : -1;
      if (plus >= 0) p.tabs.splice(plus, 1, key);
      else p.tabs.push(key);
    } else if (go && p.at === "new" && key !== "new") p.tabs = p.tabs.filter((k) => k !== "new");
    if (go) p.at = key;
    draw(v);
  }

  function closeTab(v, key) {
    const p = v.work;
    const i = p.tabs.indexOf(key);
    if (i < 0) return;
    p.tabs.splice(i, 1);
    if (!p.tabs.length) p.tabs = [...LOOK[p.kind || "claude"].first];
    if (p.last === key) p.last = null;
    if (p.at === key || !p.tabs.includes(p.at)) p.at = p.tabs[Math.max(0, i - 1)] || p.tabs[0];
    draw(v);
  }

  function showWeb(v, user) {
    const p = v && v.work;
    if (!p) return;
    if (!p.kind) settle(v);
    if (p.open && p.at === "browser") {
      if (user) toggle(v, false);
      return;
    }
    if (!p.open) {
      goTo(p, "browser");
      toggle(v, true);
      return;
    }
    if (!p.tabs.includes("browser")) p.tabs.push("browser");
    if (user) p.at = "browser";
    draw(v);
  }

  function hideWeb(v) {
    const p = v && v.work;
    if (p && p.open && p.at === "browser") toggle(v, false);
  }

  function toggle(v, on) {
    const p = v && v.work;
    if (!p) return;
    const next = on === undefined ? !p.open : !!on;
    if (!p.kind) settle(v);
    p.open = next;
    p.placed = false;
    if (!next) kit.side.drop(v);
    draw(v);
  }

  // The look of the chat, and the tabs that come with a new one.
  function settle(v) {
    const p = v.work;
    const kind = kindOf(v.chat);
    if (kind !== p.kind) {
      const web = p.tabs.includes("browser");
      const onWeb = p.at === "browser";
      p.tabs = [...LOOK[kind].first];
      p.at = p.tabs[0];
      if (web) {
        p.tabs.push("browser");
        if (onWeb) p.at = "browser";
      }
      p.kind = kind;
      p.last = null;
    }
    if (!p.tabs.length) p.tabs = [...LOOK[kind].first];
    if (!p.tabs.includes(p.at)) p.at = p.tabs[0];
    if (p.at !== "browser" && p.at !== "new") p.last = p.at;
  }

  // ---- drawing ----
  function draw(v) {
    const p = v && v.work;
    if (!p) return;
    if (!p.open) {
      drawNow(v);
      return;
    }
    if (p.frame) return;
    p.frame = requestAnimationFrame(() => {
      p.frame = 0;
      drawNow(v);
    });
  }

  function drawNow(v) {
    const p = v.work;
    if (!p || !v.el.isConnected) return;
    settle(v);
    if (!p.sized) {
      p.sized = true;
      const w = Number(kept("workW", 0));
      if (w > 0) applyWidth(v, w);
    }
    for (const k of KINDS) if (p.el.classList.contains(k) !== (k === p.kind)) p.el.classList.toggle(k, k === p.kind);
    // Open beside a chat that is wide enough, the panel takes its room from the messages instead of covering
    // them; in a narrow chat it covers the chat whole.
    const beside = p.open && !p.el.classList.contains("full");
    if (v.el.classList.contains("worked") !== beside) v.el.classList.toggle("worked", beside);
    const onWeb = p.open && p.at === "browser";
    if (!p.open) {
      drawButtons(v, counts(v.chat));
      if (window.Browser && typeof Browser.sync === "function") Browser.sync(v, false);
      p.el.hidden = true;
      return;
    }
    const L = lists(v.chat);
    drawButtons(v, { job: L.job, n: L.every.length + L.changes.length });
    if (window.Browser && typeof Browser.sync === "function") Browser.sync(v, onWeb);
    p.el.hidden = false;
    const active = document.activeElement;
    const typing = active && p.el.contains(active) && /^(TEXTAREA|INPUT)$/.test(active.tagName) && !p.sideBox.contains(active);
    if (p.held || typing) {
      p.late = true;
      return;
    }
    p.late = false;
    if (!p.placed) place(v);
    const headSig = `${p.kind}|${!!L.job}`;
    if (p.headSig !== headSig) {
      p.headSig = headSig;
      drawHead(v, L);
    }
    const tabSig = `${p.kind}|${p.tabs.join()}|${p.at}`;
    if (p.tabSig !== tabSig) {
      p.tabSig = tabSig;
      drawTabs(v);
    }
    p.browser.hidden = !onWeb;
    p.body.hidden = onWeb;
    p.sideBox.hidden = p.at !== "side";
    if (!onWeb) {
      // The body element stays, and with it its scroll position; reading that here would lay the page out.
      p.used = new Map();
      fill(p.body, bodyOf(v, L));
      p.rowCache = p.used;
    }
  }

  // Rows drawn before and unchanged are the same elements again; they stay where they are, and only
  // what is new or changed is put in, so a long answer's redraw costs what changed, not the whole list.
  const reused = new WeakSet();
  function fill(body, nodes) {
    const wanted = new Set(nodes);
    nodes.forEach((n, i) => {
      const cur = body.childNodes[i];
      if (cur === n) return;
      if (cur && !reused.has(cur) && !reused.has(n) && cur.nodeName === n.nodeName && cur.className === n.className) {
        patch(cur, n, 8);
        return;
      }
      // A row drawn anew takes its old drawing's place; the rows after it are not moved.
      if (cur && !wanted.has(cur)) cur.replaceWith(n);
      else body.insertBefore(n, cur || null);
    });
    while (body.childNodes.length > nodes.length) body.lastChild.remove();
  }

  // A drawing patched into the old one, which may have been replaced whole.
  function patchIn(old, fresh, deep) {
    patch(old, fresh, deep);
    return old.isConnected ? old : fresh;
  }

  // Read once and again only when the chat, its log or its message box changes size: reading the layout in
  // every redraw would make the page lay itself out twice a frame while an answer streams. The panel starts
  // where the messages do, under the chat's title and its bars, so that it never covers their buttons.
  function place(v) {
    const p = v.work;
    p.placed = true;
    const bar = v.top && v.top.offsetParent !== null ? v.top.offsetHeight : 0;
    const top = Math.max(bar, v.log ? v.log.offsetTop : 0) + 8;
    const formTop = v.form ? v.form.offsetTop : v.el.clientHeight;
    const bottom = Math.max(8, v.el.clientHeight - formTop + 8);
    const t = `${top}px`;
    const b = `${bottom}px`;
    if (p.el.style.top !== t) p.el.style.top = t;
    if (p.el.style.bottom !== b) p.el.style.bottom = b;
  }

  function drawButtons(v, C) {
    const p = v.work;
    const look = LOOK[p.kind];
    const b = p.button;
    const title = `${look.title}: what ${look.mark} is doing in this chat (Ctrl+Alt+O)`;
    if (b.title !== title) b.title = title;
    const n = C.n;
    const count = C.job ? "live" : n > 99 ? "99+" : n ? String(n) : "";
    const sig = `${p.kind}|${count}`;
    if (b.dataset.sig !== sig) {
      b.dataset.sig = sig;
      const parts = [icon(look.icon), make("span", "", look.title)];
      if (C.job) parts.push(inStep(make("span", "wlive"), 1600));
      else if (count) parts.push(make("span", "wcount", count));
      b.replaceChildren(...parts);
    }
    const workOn = p.open && p.at !== "browser";
    const webOn = p.open && p.at === "browser";
    b.setAttribute("aria-expanded", workOn ? "true" : "false");
    p.web.setAttribute("aria-expanded", webOn ? "true" : "false");
    p.web.hidden = false;
    // One chat: the window's header holds them; several: each chat's own title bar.
    const hide = !!admin;
    b.hidden = hide;
    p.web.hidden = hide;
    const many = all().length > 1;
    if (many) {
      const host = v.top;
      const close = host && host.querySelector(":scope > .pclose");
      if (host && (p.web.parentNode !== host || p.web.nextSibling !== b || b.nextSibling !== close)) {
        host.insertBefore(p.web, close);
        host.insertBefore(b, close);
      }
      b.classList.add("inbar");
      p.web.classList.add("inbar");
    } else {
      const host = $("hright");
      if (host && b.parentNode !== host) {
        for (const old of host.querySelectorAll(".wbtn")) old.remove();
        host.prepend(p.web, b);
      }
      b.classList.remove("inbar");
      p.web.classList.remove("inbar");
    }
  }

  function drawHead(v, L) {
    const p = v.work;
    const look = LOOK[p.kind];
    const head = make("div", "whead");
    head.append(markOf(p.kind), make("b", "wname", look.mark), make("span", "wtitle", look.title));
    if (L.job) head.append(dots());
    head.append(make("span", "wgap"));
    const x = make("button", "wx", "×");
    x.type = "button";
    x.setAttribute("aria-label", `Close the ${look.title.toLowerCase()} panel`);
    x.addEventListener("click", () => toggle(v, false));
    head.append(x);
    p.head = patchIn(p.head, head, 3);
  }

  function dots() {
    const d = make("span", "wdots");
    d.setAttribute("aria-label", "Working");
    for (let i = 0; i < 3; i++) d.append(inStep(make("i"), 1200));
    return d;
  }

  function drawTabs(v) {
    const p = v.work;
    const row = make("div", "wtabs");
    const first = LOOK[p.kind].first;
    const alone = p.tabs.length === 1 && first.length === 1 && p.tabs[0] === first[0];
    const shownTabs = p.kind === "gemini" ? [p.at] : p.tabs;
    for (const key of shownTabs) {
      const name = nameOfTab(key, p.kind);
      const t = make("span", "wtab" + (key === p.at ? " on" : ""));
      const b = make("button", "wtname", name);
      b.type = "button";
      b.setAttribute("role", "tab");
      b.setAttribute("aria-selected", key === p.at ? "true" : "false");
      b.addEventListener("click", () => {
        p.at = key;
        draw(v);
      });
      t.append(b);
      if (!(p.kind === "gemini" && key === "overview") && !alone) {
        const x = make("button", "wtx", "×");
        x.type = "button";
        x.setAttribute("aria-label", key === "new" ? "Close this tab" : `Close ${name}`);
        x.addEventListener("click", (e) => {
          e.stopPropagation();
          closeTab(v, key);
        });
        t.append(x);
      }
      row.append(t);
    }
    const plus = make("button", "wplus");
    plus.type = "button";
    plus.setAttribute("aria-label", "New tab");
    plus.title = "New tab";
    plus.append(icon("plus"));
    plus.addEventListener("click", () => openTab(v, "new"));
    row.append(plus);
    row.setAttribute("role", "tablist");
    p.tabRow = patchIn(p.tabRow, row, 3);
  }

  function bodyOf(v, L) {
    const p = v.work;
    const key = p.at;
    const out = [];
    if (p.kind === "gemini" && key !== "overview") {
      const back = make("button", "wback");
      back.type = "button";
      back.setAttribute("aria-label", "Back to the Overview");
      back.append(icon("back"), make("span", "", "Overview"));
      back.addEventListener("click", () => openTab(v, "overview"));
      out.push(back);
    }
    if (key === "new") out.push(...plusPage(v));
    else out.push(...tabBody(v, L, key));
    return out;
  }

  function plusPage(v) {
    const p = v.work;
    const grid = make("div", "wtiles");
    for (const key of LOOK[p.kind].tiles) {
      const t = make("button", "wtile");
      t.type = "button";
      t.append(icon(TAB_ICON[key]), make("span", "", nameOfTab(key, p.kind)));
      t.addEventListener("click", () => (key === "browser" ? openWeb(v) : openTab(v, key)));
      grid.append(t);
    }
    return [make("h3", "wopen", "Open"), grid];
  }

  function openWeb(v) {
    openTab(v, "browser");
  }

  // ---- rows ----
  function stateDot(state) {
    const d = make("span", `wdot ${state}`);
    d.setAttribute("role", "img");
    d.setAttribute("aria-label", DOT[state] || state);
    if (state === "run") inStep(d, 900);
    return d;
  }

  function verbOf(a) {
    if (a.kind === "think") return a.ms != null ? `Thought for ${dur(a.ms)}` : "Thought";
    if (a.kind === "other") return a.name || "Tool";
    return VERB[a.kind] || a.kind;
  }

  function row(v, a, always) {
    const p = v.work;
    const key = a.key || a.id;
    const open = always || p.rows.has(key);
    const sig = `${p.kind}|${a.kind}|${a.state}|${a.name}|${a.text}|${a.ms}|${a.parent}|${open}|${always}|` +
      (open ? `${(a.out || "").length}|${(a.out || "").slice(-40)}|${JSON.stringify(a.links || null)}|${(a.pics || []).length}` : "");
    const had = p.rowCache && p.rowCache.get(key);
    if (had && had.sig === sig && p.used && !p.used.has(key)) {
      p.used.set(key, had);
      return had.el;
    }
    const el = drawRow(v, a, always, key, open);
    reused.add(el);
    if (p.used) p.used.set(key, { sig, el });
    return el;
  }

  function drawRow(v, a, always, key, open) {
    const p = v.work;
    const el = make("div", "wrow" + (a.parent ? " child" : "") + (a.state === "failed" ? " failed" : ""));
    const line = make("button", "wline");
    line.type = "button";
    line.setAttribute("aria-expanded", open ? "true" : "false");
    line.append(icon(a.kind), make("b", "wverb", verbOf(a)));
    if (a.kind !== "think") line.append(make("span", "wtext", a.text || ""));
    else line.append(make("span", "wgap"));
    if (a.kind !== "think" && a.ms != null) line.append(make("span", "wms", dur(a.ms)));
    line.append(stateDot(a.state));
    line.addEventListener("click", () => {
      if (always) return;
      if (p.rows.has(key)) p.rows.delete(key);
      else p.rows.add(key);
      draw(v);
    });
    el.append(line);
    if (open) el.append(detail(a));
    return el;
  }

  function detail(a) {
    const box = make("div", "wmore");
    let any = false;
    if (a.kind === "think" && a.text) {
      const t = make("div", "wthought");
      t.append(thoughts(a.text));
      box.append(t);
      any = true;
    }
    if (a.out) {
      box.append(make("pre", "wout", a.out));
      any = true;
    }
    if (Array.isArray(a.links) && a.links.length) {
      const chips = make("div", "wlinks");
      for (const l of a.links) {
        const href = l && typeof safeHref === "function" ? safeHref(l.url) : null;
        if (!href) continue;
        const c = make("a", "wchip", l.title || hostOf(href) || href);
        c.href = href;
        c.rel = "noopener noreferrer";
        c.title = href;
        chips.append(c);
      }
      if (chips.childNodes.length) {
        box.append(chips);
        any = true;
      }
    }
    if (Array.isArray(a.pics) && a.pics.length) {
      const row = make("div", "wpics");
      for (const pic of a.pics) row.append(thumb(pic, a.pics, "step"));
      box.append(row);
      any = true;
    }
    if (!any && a.kind !== "think") box.append(make("p", "wempty", a.state === "run" ? "Still working" : "Nothing came back to show"));
    return box;
  }

  // ---- the tabs ----
  // Their content comes from work_tabs.js and the side questions from work_side.js, which load right after
  // this script and put their parts here; the frame calls them only once a chat is drawn.
  const kit = { tabs: new Map(), side: null, icon, row, dots, empty, nameOfTab, TAB_ICON, paneOfChat, folded, draw, openTab };

  function empty(text) {
    return make("p", "wempty", text);
  }

  function tabBody(v, L, key) {
    return (kit.tabs.get(key) || kit.tabs.get("tasks"))(v, L);
  }

  return { add, draw, tool, box, toggle, openTab, showWeb, hideWeb, acts, LOOK, kit };
})();
