// Everything around a chat's message box: the + menu, the "/" and "@" lists, the chips under the box and
// the mode buttons of its bottom row, with the chat's approvals picker. Features put their own entries in
// through window.Composer.
// Loaded before app.js: the names of the main page's parts are only used once the page runs.
(() => {
  const SECTIONS = [
    ["add", ""],
    ["skills", "Skills"],
    ["plugins", "Plugins"],
    ["mode", "Permissions"],
    ["plan", "Plan"],
    ["goal", "Goal"],
    ["copy", "Copy of the folder"],
    ["chat", "This chat"],
  ];
  const HEADING = Object.fromEntries(SECTIONS);
  const HINT = "↑↓ to pick · Enter · Esc";
  const WAIT = 90;

  const svg = (body) =>
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="16" height="16" fill="none" ` +
    `stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
  const ICONS = Object.freeze({
    plus: svg('<path d="M12 5v14M5 12h14"/>'),
    clip: svg('<path d="M20.5 11.5l-8.4 8.4a5 5 0 0 1-7.1-7.1l8.4-8.4a3.4 3.4 0 0 1 4.8 4.8l-8.3 8.3a1.7 1.7 0 0 1-2.4-2.4l7.6-7.6"/>'),
    folder: svg('<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>'),
    at: svg('<circle cx="12" cy="12" r="4"/><path d="M16 8v5a3 3 0 0 0 6 0v-1a10 10 0 1 0-4 8"/>'),
    skill: svg('<path d="M12 3l2.2 6.8L21 12l-6.8 2.2L12 21l-2.2-6.8L3 12l6.8-2.2z"/>'),
    plug: svg('<path d="M9 2v6M15 2v6M6 8h12v4a6 6 0 0 1-12 0zM12 18v4"/>'),
    shield: svg('<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/>'),
    list: svg('<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>'),
    target: svg('<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="5"/><circle cx="12" cy="12" r="1"/>'),
    copy: svg('<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>'),
    model: svg('<path d="M12 2.5l8.5 4.75v9.5L12 21.5l-8.5-4.75v-9.5z"/><path d="M3.5 7.25L12 12l8.5-4.75M12 12v9.5"/>'),
    chat: svg('<path d="M20.5 12a8.5 8.5 0 0 1-12.3 7.6L3.5 21l1.4-4.6A8.5 8.5 0 1 1 20.5 12z"/>'),
  });

  // Icons are parsed as SVG documents, never put in as HTML.
  const parser = new DOMParser();
  function icon(name) {
    const text = typeof name === "string" && name.trimStart().startsWith("<") ? name : ICONS[name];
    if (!text) return null;
    const doc = parser.parseFromString(text, "image/svg+xml");
    const root = doc.documentElement;
    if (!root || root.nodeName !== "svg" || doc.querySelector("parsererror")) return null;
    for (const s of root.querySelectorAll("script, foreignObject")) s.remove();
    const el = document.importNode(root, true);
    el.classList.add("cicon");
    return el;
  }

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  };
  const gate = () => window.corvella;
  const problem = (e) => (typeof plain === "function" ? plain(e) : e instanceof Error ? e.message : String(e));
  const textOf = (v, chat) => {
    try {
      const t = typeof v === "function" ? v(chat) : v;
      return t == null ? "" : String(t);
    } catch {
      return "";
    }
  };
  const shown = (item, chat, v) => {
    if (typeof item.when !== "function") return true;
    try {
      return !!item.when(chat, v);
    } catch {
      return false;
    }
  };
  const folderOf = (chat) => (chat && (chat.folder || (chat.on && chat.on.folder))) || "";
  const isSaved = (chat) => typeof chats !== "undefined" && chats.includes(chat);

  let list = [];
  let asked = 0;
  let menuFor = null;

  function add(item) {
    if (!item || !item.id || !item.section) throw new Error("Composer.add needs an id and a section");
    const at = list.findIndex((x) => x.id === item.id);
    if (at >= 0) list[at] = item;
    else list.push(item);
    redraw();
    return item;
  }

  function remove(id) {
    list = list.filter((x) => x.id !== id);
    redraw();
  }

  function views() {
    return typeof all === "function" && typeof cols !== "undefined" ? all() : [];
  }

  function redraw() {
    for (const v of views()) draw(v);
  }

  // A feature's action, then whatever it changed is saved and shown. An item that only opens a menu
  // (`pops`) changes nothing yet: the view is left alone, so nothing moves under the opening menu.
  async function use(item, v, anchor) {
    const chat = v.chat;
    if (item.pops) {
      try {
        await item.run(chat, v, anchor);
      } catch (e) {
        note(problem(e), v);
      }
      return;
    }
    try {
      if (typeof item.run === "function") await item.run(chat, v, anchor);
    } catch (e) {
      note(problem(e), v);
    }
    if (isSaved(chat)) save();
    if (v.chat === chat) drawView(v);
  }

  // ---- the box's text ----
  function setText(v, value, caret) {
    const t = v.text;
    t.value = value;
    t.setSelectionRange(caret, caret);
    size(v);
    drawGo(v);
  }

  function writeSlash(v, name) {
    const rest = v.text.value.replace(/^\/\S*\s*/, "");
    const value = `/${name} ${rest}`;
    setText(v, value, value.length);
    v.text.focus();
  }

  function removeWord(v) {
    const w = v.word;
    if (!w) return;
    const value = v.text.value;
    let end = w.end;
    if (w.kind === "slash") while (end < value.length && /\s/.test(value[end])) end++;
    setText(v, value.slice(0, w.start) + value.slice(end), w.start);
  }

  function useSkill(v, s, anchor) {
    if (typeof s.run === "function") {
      Promise.resolve().then(() => s.run(v.chat, v, anchor)).catch((e) => note(problem(e), v));
    } else writeSlash(v, s.name);
  }

  // ---- the + menu ----
  function skills() {
    return [];
  }
  const skillList = () => {
    try {
      const got = Composer.skills();
      return Array.isArray(got) ? got.filter((s) => s && s.name) : [];
    } catch {
      return [];
    }
  };

  function menuButton(label, about, iconName, onClick) {
    const b = el("button", "citem");
    b.type = "button";
    const ic = icon(iconName);
    if (ic) b.append(ic);
    const words = el("span", "cwords");
    words.append(el("span", "clabel", label));
    if (about) words.append(el("small", "cabout", about));
    b.append(words);
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      onClick(b);
    });
    return b;
  }

  function fill(v, focusId) {
    const m = $("menu");
    const chat = v.chat;
    m.replaceChildren();
    let focus = null;
    for (const [key, heading] of SECTIONS) {
      const buttons = [];
      for (const it of list) {
        if (it.section !== key || it.menu === false || !shown(it, chat, v)) continue;
        const b = menuButton(textOf(it.label, chat) || it.id, textOf(it.about, chat), it.icon, async () => {
          if (typeof it.on === "function") {
            await use(it, v, v.add);
            if (menuFor === v && !m.hidden) fill(v, it.id);
            return;
          }
          closeMenu();
          await use(it, v, v.add);
          const a = document.activeElement;
          if (!a || a === document.body) v.text.focus();
        });
        b.dataset.id = it.id;
        if (typeof it.on === "function") {
          let on = false;
          try {
            on = !!it.on(chat);
          } catch {}
          b.setAttribute("role", "switch");
          b.setAttribute("aria-checked", on ? "true" : "false");
          b.classList.add("cswitch");
          b.append(el("span", "knob"));
        }
        if (focusId && it.id === focusId) focus = b;
        buttons.push(b);
      }
      if (key === "skills") {
        const known = skillList();
        for (const s of known.slice(0, 5)) {
          buttons.push(menuButton(s.label || s.name, s.about, s.icon || "skill", () => {
            closeMenu();
            useSkill(v, s, v.add);
            const a = document.activeElement;
            if (!a || a === document.body) v.text.focus();
          }));
        }
        if (known.length) {
          buttons.push(menuButton(known.length > 5 ? `All ${known.length} skills` : "Find a skill", "Type / in the box", "list",
            () => {
              closeMenu();
              startSlash(v);
            }));
        }
      }
      if (!buttons.length) continue;
      const sec = el("div", "csec");
      if (heading) sec.append(el("div", "chead", heading));
      sec.append(...buttons);
      m.append(sec);
    }
    (focus || m.querySelector("button"))?.focus();
  }

  // The shared menu, made this view's menu of that kind; nothing when it already was, which closes it.
  function takeMenu(v, kind) {
    const m = $("menu");
    if (!m) return null;
    if (!m.hidden && menuFor === v && m.classList.contains(kind)) {
      closeMenu();
      menuFor = null;
      return null;
    }
    closeMenu();
    shut(v);
    menuFor = v;
    m.classList.add(kind);
    return m;
  }

  function open(v) {
    const m = takeMenu(v, "plus-menu");
    if (!m) return;
    beside(m, v.add);
    fill(v, null);
  }

  // ---- the "/" and "@" lists ----
  function shut(v) {
    if (!v.pop) return;
    clearTimeout(v.atTimer);
    v.pop.hidden = true;
    v.pop.classList.remove("busy");
    v.pop.replaceChildren();
    v.word = null;
    v.typed = "";
    v.rows = [];
    v.sel = 0;
  }

  function paint(v, heading, rows, noteText) {
    const pop = v.pop;
    v.rows = rows;
    if (v.sel >= rows.length) v.sel = 0;
    const head = el("div", "chead");
    head.append(el("span", "", heading), el("span", "ckeys", HINT));
    const out = [head];
    rows.forEach((r, i) => {
      const row = el("div", "crow");
      row.setAttribute("role", "option");
      row.id = `${v.popId}-${i}`;
      row.setAttribute("aria-selected", i === v.sel ? "true" : "false");
      const ic = icon(r.icon);
      if (ic) row.append(ic);
      const words = el("span", "cwords");
      words.append(el("span", "clabel", r.name));
      if (r.sub) words.append(el("small", "cabout", r.sub));
      row.append(words);
      if (r.right) row.append(el("span", "cright", r.right));
      row.addEventListener("mousemove", () => {
        if (v.sel !== i) select(v, i);
      });
      row.addEventListener("click", (e) => {
        e.stopPropagation();
        choose(v, i);
      });
      out.push(row);
    });
    if (noteText) out.push(el("div", "cnote", noteText));
    pop.replaceChildren(...out);
    pop.hidden = false;
    select(v, v.sel);
  }

  function select(v, i) {
    v.sel = i;
    const rows = [...v.pop.querySelectorAll(".crow")];
    rows.forEach((r, j) => r.setAttribute("aria-selected", j === i ? "true" : "false"));
    if (rows[i]) {
      rows[i].scrollIntoView({ block: "nearest" });
      v.text.setAttribute("aria-activedescendant", rows[i].id);
    } else v.text.removeAttribute("aria-activedescendant");
  }

  function choose(v, i) {
    const r = v.rows && v.rows[i];
    if (!r) return;
    r.choose();
  }

  function builtIns(v) {
    return [
      { name: "new", label: "New chat", about: "Start a new chat here", icon: "chat", run: () => fresh(v) },
      { name: "model", label: "Model and level", icon: "model", run: () => openMenu(v) },
      { name: "folder", label: "Work in a folder", icon: "folder", run: () => openFolders(v) },
      { name: "files", label: "Add files or pictures", icon: "clip", run: () => pickInto(v) },
    ];
  }

  function entries(v, typed) {
    const chat = v.chat;
    const seen = new Set();
    const out = [];
    const push = (e) => {
      if (!e.name || seen.has(e.name)) return;
      seen.add(e.name);
      out.push(e);
    };
    for (const b of builtIns(v)) push({ ...b, right: "" });
    for (const it of list) {
      if (it.slash === false || !shown(it, chat, v)) continue;
      push({ name: String(it.slash || it.id), label: textOf(it.label, chat), about: textOf(it.about, chat),
        icon: it.icon, right: HEADING[it.section] || "", item: it });
    }
    for (const s of skillList()) {
      push({ name: String(s.name), label: s.label || "", about: s.about || "", icon: s.icon || "skill", right: "Skill", skill: s });
    }
    const q = String(typed ?? (v.word && v.word.kind === "slash" ? v.word.typed : "")).toLowerCase();
    if (!q) return out;
    const kept = out.filter((e) => e.name.toLowerCase().includes(q) || (e.label || "").toLowerCase().includes(q));
    const first = kept.filter((e) => e.name.toLowerCase().startsWith(q));
    return [...first, ...kept.filter((e) => !e.name.toLowerCase().startsWith(q))];
  }

  function drawSlash(v) {
    const typed = v.word.typed;
    const rows = entries(v, typed).map((e) => ({
      name: "/" + e.name,
      sub: e.label && e.label !== e.name ? e.label : e.about,
      icon: e.icon,
      right: e.right,
      choose: () => {
        shut(v);
        pickEntry(v, e);
      },
    }));
    v.pop.classList.remove("busy");
    paint(v, "Commands and skills", rows, rows.length ? "" : `Nothing called /${typed}`);
  }

  function pickEntry(v, e) {
    if (e.item && e.item.fill) {
      writeSlash(v, e.name);
      return;
    }
    if (e.skill && typeof e.skill.run !== "function") {
      writeSlash(v, e.name);
      return;
    }
    // The word was read when the list drew; it is gone from the box before the entry acts.
    const value = v.text.value;
    const m = /^\/[^\s/]*\s*/.exec(value);
    if (m) setText(v, value.slice(m[0].length), 0);
    if (e.skill) useSkill(v, e.skill, v.add);
    else if (e.item) use(e.item, v, v.add);
    else use({ run: e.run }, v, v.add);
  }

  async function pickInto(v) {
    const got = await gate().files();
    if (Array.isArray(got)) addFiles(got, v);
  }

  function mention(folder, typed) {
    const g = gate();
    if (g && typeof g.mention === "function") return g.mention(folder, typed);
    return window.__CORVELLA_INTERNALS__.invoke("mention", { folder, typed }).then(undefined, (r) => {
      throw new Error(typeof r === "string" ? r : String(r));
    });
  }

  function putPath(v, path) {
    const w = v.word;
    shut(v);
    if (!w) return;
    const value = v.text.value;
    const word = "@" + (/\s/.test(path) ? `"${path}"` : path) + " ";
    setText(v, value.slice(0, w.start) + word + value.slice(w.end), w.start + word.length);
    v.text.focus();
  }

  function drawAt(v) {
    const chat = v.chat;
    clearTimeout(v.atTimer);
    if (chat.on && chat.on.folder) {
      const where = chat.on.name || chat.on.host || chat.on.computer || "another computer";
      paint(v, "Files", [{ name: `The files are on ${where}`, sub: "Write the name of the file in your message",
        choose: () => {
          removeWord(v);
          shut(v);
        } }], "");
      return;
    }
    const folder = chat.folder;
    if (!folder) {
      paint(v, "Files", [{ name: "Pick a folder first", sub: "@ lists the files in the chat's folder",
        choose: () => {
          removeWord(v);
          shut(v);
          openFolders(v);
        } }], "");
      return;
    }
    const n = ++asked;
    const heading = `Files in ${leaf(folder)}`;
    v.pop.classList.add("busy");
    if (v.pop.hidden || !v.rows.length || v.atFolder !== folder) paint(v, heading, [], "Looking in the folder");
    const typed = v.word.typed;
    v.atTimer = setTimeout(async () => {
      let paths = [];
      let failed = "";
      try {
        const got = await mention(folder, typed);
        paths = Array.isArray(got) ? got.filter((p) => typeof p === "string") : [];
      } catch (e) {
        failed = problem(e);
      }
      // Answers overlap while the user types; only the newest one still describes the box.
      if (n !== asked || !v.word || v.word.kind !== "at") return;
      v.pop.classList.remove("busy");
      v.atFolder = folder;
      const rows = paths.map((p) => ({ name: p.slice(p.lastIndexOf("/") + 1), sub: p, icon: "clip",
        choose: () => putPath(v, p) }));
      paint(v, heading, rows, failed || (rows.length ? "" : `No file has "${typed}" in its name`));
    }, WAIT);
  }

  // Reads the word being completed at the caret and opens, narrows or closes the list for it.
  function look(v) {
    const t = v.text;
    if (t.selectionStart !== t.selectionEnd) {
      shut(v);
      return;
    }
    const before = t.value.slice(0, t.selectionStart);
    let word = null;
    let m = /^\/([^\s/]*)$/.exec(before);
    if (m) word = { kind: "slash", typed: m[1], start: 0, end: before.length };
    else if ((m = /(^|\s)@([^\s@]*)$/.exec(before))) {
      word = { kind: "at", typed: m[2], start: m.index + m[1].length, end: before.length };
    }
    if (!word) {
      if (v.word || !v.pop.hidden) shut(v);
      return;
    }
    const changed = v.pop.hidden || !v.word || v.word.kind !== word.kind || v.word.typed !== word.typed;
    v.word = word;
    v.typed = word.typed;
    if (!changed) return;
    v.sel = 0;
    if (word.kind === "slash") drawSlash(v);
    else drawAt(v);
  }

  function keys(v, e) {
    if (e.target !== v.text || v.pop.hidden || e.isComposing) return;
    const n = v.rows.length;
    let handled = true;
    if (e.key === "Escape") shut(v);
    else if (!n) handled = false;
    else if (e.key === "ArrowDown") select(v, (v.sel + 1) % n);
    else if (e.key === "ArrowUp") select(v, (v.sel - 1 + n) % n);
    else if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey) {
      const rows = v.rows;
      const i = v.sel;
      const r = rows[i];
      if (r) r.choose();
      else shut(v);
    } else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  }

  function startSlash(v) {
    const t = v.text;
    if (!t.value.startsWith("/")) setText(v, "/" + t.value, 1);
    else t.setSelectionRange(1, 1);
    t.focus();
    look(v);
  }

  function startAt(v) {
    const t = v.text;
    const at = t.selectionStart ?? t.value.length;
    const before = t.value.slice(0, at);
    const put = (at > 0 && !/\s/.test(before[at - 1]) ? " " : "") + "@";
    setText(v, before + put + t.value.slice(t.selectionEnd ?? at), at + put.length);
    t.focus();
    look(v);
  }

  // ---- a view's chips and bottom row ----
  function chip(text, tip, onX) {
    const c = el("span", "cchip");
    c.append(el("span", "ctext", text));
    const x = el("button", "cx", "×");
    x.type = "button";
    x.title = tip;
    x.setAttribute("aria-label", tip);
    x.addEventListener("click", (e) => {
      e.stopPropagation();
      onX();
    });
    c.append(x);
    return c;
  }

  function draw(v) {
    if (!v || !v.chips || !v.slot) return;
    const chat = v.chat;
    const out = [];
    for (const f of v.files || []) {
      if (!f || f.image) continue;
      out.push(chip(f.name, `Remove ${f.name}`, () => {
        v.files = v.files.filter((g) => g !== f);
        drawFiles(v);
        drawGo(v);
      }));
    }
    for (const it of list) {
      if (typeof it.chip !== "function" || !shown(it, chat, v)) continue;
      const t = textOf(it.chip, chat);
      if (!t) continue;
      out.push(chip(t, `Turn off ${t}`, async () => {
        try {
          if (typeof it.off === "function") await it.off(chat, v);
          else if (typeof it.run === "function") await it.run(chat, v, v.add);
        } catch (e) {
          note(problem(e), v);
        }
        if (isSaved(chat)) save();
        draw(v);
      }));
    }
    v.chips.replaceChildren(...out);
    const buttons = [];
    for (const it of list) {
      if (typeof it.row !== "function" || !shown(it, chat, v)) continue;
      const t = textOf(it.row, chat);
      if (!t) continue;
      const b = el("button", "mode");
      b.type = "button";
      b.dataset.id = it.id;
      b.title = t;
      b.setAttribute("aria-haspopup", "true");
      const name = textOf(it.label, chat);
      if (name && name !== t) b.setAttribute("aria-label", `${name}: ${t}`);
      const ic = icon(it.icon);
      if (ic) b.append(ic);
      b.append(el("span", "mtext", t));
      // Where the row is narrow the button shows its short form instead.
      const brief = typeof it.short === "function" ? textOf(it.short, chat) : "";
      if (brief) {
        b.classList.add("hasshort");
        b.append(el("span", "mshort", brief));
      }
      b.addEventListener("click", (e) => {
        e.stopPropagation();
        use(it, v, b);
      });
      buttons.push(b);
    }
    v.slot.replaceChildren(...buttons);
  }

  let made = 0;
  function attach(v) {
    if (!v || !v.add || !v.form || !v.text || v.pop) return;
    const plus = v.add;
    plus.classList.add("plus");
    plus.replaceChildren();
    const ic = icon("plus");
    if (ic) plus.append(ic);
    plus.title = "Add files, skills, plugins and modes";
    plus.setAttribute("aria-label", "Add files, skills, plugins and modes");
    plus.setAttribute("aria-haspopup", "true");
    plus.addEventListener("click", (e) => {
      e.stopPropagation();
      open(v);
    });
    v.slot = el("span", "cslot");
    plus.after(v.slot);
    v.chips = el("div", "cchips");
    v.chips.setAttribute("role", "group");
    v.chips.setAttribute("aria-label", "On for this chat");
    v.form.after(v.chips);
    v.popId = `cpop${++made}`;
    v.pop = el("div", "cpop");
    v.pop.id = v.popId;
    v.pop.setAttribute("role", "listbox");
    v.pop.hidden = true;
    // A press in the list must not take the keyboard from the box: the caret is the list's anchor.
    v.pop.addEventListener("mousedown", (e) => e.preventDefault());
    v.pop.addEventListener("pointerdown", (e) => e.preventDefault());
    v.form.prepend(v.pop);
    v.word = null;
    v.typed = "";
    v.rows = [];
    v.sel = 0;
    // Capturing on the form runs before the box's own handler, so Enter in a list never sends.
    v.form.addEventListener("keydown", (e) => keys(v, e), true);
    v.text.addEventListener("input", () => look(v));
    v.text.addEventListener("click", () => look(v));
    v.text.addEventListener("blur", () => shut(v));
    draw(v);
  }

  // ---- who says yes to changes and commands: the chat's approval mode ----
  const MODES = Object.freeze([
    { id: "ask", name: "Ask me", short: "Ask", line: "You see a card for every change and command." },
    { id: "auto", name: "Approve for me", short: "Auto",
      line: "A small fast model checks each card against your last message and the folder's CLAUDE.md, and says why. " +
        "Deleting, keys, passwords, payments and commands not on your list still ask you." },
    { id: "full", name: "Full access", short: "Full",
      line: "Changes and commands run without cards. Deleting, keys, passwords, payments and commands not on your list still ask you." },
  ]);
  // A chat without a mode, or with one this page does not know, asks.
  const modeOf = (chat) => MODES.find((m) => m.id === (chat && chat.approve)) || MODES[0];
  const running = (v) => typeof anyBusy === "function" && anyBusy(v);

  async function setMode(v, id) {
    const chat = v.chat;
    closeMenu();
    if (id === "full" && modeOf(chat).id !== "full") {
      const yes = await gate().confirm("Turn on Full access for this chat?",
        "Changes and commands in this chat's folder run without asking you. " +
          "Deleting, keys, passwords, payments and commands not on your list still ask.",
        "Turn it on");
      if (!yes) {
        if (v.chat === chat) v.text.focus();
        return;
      }
    }
    if (id === "ask") delete chat.approve;
    else chat.approve = id;
    if (isSaved(chat)) save();
    for (const w of views()) if (w.chat === chat) draw(w);
    if (v.chat === chat) v.text.focus();
  }

  function openModes(v, anchor) {
    const m = takeMenu(v, "approvals");
    if (!m) return;
    const chat = v.chat;
    const now = modeOf(chat).id;
    const head = el("p", "ahead", "Who says yes to changes and commands in this chat." +
      (running(v) ? " A change counts from your next message." : ""));
    const buttons = MODES.map((mode) => {
      const b = menuButton(mode.name, mode.line, null, () => setMode(v, mode.id));
      b.dataset.mode = mode.id;
      if (mode.id === now) {
        b.classList.add("on");
        b.setAttribute("aria-current", "true");
        b.append(el("span", "amark", "✓"));
      }
      return b;
    });
    m.replaceChildren(head, ...buttons);
    beside(m, anchor || v.add);
    (buttons.find((b) => b.classList.contains("on")) || buttons[0]).focus();
  }
  window.openModes = openModes;

  const Composer = {
    add,
    remove,
    redraw,
    draw,
    attach,
    open,
    skills,
    items: () => list.slice(),
    entries: (v) => entries(v),
    ICONS,
    startSlash,
    startAt,
    MODES,
    modeOf,
    openModes,
  };
  window.Composer = Composer;

  add({ section: "add", id: "files", slash: false, label: "Add files or pictures", about: "Or drag them in, or paste a picture",
    icon: "clip", run: (chat, v) => pickInto(v) });
  add({ section: "add", id: "folder-pick", slash: false,
    label: (chat) => (folderOf(chat) ? `Folder: ${leaf(folderOf(chat))}` : "Work in a folder"),
    about: (chat) => (folderOf(chat) ? "Change or stop using it" : "The models can read it and ask before changes"),
    icon: "folder", run: (chat, v) => openFolders(v) });
  add({ section: "add", id: "mention", slash: false, label: "Mention a file", about: "Or type @ in the box", icon: "at",
    when: (chat) => !!folderOf(chat), run: (chat, v) => startAt(v) });
  add({ section: "mode", id: "approve", slash: "approvals", pops: true, label: "Approvals",
    about: (chat) => modeOf(chat).name, icon: "shield",
    row: (chat) => modeOf(chat).name, short: (chat) => modeOf(chat).short,
    run: (chat, v, anchor) => openModes(v, anchor) });
})();
