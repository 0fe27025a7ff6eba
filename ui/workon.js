// Work on: which computer does the work of a chat, this one or another paired computer on which
// Corvella is open. The chat stays in this window; only its words and pictures travel, and the answer
// runs there with that computer's sign-ins, folders and rules. The script wraps the main page's
// operations (pickers, folders, sending, answering, asking, warming up, pictures, the clock line, team
// mode) rather than changing their callers. Whatever the other computer says (its name, folders, failure
// texts, away notices) only ever goes into textContent.
(() => {
  const S = window.corvella;
  if (!S || typeof S.workList !== "function") return;
  const shell = window.__CORVELLA_INTERNALS__;
  // The phone's gateway marks itself as far from the computer.
  const PHONE = !!S.far;
  const LOOK_EVERY = 50;
  const SVG = "http://www.w3.org/2000/svg";

  let me = { id: "", name: "", os: "windows" };
  let list = [];
  let listed = false;
  let started = false;
  // chat id -> the view whose send waits for its look at the other computer
  const waits = new Map();
  // answer messages whose question was sent from the box after a look
  const fromBox = new WeakSet();
  // computer|folder|address of the pictures being fetched from another computer
  const fetching = new Set();
  let tag = null;

  const live = (chat) => !!(chat && chat.from && chat.from.live && !chat.from.why);
  const ownWindowOf = (chat) => typeof isAway === "function" && isAway(chat);

  // ---- names ----
  function hereName() {
    if (PHONE) return me.name || "The computer";
    return me.os === "mac" ? "This Mac" : "This computer";
  }
  // The computer doing the chat's work, or null when it is this one.
  function far(chat) {
    const on = chat && chat.on;
    if (!on || typeof on !== "object" || !on.id || on.id === me.id) return null;
    return on;
  }
  const onHere = (chat) => !!(chat && chat.on && chat.on.id && chat.on.id === me.id);
  const listedOf = (id) => list.find((c) => c.id === id);
  function computerName(chat) {
    const on = far(chat);
    if (!on) return hereName();
    return listedOf(on.id)?.name || on.name || "Another computer";
  }

  // ---- the list of computers ----
  async function look() {
    try {
      const got = await S.workList();
      if (got && typeof got === "object") {
        if (got.me && typeof got.me === "object") me = { id: "", name: "", os: "windows", ...got.me };
        if (Array.isArray(got.list)) list = got.list.filter((c) => c && c.id);
      }
    } catch {
      // the previous list stays
    }
    listed = true;
    if (started) drawAll();
  }

  // ---- the controls ----
  function monitor() {
    const icon = document.createElementNS(SVG, "svg");
    for (const [k, val] of Object.entries({ width: 14, height: 14, viewBox: "0 0 16 16", fill: "none",
      stroke: "currentColor", "stroke-width": 1.4, "aria-hidden": "true", class: "wicon" })) icon.setAttribute(k, val);
    for (const [tagName, attrs] of [["rect", { x: 1.5, y: 2, width: 13, height: 9, rx: 1.5 }],
      ["line", { x1: 5, y1: 14, x2: 11, y2: 14 }], ["line", { x1: 8, y1: 11, x2: 8, y2: 14 }]]) {
      const part = document.createElementNS(SVG, tagName);
      for (const [k, val] of Object.entries(attrs)) part.setAttribute(k, val);
      icon.append(part);
    }
    return icon;
  }

  function control(cls, onClick) {
    const b = make("button", cls);
    b.type = "button";
    b.append(monitor(), make("span", "wname", ""));
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      onClick(b);
    });
    return b;
  }

  function controlsOf(v) {
    if (v.workon) return v;
    v.workon = control("workon", (b) => openPicker(v, b));
    v.add.after(v.workon);
    v.workonAt = make("small", "workon-at", "");
    v.plan.before(v.workonAt);
    return v;
  }

  function paint(b, chat, asking) {
    const name = computerName(chat);
    const span = b.querySelector(".wname");
    if (span.textContent !== name) span.textContent = name;
    b.title = `The work of this chat is done on ${name}`;
    b.setAttribute("aria-label", `Work on: ${name}`);
    b.classList.toggle("far", !!far(chat));
    b.classList.toggle("asking", !!asking);
  }

  function drawWork(v) {
    if (!v || !v.chat || !v.add) return;
    controlsOf(v);
    const chat = v.chat;
    const shown = list.length > 0 || !!far(chat);
    v.workon.hidden = !shown;
    v.workonAt.hidden = !shown;
    paint(v.workon, chat, waits.get(chat.id) === v);
    const name = computerName(chat);
    if (v.workonAt.textContent !== name) v.workonAt.textContent = name;
    if (v.offer && v.offer.chat !== chat) dropOffer(v);
  }

  function drawTag() {
    const right = $("hright");
    if (!right) return;
    if (!tag) {
      tag = control("workon-tag", (b) => view && openPicker(view, b));
      right.append(tag);
    }
    const views = all();
    const v = view;
    const settings = typeof admin !== "undefined" && admin;
    tag.hidden = views.length !== 1 || !v || settings || !(list.length > 0 || far(v.chat));
    if (!tag.hidden) paint(tag, v.chat, waits.get(v.chat.id) === v);
  }

  function drawAll() {
    for (const v of all()) drawPicks(v);
    drawTag();
  }

  // ---- the picker ----
  function stuck(v) {
    const chat = v.chat;
    if (anyBusy(v) || waits.has(chat.id)) return "Wait for the answer to finish, or press Stop. Then pick another computer.";
    if (chat.copy) return "This chat works in its own copy of a folder on this computer, so it stays here.";
    if (live(chat)) return `This chat belongs to the ${APPS[chat.from.app] || chat.from.app} app on this computer, so it stays here.`;
    if (chat.loading) return "The chat is still opening.";
    return "";
  }

  function openPicker(v, button) {
    const m = menuBox();
    if (!m.hidden && m.classList.contains("workon-menu")) {
      closeMenu();
      return;
    }
    closeMenu();
    menuOf = v;
    m.className = "workon-menu";
    const chat = v.chat;
    const current = far(chat);
    const reason = stuck(v);
    m.append(make("p", "about", "Work on: which computer does the work of this chat"));
    const row = (name, sub, to, on) => {
      const b = menuItem(name, sub, () => {
        closeMenu();
        move(chat, to);
      }, on ? "on" : "");
      if (reason) b.disabled = true;
      m.append(b);
      return b;
    };
    row(hereName(), PHONE ? "Where this Corvella is open" : "The computer you are at", null, !current);
    for (const c of list) {
      const b = row(c.name, "Checking", c, current && current.id === c.id);
      const small = b.querySelector("small");
      small.classList.add("checking");
      S.workLook(c.id).then(() => {
        small.classList.remove("checking");
        small.textContent = "On";
      }, (e) => {
        small.classList.remove("checking");
        small.classList.add("warn");
        small.textContent = plain(e);
      });
    }
    if (current && !listedOf(current.id)) {
      const b = row(current.name || "Another computer", "Not paired with this computer any more", null, true);
      b.querySelector("small").classList.add("warn");
      b.disabled = true;
    }
    const foot = reason || (paneOf(chat).messages.length
      ? "The next message runs there, with the text of this chat. Files stay on the computer they are on. Only the words and pictures of this chat go along."
      : "Files stay on the computer they are on. Only the words and pictures of this chat go along.");
    m.append(make("p", "about foot" + (reason ? " warn" : ""), foot));
    beside(m, button);
  }

  // Moves the chat to the computer `to` ({id, name}), or back here when it is null.
  function move(chat, to) {
    const current = far(chat);
    if (to ? current && current.id === to.id : !current) return;
    if (to) {
      const back = current ? current.back : chat.folder;
      chat.on = { id: to.id, name: to.name, ...(back ? { back } : {}) };
      delete chat.folder;
      delete chat.where;
    } else {
      const back = chat.on.back;
      delete chat.on;
      if (back) chat.folder = back;
    }
    const v = viewOf(chat);
    if (v) dropOffer(v);
    if (chats.includes(chat)) save();
    drawAll();
    if (!to) ready(chat);
  }

  // ---- folders on the other computer ----
  const ownOpenFolders = openFolders;
  openFolders = function (v, ...rest) {
    const on = v && far(v.chat);
    if (!on) return ownOpenFolders.call(this, v, ...rest);
    const m = menuBox();
    if (!m.hidden) {
      closeMenu();
      return undefined;
    }
    menuOf = v;
    m.className = "folders workon-folders";
    const name = computerName(v.chat);
    m.append(make("p", "about", `Folders on ${name}. The models can read the files in the one you pick. They ask you before every change.`));
    const waiting = make("p", "about asking", `Asking ${name} for its folders`);
    waiting.append(inStep(make("span", "dots"), 1600));
    m.append(waiting);
    beside(m, v.folder);
    S.workLook(on.id).then((got) => {
      if (m.hidden || menuOf !== v || !m.contains(waiting)) return;
      waiting.remove();
      const found = Array.isArray(got && got.folders) ? got.folders.filter((f) => typeof f === "string" && f) : [];
      if (!found.length) m.append(make("p", "about", `No folders yet. Use a folder once in Corvella on ${name}, then it shows here.`));
      for (const f of found) m.append(menuItem(leaf(f), f, () => useFolder(f, v), f === on.folder ? "on" : ""));
      if (on.folder) m.append(menuItem("Stop using the folder", "This chat goes back to text only", () => useFolder(null, v)));
    }, (e) => {
      if (m.hidden || menuOf !== v || !m.contains(waiting)) return;
      waiting.remove();
      m.append(make("p", "about warn", plain(e)));
    });
    return undefined;
  };

  const ownUseFolder = useFolder;
  useFolder = function (folder, v, ...rest) {
    const target = v || view;
    const on = target && far(target.chat);
    if (!on) return ownUseFolder.call(this, folder, v, ...rest);
    if (anyBusy(target)) {
      note("Wait for the answer to finish, then change the folder.", target);
      return undefined;
    }
    if (folder) {
      on.folder = folder;
      target.chat.private = true;
    } else delete on.folder;
    closeMenu();
    if (chats.includes(target.chat)) save();
    drawPicks(target);
    ready(target.chat);
    return undefined;
  };

  // ---- the pickers of the message box ----
  const ownDrawPicks = drawPicks;
  drawPicks = function (v, ...rest) {
    // A chat that works elsewhere keeps no folder of this computer, so nothing here reads a path of the other.
    if (listed && v && v.chat && far(v.chat) && v.chat.folder) delete v.chat.folder;
    const out = ownDrawPicks.call(this, v, ...rest);
    if (!v || !v.chat) return out;
    const on = far(v.chat);
    if (on) {
      const name = computerName(v.chat);
      const text = on.folder ? `Folder: ${leaf(on.folder)}` : "Work in a folder";
      if (v.folder.textContent !== text) v.folder.textContent = text;
      v.folder.dataset.short = on.folder ? text : "Folder";
      v.folder.title = on.folder ? `${on.folder} on ${name}` : "";
      v.folder.classList.toggle("on", !!on.folder);
      const kind = paneOf(v.chat).pick?.kind;
      const app = { claude: APPS.claude, codex: APPS.codex, gemini: APPS.gemini }[kind];
      if (app && v.plan.textContent !== app) v.plan.textContent = app;
    }
    drawWork(v);
    if (v === view) drawTag();
    return out;
  };

  const ownDraw = draw;
  draw = function (...args) {
    const out = ownDraw.apply(this, args);
    drawTag();
    return out;
  };

  const ownDrawGo = drawGo;
  drawGo = function (v, ...rest) {
    const out = ownDrawGo.call(this, v, ...rest);
    if (v && v.chat && waits.get(v.chat.id) === v && !v.go.disabled) v.go.disabled = true;
    return out;
  };

  // ---- the offer bar ----
  function dropOffer(v) {
    if (!v.offer) return;
    v.offer.el.remove();
    v.offer = null;
  }

  function offer(v, text) {
    dropOffer(v);
    const el = make("div", "workon-offer");
    el.setAttribute("role", "alert");
    const again = make("button", "", "Try again");
    again.type = "button";
    again.addEventListener("click", () => {
      dropOffer(v);
      send(v);
    });
    const here = make("button", "", `Work on ${hereName()}`);
    here.type = "button";
    here.addEventListener("click", () => {
      dropOffer(v);
      move(v.chat, null);
      send(v);
    });
    el.append(make("span", "otext", text), again, here);
    v.form.before(el);
    v.offer = { el, chat: v.chat };
  }

  // ---- sending ----
  const ownSend = send;
  send = function (v, ...rest) {
    const target = v || view;
    const chat = target && target.chat;
    const on = chat && far(chat);
    if (!on) return ownSend.call(this, v, ...rest);
    const text = target.text.value.trim();
    if (!text || anyBusy(target) || chat.loading || target.talking || /^\/(learn|team)(\s|$)/i.test(text)) {
      return ownSend.call(this, v, ...rest);
    }
    if (waits.has(chat.id)) return undefined;
    waits.set(chat.id, target);
    drawWork(target);
    drawTag();
    drawGo(target);
    const settle = () => {
      waits.delete(chat.id);
      drawWork(target);
      drawTag();
      drawGo(target);
    };
    S.workLook(on.id).then(() => {
      settle();
      if (target.chat !== chat) return;
      dropOffer(target);
      ownSend.call(this, target, ...rest);
      const job = busy[paneOf(chat).id];
      if (job) fromBox.add(job.m);
      // The box emptied after the send's own call had returned: the scripts that follow its text hear it.
      target.text.dispatchEvent(new Event("input", { bubbles: true }));
    }, (e) => {
      settle();
      if (target.chat === chat) offer(target, plain(e));
    });
    return undefined;
  };

  // A question that never reached the other computer goes back into the box.
  const ownAnswer = answer;
  answer = function (chat, ...rest) {
    const done = ownAnswer.call(this, chat, ...rest);
    const job = chat && busy[paneOf(chat).id];
    const m = job && job.m;
    if (PHONE || !m) return done;
    return Promise.resolve(done).then((out) => {
      if (!m.notSent) return out;
      delete m.notSent;
      const v = viewOf(chat);
      const pane = paneOf(chat);
      const at = pane.messages.indexOf(m);
      const asked = at > 0 ? pane.messages[at - 1] : null;
      if (!fromBox.has(m) || !v || v.text.value.trim() || v.files.length || !asked || asked.role !== "user" || asked.goal) {
        return out;
      }
      pane.messages.splice(at - 1, 2);
      v.text.value = asked.text || "";
      v.files = (asked.files || []).map((f) => ({ ...f }));
      drawFiles(v);
      size(v);
      save();
      drawView(v);
      drawGo(v);
      offer(v, m.error || "");
      return out;
    });
  };

  // ---- asking and warming up ----
  const baseAsk = S.ask;
  S.ask = (pane, pick, messages, useKey, folder, approve, on) => {
    if (on != null) return baseAsk(pane, pick, messages, useKey, folder, approve, on);
    const chat = chatOfPane(pane);
    if (onHere(chat)) return baseAsk(pane, pick, messages, useKey, chat.on.folder || null, approve);
    const there = far(chat);
    if (!there) return baseAsk(pane, pick, messages, useKey, folder, approve);
    const m = busy[pane] && busy[pane].m;
    const run = newId();
    if (m) {
      m.at = { id: there.id, name: computerName(chat), ...(there.folder ? { folder: there.folder } : {}) };
      m.run = { id: run, by: me.id, t0: Date.now() };
      save();
    }
    const sent = baseAsk(pane, pick, messages, useKey, null, approve,
      { id: there.id, run, folder: there.folder || null, resume: false });
    return sent.finally(() => {
      if (!m) return;
      delete m.run;
      delete m.away;
    });
  };

  const baseWarm = S.warm;
  S.warm = (pane, pick, folder) => {
    const chat = chatOfPane(pane);
    if (far(chat)) return Promise.resolve();
    return baseWarm(pane, pick, onHere(chat) ? chat.on.folder || null : folder);
  };

  // ---- pictures that an answer names ----
  const ownFindPic = findPic;
  findPic = function (m, address, chat, ...rest) {
    const on = far(chat);
    if (webAddress(address) || (!m.at && !on)) return ownFindPic.call(this, m, address, chat, ...rest);
    if (!m.at || m.at.id === me.id) {
      const folder = (m.at ? m.at.folder : on.folder) || (onHere(chat) ? chat.on.folder : "") || "";
      // The usual look-up in that folder; nothing of this chat's own folder is read.
      const seen = Object.create(chat, { folder: { value: folder, enumerable: true } });
      return ownFindPic.call(this, m, address, seen, ...rest);
    }
    const at = m.at;
    const key = `${at.id}|${at.folder || ""}|${address}`;
    if (fetching.has(key)) return undefined;
    fetching.add(key);
    S.workPicture(at.id, address, at.folder || null).then((r) => r, () => null).then((r) => {
      fetching.delete(key);
      m.pics = m.pics || {};
      if (!(address in m.pics)) {
        m.pics[address] = r && typeof r.path === "string" && r.path ? { path: r.path, name: picName(m, address) } : null;
        save();
      }
      if (chat) swap(paneOf(chat), m);
    });
    return undefined;
  };

  // ---- the clock line and the news of an answer running elsewhere ----
  const ownDrawClock = drawClock;
  drawClock = function (m, job, ...rest) {
    const c = ownDrawClock.call(this, m, job, ...rest);
    if (m && typeof m.away === "string" && m.away) c.append(make("span", "workon-away", m.away));
    return c;
  };

  const AGAIN = ["steps", "changes", "made", "plan", "note", "tokens", "error", "gap", "status", "tools"];
  S.onReply((pane, n) => {
    if (!n || typeof n !== "object" || !(n.again || "away" in n)) return;
    const job = busy[pane];
    if (!job) return;
    const m = job.m;
    if (n.again) {
      m.text = "";
      for (const k of AGAIN) delete m[k];
      job.tok = 0;
      job.extra = 0;
    }
    if ("away" in n) {
      if (typeof n.away === "string" && n.away) m.away = n.away;
      else delete m.away;
    }
    const chat = chatOfPane(pane);
    if (chat && !isWaiting(m)) swap(paneOf(chat), m);
  });

  // ---- team mode ----
  // The team script comes later; its start is wrapped once the page runs.
  function wrapTeam() {
    if (typeof window.teamStart !== "function" || window.teamStart.workOn) return;
    const ownTeam = window.teamStart;
    const wrapped = function (v, ...rest) {
      if (v && far(v.chat)) {
        const here = hereName();
        note(`Team mode works on ${here} only. Pick ${here} under the box first.`, v);
        return undefined;
      }
      return ownTeam.call(this, v, ...rest);
    };
    wrapped.workOn = true;
    window.teamStart = wrapped;
  }

  // ---- picking an answer up after the program was closed while it ran elsewhere ----
  async function pickUp(chat, m) {
    const pane = paneOf(chat);
    const setAside = m.error;
    delete m.error;
    const name = listedOf(m.at.id)?.name || m.at.name || "the other computer";
    m.status = `Catching up with ${name}`;
    m.since = Date.now();
    const job = { pane: pane.id, m, t0: m.run.t0 || Date.now(), pin: m, tok: 0, extra: 0, wait: 0, off: false };
    busy[pane.id] = job;
    job.clock = setInterval(() => {
      if (!isWaiting(m)) drawSoon(job);
    }, 1000);
    const v = viewOf(chat);
    if (v) {
      drawView(v);
      drawGo(v);
    }
    drawChats();
    let end;
    try {
      end = await baseAsk(pane.id, m.used || pane.pick, [], false, null, "ask",
        { ...m.at, run: m.run.id, folder: m.at.folder || null, resume: true });
    } catch (e) {
      end = { error: plain(e) };
    }
    delete m.run;
    delete m.away;
    endAnswer(job, end);
    delete m.notSent;
    if (m.error === "No answer came back" && setAside) m.error = setAside;
  }

  function catchUp() {
    for (const chat of chats) {
      for (const pane of chat.panes || []) {
        const messages = pane.messages || [];
        messages.forEach((m, i) => {
          delete m.away;
          if (!m.run || typeof m.run !== "object" || m.run.by !== me.id) return;
          if (i === messages.length - 1 && m.at && m.at.id && !ownWindowOf(chat) && !busy[pane.id]) pickUp(chat, m);
          else delete m.run;
        });
      }
    }
  }

  // ---- start ----
  window.WorkOn = {
    far: (chat) => far(chat),
    move: (chat, to) => move(chat, to),
    look: () => look(),
    name: (chat) => computerName(chat),
  };

  look();
  window.addEventListener("focus", () => look());
  if (shell && typeof shell.listen === "function") {
    shell.listen("remote", (e) => {
      const r = e && e.payload;
      if (r && typeof r === "object" && (r.what === "state" || r.what === "paired")) look();
    });
  }
  document.addEventListener("focusin", () => queueMicrotask(drawTag));

  const wait = setInterval(async () => {
    if (!all().length || !listed) return;
    clearInterval(wait);
    started = true;
    wrapTeam();
    drawAll();
    if (PHONE || isAlone() || !me.id) return;
    // The whole list with its messages first: a chat not read yet has none to pick up.
    while (typeof listComing !== "undefined" && listComing) await new Promise((r) => setTimeout(r, LOOK_EVERY));
    if (typeof listRead !== "undefined") await listRead;
    catchUp();
  }, LOOK_EVERY);
})();
