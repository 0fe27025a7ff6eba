// The Devices page, the sidebar's Devices button and "Sync this folder", and the hooks syncing needs in
// the chat window: message ids before every save, chats read-only here while another computer answers
// them, and chats that another computer changed merged into the open page in place.
// Outside texts (device and folder names, paths, errors) go in as text only; the pairing picture, our own
// backend's SVG, is the one markup put in.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  if (!shell || !window.corvella || typeof isAlone !== "function" || isAlone()) return;

  // Every command of this script goes through this one global name.
  window.syncCall = (cmd, args) =>
    shell.invoke(cmd, args).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
  const call = (cmd, args) => window.syncCall(cmd, args);
  const quiet = (cmd, args) => call(cmd, args).catch(() => {});
  const listen = (event, fn) => shell.listen(event, (e) => fn(e.payload));

  // ---- formats ----
  function sizeText(b) {
    b = Number(b) || 0;
    if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
    if (b >= 1e6) return `${(b / 1e6).toFixed(1)} MB`;
    if (b >= 1e3) return `${Math.round(b / 1e3)} KB`;
    return `${b} bytes`;
  }
  // Made once: each toLocale…String call builds a formatter of its own, about a millisecond each, and
  // the page shows a time per device.
  const clock = new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  const day = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" });
  function moment(ms) {
    if (!ms) return "Never";
    const d = new Date(ms);
    if (isNaN(d)) return "Never";
    const hm = clock.format(d);
    if (d.toDateString() === new Date().toDateString()) return hm;
    return `${day.format(d)}, ${hm}`;
  }
  const BIG = /^BIG:(\d+)/;

  // ---- the chat window's hooks ----
  let elsewhere = {};
  const giveIds = (list) => {
    for (const c of Array.isArray(list) ? list : [])
      for (const p of (c && Array.isArray(c.panes) ? c.panes : []))
        for (const m of (p && Array.isArray(p.messages) ? p.messages : []))
          if (m && typeof m === "object" && !m.id) m.id = newId();
  };
  const ownSave = S.save;
  S.save = (list, ...rest) => {
    giveIds(list);
    return ownSave(list, ...rest);
  };

  const ownAnswer = answer;
  answer = async function (chat, ...rest) {
    const id = chat && chat.id;
    quiet("sync_busy", { chat: id, on: true });
    try {
      return await ownAnswer(chat, ...rest);
    } finally {
      quiet("sync_busy", { chat: id, on: false });
    }
  };

  const talksIn = (v) => typeof talk !== "undefined" && !!talk && talk.v === v;
  const ownSend = send;
  send = function (v, ...rest) {
    v = v || view;
    const who = v && v.chat ? elsewhere[v.chat.id] : undefined;
    if (who && !talksIn(v)) {
      note(`This chat is answering on your ${who}. You can write here when it is done.`, v);
      return;
    }
    return ownSend(v, ...rest);
  };

  const ownDrawGo = drawGo;
  drawGo = function (v, ...rest) {
    const out = ownDrawGo(v, ...rest);
    if (!v || !v.chat || !v.text) return out;
    const who = elsewhere[v.chat.id];
    if (who && !anyBusy(v)) v.go.disabled = true;
    if (v.text.readOnly !== !!who) v.text.readOnly = !!who;
    if (v.el && v.el.classList.contains("elsewhere") !== !!who) v.el.classList.toggle("elsewhere", !!who);
    if (who) {
      v.syncAway = true;
      setOnce(v.text, "placeholder", `Answering on your ${who}. You can write when it is done.`);
    } else if (v.syncAway) {
      v.syncAway = false;
      v.text.placeholder = "Ask anything";
    }
    return out;
  };

  // The views are drawn again only when the map changed: drawing one reads its log's place, which lays
  // the whole window out, and the Devices page asks for the map each time it opens.
  function takeBusy(map) {
    const next = map && typeof map === "object" && !Array.isArray(map) ? map : {};
    const same = JSON.stringify(next) === JSON.stringify(elsewhere);
    elsewhere = next;
    if (!same) for (const v of all()) drawGo(v);
  }

  const answeringHere = (chat) => !!(chat && Array.isArray(chat.panes) && chat.panes[0] && busy[chat.panes[0].id]);
  const PAGE_KEYS = new Set(["panes", "loading", "more", "want"]);

  function mergeMessage(mine, theirs) {
    for (const k of Object.keys(mine)) if (!(k in theirs)) delete mine[k];
    Object.assign(mine, theirs);
    return mine;
  }

  // One chat as another computer has it, into the page: the same chat and message objects where they
  // exist, so that an open view keeps its nodes and its place. A chat answering here is left as it is.
  // Gives the chat, and the messages that changed when the order of the messages stayed the same.
  function merge(c) {
    let mine = chats.find((x) => x.id === c.id);
    const listed = !!mine;
    if (!mine) mine = all().map((v) => v.chat).find((x) => x.id === c.id);
    if (!mine) {
      chats = [c, ...chats];
      return { chat: c, changed: null, added: [] };
    }
    const p = Array.isArray(mine.panes) ? mine.panes[0] : null;
    if (p && busy[p.id]) return { chat: mine, changed: [], added: [] };
    const q = Array.isArray(c.panes) ? c.panes[0] : null;
    for (const k of Object.keys(mine)) if (!(k in c) && !PAGE_KEYS.has(k)) delete mine[k];
    for (const [k, val] of Object.entries(c)) if (k !== "panes") mine[k] = val;
    let changed = null;
    let added = [];
    if (p && q) {
      const had = Array.isArray(p.messages) ? p.messages : [];
      const byId = new Map();
      for (const m of had) if (m && m.id) byId.set(m.id, m);
      const was = new Map(had.map((m) => [m, JSON.stringify(m)]));
      p.messages = (Array.isArray(q.messages) ? q.messages : []).map((m) => {
        const old = m && m.id ? byId.get(m.id) : undefined;
        return old ? mergeMessage(old, m) : m;
      });
      for (const [k, val] of Object.entries(q)) if (k !== "messages" && k !== "id") p[k] = val;
      // The old messages still first and in their order: only their changes and the new ones are drawn.
      if (p.messages.length >= had.length && had.every((m, i) => p.messages[i] === m)) {
        changed = had.filter((m) => was.get(m) !== JSON.stringify(m));
        added = p.messages.slice(had.length);
        if (added.length && had.length && !changed.includes(had[had.length - 1])) changed.push(had[had.length - 1]);
      }
    } else if (!p && q) mine.panes = [q];
    if (!listed) chats = [mine, ...chats];
    return { chat: mine, changed, added };
  }

  // New messages at the end of an open view, drawn alone: the rest of the log stays as it is.
  function appendMessages(v, chat, added) {
    const pane = paneOf(chat);
    const store = drawnChats.get(chat);
    v.log.querySelector(":scope > .empty")?.remove();
    for (const m of added) {
      const i = pane.messages.indexOf(m);
      const b = bubble(pane, m);
      b.dataset.i = i;
      v.log.insertBefore(b, v.tail);
      const sig = store && sigOf(chat, pane, m, i);
      if (sig) store.set(m, { sig, el: b });
    }
  }

  function synced(payload) {
    if (!payload || typeof payload !== "object") return;
    for (const c of Array.isArray(payload.chats) ? payload.chats : []) {
      try {
        if (!c || typeof c !== "object" || typeof c.id !== "string") continue;
        const { chat, changed, added } = merge(c);
        const v = viewOf(chat);
        if (!v || (changed && !changed.length && !added.length)) continue;
        // The old messages kept their places: each changed one is patched where it stands and the new ones
        // go below, so the view keeps its nodes and its place.
        if (changed && v.drawn === chat) {
          appendMessages(v, chat, added);
          for (const m of changed) swap(paneOf(chat), m);
          drawTop(v);
          drawGo(v);
          showDown(v);
        } else drawView(v);
      } catch (e) {
        console.error(e);
      }
    }
    for (const id of Array.isArray(payload.gone) ? payload.gone : []) {
      const chat = chats.find((x) => x.id === id);
      if (!chat || answeringHere(chat)) continue;
      chats = chats.filter((x) => x !== chat);
      const v = viewOf(chat);
      if (v) shutView(v);
    }
    drawChats();
  }

  listen("sync-busy", (p) => takeBusy(p));
  listen("synced", synced);

  // ---- the Devices page's state ----
  let state = null;
  let net = null;
  let running = false;
  let pairBox = null;
  const armed = new Set();
  let asking = false;
  const root = make("div", "page devices");

  const btn = make("button", "side sync-btn");
  btn.type = "button";
  btn.id = "devices";
  const dotsEl = make("span", "sync-dots");
  btn.append(make("span", "", "Devices"), dotsEl);
  btn.addEventListener("click", () => showDevices());
  const how = $("how");
  if (how && how.parentNode) how.parentNode.insertBefore(btn, how);

  function drawButton() {
    dotsEl.classList.toggle("dots", running);
    // The page's hover tips take a title over as data-tip.
    if (running) btn.title = "Syncing with your other devices";
    else {
      btn.removeAttribute("title");
      btn.removeAttribute("data-tip");
    }
  }

  const isOpen = () => admin && $("admin").firstChild === root;

  function showDevices() {
    if (typeof stopTalk === "function") stopTalk(true);
    if (!state) root.replaceChildren(make("h2", "", "Devices"), make("span", "dots"));
    showAdmin(root);
    refresh();
  }

  // A refresh asked for while one is on its way runs after it: the answer on its way may be older than
  // the news that asked.
  let again = false;
  async function refresh() {
    if (asking) {
      again = true;
      return;
    }
    asking = true;
    try {
      let got;
      try {
        got = await Promise.all([call("sync_state"), call("remote_state")]);
      } catch (e) {
        root.append(make("p", "bad", plain(e)));
        return;
      }
      [state, net] = got;
      running = !!state.running;
      if (state.busy) takeBusy(state.busy);
      drawButton();
      const focused = document.activeElement;
      const typing = focused && root.contains(focused) && (focused.tagName === "INPUT" || focused.tagName === "TEXTAREA");
      if (isOpen() && !typing) drawPage();
    } finally {
      asking = false;
      if (again) {
        again = false;
        refresh();
      }
    }
  }

  // ---- drawing ----
  const row = (...kids) => {
    const r = make("div", "sync-row");
    r.append(...kids);
    return r;
  };
  const gap = () => make("span", "sync-gap");
  function button(text, onClick, title) {
    const b = make("button", "solid", text);
    b.type = "button";
    if (title) b.title = title;
    b.addEventListener("click", onClick);
    return b;
  }
  // A switch with its name and, when given, its about text in small letters.
  function switchOf(name, about, on, change) {
    const s = toggle(on, name, async (next) => {
      s.disabled = true;
      try {
        return await change(next);
      } catch {
        return false;
      } finally {
        s.disabled = false;
      }
    });
    if (!about) return s;
    const box = make("div", "sync-switch");
    box.append(s, make("small", "", about));
    return box;
  }
  const peers = () => (state && Array.isArray(state.peers) ? state.peers : []);
  const phones = () => (net && Array.isArray(net.devices) ? net.devices : []);
  const meName = () => (state && state.me && typeof state.me.name === "string" ? state.me.name : "");

  function stateText() {
    if (!net || !net.on) return "Off";
    if (running) return "Syncing now";
    if (!peers().length) return "On";
    const last = Math.max(0, ...peers().map((p) => Number(p.last) || 0));
    return last ? `Up to date as of ${moment(last)}` : "Not synced yet";
  }

  function drawPage() {
    const parts = [];
    parts.push(make("h2", "", "Devices"));
    parts.push(make("p", "", "Your phone, browsers and other computers with Corvella. They reach this computer straight over Tailscale, never over the open internet. You pair each one once, and its toggles say what it may do here. Keys and sign-ins never travel."));
    // What "off" means is said only while it is off: under a switch that is on it read as the state.
    parts.push(switchOf("Let my devices connect", net && net.on ? "" : "Off: nothing can reach Corvella on this computer, and nothing syncs. Paired devices stay in the list.",
      !!(net && net.on), async (on) => {
        try {
          net = await call("remote_set", { on });
        } catch (e) {
          net = { ...(net || {}), on: false, problem: plain(e) };
        }
        refresh();
        return !!net.on === on;
      }));
    if (net && net.problem) parts.push(make("p", "bad", net.problem));
    const light = make("span", running ? "dots" : "sync-still");
    const now = button("Sync now", () => {
      quiet("sync_now");
      running = true;
      drawButton();
      drawPage();
    });
    now.disabled = !(net && net.serving);
    const head = make("div", "sync-head");
    head.append(light, make("span", "sync-state", stateText()));
    parts.push(row(head, gap(), now, button("Add a device", () => {
      pairBox = pairBox ? null : "open";
      drawPage();
    })));
    if (pairBox) {
      if (pairBox === "open") pairBox = pairPanel();
      parts.push(pairBox);
    }
    parts.push(make("h3", "", "This computer"));
    const name = make("input", "sync-name");
    name.value = meName();
    name.maxLength = 40;
    name.setAttribute("aria-label", "Name of this computer");
    let was = name.value;
    const commit = () => {
      if (name.value === was) return;
      was = name.value;
      call("sync_rename", { name: name.value }).catch((e) => note(plain(e)));
    };
    name.addEventListener("keydown", (e) => {
      if (e.key === "Enter") commit();
    });
    name.addEventListener("change", commit);
    const me = state && state.me ? state.me : {};
    parts.push(row(name, make("small", "", net && net.serving ? `Address: ${me.addr ?? ""}` : "Other devices cannot reach it now")));
    if (net && net.serving) {
      const where = make("div", "remote-where");
      const foot = make("p", "foot");
      foot.append("On your phone or in a browser, open ", make("b", "", net.https || net.http || ""), ". ");
      foot.append(net.https ? "On an iPhone: Share, then Add to Home Screen." : `Voice typing there needs https. ${net.note || ""}`);
      where.append(foot);
      parts.push(where);
    }
    parts.push(make("h3", "", "Paired devices"));
    if (!peers().length && !phones().length) parts.push(make("p", "", "None yet. Press Add a device."));
    for (const p of peers()) parts.push(deviceBox(p, true));
    for (const p of phones()) parts.push(deviceBox(p, false));
    parts.push(make("h3", "", "What syncs"));
    parts.push(make("p", "", "Always: Corvella chats (messages, names, folders), rules, skills, scheduled tasks, the pictures in chats, and settings that are not secret."));
    parts.push(switchOf("AI memory and rule files", "Your CLAUDE.md, AGENTS.md, GEMINI.md, Claude memory notes, Divevuv notes and skills in ~/.claude and ~/.agents. Never transcripts, sign-ins or keys.",
      !!(state && state.brain), (on) => call("sync_brain", { on }).then(() => true)));
    parts.push(make("h3", "", "Folders"));
    parts.push(make("p", "", "A folder sends its CLAUDE.md, AGENTS.md, GEMINI.md and rules. Code comes from git: press Get latest on the other device. Right click a folder in the folder menu to add it."));
    const list = state && Array.isArray(state.folders) ? state.folders : [];
    if (!list.length) parts.push(make("p", "", "No folders yet."));
    for (const f of list) if (f && typeof f === "object") parts.push(folderBox(f));
    parts.push(button("Add a folder", async () => {
      let f;
      try {
        f = await S.folder();
      } catch (e) {
        note(plain(e));
        return;
      }
      if (!f) return;
      rememberFolder(f);
      syncThis(f);
    }));
    const notes = state && Array.isArray(state.kept) ? state.kept : [];
    // A schedule from a computer that may not do work here was kept beside, not put in place.
    const waiting = new Set(notes.filter((k) => k && k.waits).map((k) => String(k.who ?? "")));
    for (const who of waiting) parts.push(make("p", "sync-waits", `Schedules from ${who} wait for you: it may not do work here`));
    // What another computer deleted and this one could not keep in "Removed by sync" is still here.
    for (const k of notes.filter((k) => k && typeof k.removed === "string").slice(0, 10))
      parts.push(make("p", "bad sync-unremoved", `${moment(k.at)}: ${k.file ?? ""} was deleted on another device, but could not be moved into "Removed by sync" (${k.removed}), so it stays here.`));
    const kept = notes.filter((k) => !(k && (k.waits || typeof k.removed === "string")));
    if (kept.length) {
      parts.push(make("h3", "", "Changed on two devices: both kept"));
      const ul = make("ul", "sync-kept");
      for (const k of kept.slice(0, 10)) {
        const copy = String((k && k.copy) ?? "");
        ul.append(make("li", "", `${moment(k && k.at)}: ${(k && k.file) ?? ""}. The other version is "${copy.slice(copy.lastIndexOf("/") + 1)}".`));
      }
      parts.push(ul);
    }
    const total = state && state.total ? state.total : {};
    parts.push(make("p", "foot", `Synced on this device: ${Number(total.files) || 0} files and the chats, ${sizeText(total.bytes)} in all.`));
    root.replaceChildren(...parts);
  }

  function deviceBox(d, computer) {
    const box = make("div", "sync-box");
    box.dataset.id = String(d.id ?? "");
    const dname = String(d.name ?? "");
    let small;
    if (computer) {
      small = `Computer. Last sync: ${moment(d.last)}`;
      if (d.get || d.send) small += `. Waiting: ${d.send || 0} to send, ${d.get || 0} to get`;
    } else small = `Phone or browser. Last used: ${moment((Number(d.seen) || 0) * 1000)}`;
    const err = make("div", "bad sync-err");
    const showErr = (text) => {
      err.textContent = text;
      err.hidden = !text;
    };
    const top = row(make("b", "", dname), make("small", "", small), gap());
    if (computer) {
      const open = button("Open", async () => {
        open.disabled = true;
        try {
          await call("remote_open", { id: d.id });
        } catch (e) {
          note(plain(e));
          showErr(plain(e));
        }
        open.disabled = false;
      }, `See the chats on ${dname} in your browser. ${dname} must allow remote control for this computer.`);
      top.append(open);
    }
    top.append(button("Remove", async () => {
      if (!(await S.confirm(`Remove ${dname}?`, "It stops working at once. Nothing is deleted on either one. To use it again, pair it again.", "Remove"))) return;
      await quiet("remote_forget", { id: d.id });
      refresh();
    }));
    box.append(top, err);
    const may = d.may && typeof d.may === "object" ? d.may : (d.may = {});
    showErr(computer && may.sync && net && net.on ? String(d.err || "") : "");
    const sw = (what, label, about, ask) => switchOf(label, about, !!may[what], async (on) => {
      if (on && ask && !(await ask())) return false;
      try {
        await call("remote_may", { id: d.id, what, on });
      } catch (e) {
        showErr(plain(e));
        return false;
      }
      may[what] = on;
      return true;
    });
    box.append(sw("remote", "Remote control", `It sees and uses the chats on ${meName()}, also the cards that ask for a yes.`));
    if (computer) {
      box.append(sw("sync", "Sync", "Chats, rules, skills and AI memory stay the same on both."));
      const about = `Chats on ${dname} can run on ${meName()}, with the AI plans, folders and commands you set up here. It can read and change files in those folders. The cards for changes show on ${dname}.`;
      box.append(sw("work", "Do work", about, () => S.confirm(`Let ${dname} do work on ${meName()}?`, about, "Turn on")));
    }
    return box;
  }

  function folderBox(f) {
    const box = make("div", "sync-box");
    const name = typeof f.name === "string" && f.name ? f.name : "Folder";
    const code = typeof f.git === "string" ? (f.github ? "Code: on GitHub" : "Code: in git, not on GitHub") : "Code: not on GitHub";
    const top = row(make("b", "", name), make("small", "", code), gap());
    box.append(top);
    if (!f.path) {
      box.replaceChildren(button("Pick where it goes on this device", async () => {
        try {
          const at = await call("sync_place", { fid: f.fid });
          if (at) refresh();
        } catch (e) {
          note(plain(e));
        }
      }));
      return box;
    }
    const get = button("Get latest", async () => {
      get.disabled = true;
      get.textContent = "Getting…";
      try {
        note(String(await call("sync_git", { fid: f.fid })));
      } catch (e) {
        note(plain(e));
      }
      get.textContent = "Get latest";
      get.disabled = false;
    }, "Gets the newest code with git pull. It never sends anything.");
    get.disabled = typeof f.git !== "string";
    top.append(get);
    box.append(make("div", "sync-path", f.path));
    box.append(switchOf("Sync on this device", "", !!f.on, async (on) => {
      await call("sync_folder", { fid: f.fid, on, full: !!f.full, force: false });
      f.on = on;
      return true;
    }));
    box.append(switchOf("All files", `${sizeText(f.size)} synced here. Off: only the CLAUDE.md, AGENTS.md, GEMINI.md and rules.`, !!f.full, async (full) => {
      try {
        await call("sync_folder", { fid: f.fid, on: !!f.on, full, force: armed.has(f.fid) });
      } catch (e) {
        const big = BIG.exec(plain(e));
        if (big) {
          armed.add(f.fid);
          note(`This folder is ${sizeText(Number(big[1]))}, over 2 GB. Click All files again to sync it anyway.`);
        } else note(plain(e));
        return false;
      }
      armed.delete(f.fid);
      f.full = full;
      return true;
    }));
    return box;
  }

  // ---- pairing ----
  function pairPanel() {
    const panel = make("div", "sync-pair");
    const left = make("div", "");
    const digits = make("div", "remote-code old", "000 000");
    const qr = make("div", "remote-qr");
    const foot = make("p", "foot");
    const small = make("p", "small");
    let ends = 0;
    let timer = 0;
    const tick = () => {
      if (!panel.isConnected && pairBox !== panel) {
        clearInterval(timer);
        return;
      }
      const left = Math.max(0, Math.round((ends - Date.now()) / 1000));
      if (left > 0) {
        foot.textContent = `It works for ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")} more, for one device.`;
        return;
      }
      clearInterval(timer);
      foot.textContent = "The code ran out. Press New code.";
      digits.classList.add("old");
      qr.replaceChildren();
    };
    const fresh = button("New code", async () => {
      fresh.disabled = true;
      foot.classList.remove("bad");
      foot.textContent = "Making a code";
      clearInterval(timer);
      try {
        const c = await call("remote_code");
        const six = String(c.digits ?? "");
        digits.textContent = `${six.slice(0, 3)} ${six.slice(3)}`;
        digits.classList.remove("old");
        // Our own backend's picture, the one markup this page puts in.
        qr.innerHTML = typeof c.qr === "string" ? c.qr : "";
        small.textContent = `Phone: scan the square. Computer: in its Corvella, open Devices, Add a device, and type this code with the address ${c.addr ?? ""}.`;
        ends = Date.now() + (Number(c.left) || 0) * 1000;
        tick();
        timer = setInterval(tick, 1000);
      } catch (e) {
        foot.classList.add("bad");
        foot.textContent = plain(e);
      }
      fresh.disabled = false;
    });
    left.append(make("h4", "", "On the other device"), digits, qr, foot, small, fresh);
    const right = make("div", "");
    const addr = make("input", "");
    addr.placeholder = "Its address, like macmini";
    addr.setAttribute("aria-label", "The other computer's address");
    const code = make("input", "");
    code.placeholder = "6-digit code";
    code.inputMode = "numeric";
    // Room for the code as it is shown, with the space in the middle: "119 827".
    code.maxLength = 7;
    code.setAttribute("aria-label", "Code");
    const said = make("p", "foot");
    const pair = button("Pair", async () => {
      pair.disabled = true;
      said.textContent = "";
      said.classList.remove("bad");
      try {
        const who = await call("sync_pair", { addr: addr.value, code: code.value });
        pairBox = null;
        note(`Paired with ${who}. Syncing now.`);
        drawPage();
        refresh();
      } catch (e) {
        said.classList.add("bad");
        said.textContent = plain(e);
        pair.disabled = false;
      }
    });
    right.append(make("h4", "", "Or type a code from another computer"), addr, code, pair, said,
      make("p", "small", "It only goes to a computer on your own Tailscale."));
    panel.append(left, right);
    fresh.click();
    return panel;
  }

  // ---- "Sync this folder" ----
  function ask(title, text, choices) {
    return new Promise((resolve) => {
      const dialog = make("dialog", "ask");
      const buttons = make("div", "crow");
      for (const c of choices) {
        const b = make("button", c.value ? "solid" : "", c.label);
        b.type = "button";
        b.addEventListener("click", () => {
          if (c.again && !b.dataset.armed) {
            b.dataset.armed = "1";
            b.textContent = c.again;
            return;
          }
          dialog.close(c.value);
        });
        buttons.append(b);
      }
      dialog.addEventListener("close", () => {
        dialog.remove();
        resolve(dialog.returnValue || "");
      }, { once: true });
      dialog.append(make("b", "", title), make("p", "", text), buttons);
      document.body.append(dialog);
      dialog.returnValue = "";
      dialog.showModal();
      buttons.lastChild.focus();
    });
  }

  async function syncThis(path) {
    let s;
    try {
      s = await call("sync_size", { path });
    } catch (e) {
      note(plain(e));
      return;
    }
    const whole = sizeText(s.bytes);
    const value = await ask("Sync this folder?",
      `Its CLAUDE.md, AGENTS.md, GEMINI.md and rules go to your other devices. Code is best moved with git. All of it is ${whole} in ${Number(s.files) || 0} files${s.big ? ", over 2 GB" : ""}.`,
      [{ label: "Only the AI files", value: "ctx" }, { label: `All files (${whole})`, value: "all", again: s.big ? `Click again: sync ${whole}` : "" },
        { label: "Cancel", value: "" }]);
    if (!value) return;
    try {
      await call("sync_add", { path, full: value === "all", force: value === "all" });
      note(`${leaf(path)} now syncs to your other devices.`);
      if (isOpen()) refresh();
    } catch (e) {
      note(plain(e).replace(BIG, "That folder is over 2 GB."));
    }
  }

  function syncMenu(e, path) {
    e.preventDefault();
    e.stopPropagation();
    rowMenu(e, [["Sync this folder", "", () => syncThis(path)]]);
  }

  const ownOpenFolders = openFolders;
  openFolders = function (v, ...rest) {
    const out = ownOpenFolders(v, ...rest);
    const m = menuBox();
    if (m && !m.hidden) {
      for (const b of m.querySelectorAll("button")) {
        const path = b.querySelector("small")?.textContent;
        if (path && folders.includes(path)) b.addEventListener("contextmenu", (e) => syncMenu(e, path));
      }
    }
    return out;
  };
  document.addEventListener("contextmenu", (e) => {
    const b = e.target instanceof Element ? e.target.closest("button.folder") : null;
    if (!b) return;
    const v = all().find((x) => x.folder === b);
    if (v && v.chat && v.chat.folder) syncMenu(e, v.chat.folder);
  }, true);

  // ---- events and start ----
  listen("sync", (p) => {
    if (p && typeof p === "object" && "running" in p) running = !!p.running;
    drawButton();
    if (isOpen()) refresh();
  });
  listen("remote", (p) => {
    const what = p && typeof p === "object" ? p.what : "";
    if (what === "paired") pairBox = null;
    if ((what === "paired" || what === "state") && isOpen()) refresh();
  });

  window.showDevices = showDevices;
  window.syncThis = syncThis;
  call("sync_state").then((s) => {
    if (!state) state = s;
    running = !!(s && s.running);
    takeBusy(s && s.busy);
    drawButton();
  }, () => {});
  drawButton();
})();
