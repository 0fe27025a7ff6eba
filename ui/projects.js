// Projects: the list above the chats in the sidebar, a page per project (its chats, folder, usual model
// and shared notes), "Move to project" on a chat, and the project's name on a chat. The backend keeps the
// list in projects.json; a chat holds only its project's id, and the backend learns which pane is in which
// project from `project_pane`, sent before every question and after every change.
// Names and notes are the user's text: they only ever go into textContent and input values.
(() => {
  const NAME_MOST = 60;
  const WORDS_MOST = 1000;
  const SAVE_AFTER = 700;
  const EVERY_PAGE = 1000;
  const EVERY_FOCUSED = 5000;

  // A page without the shell's channel gets failures, never a throw in the middle of a question.
  const call = (cmd, args) => new Promise((resolve) => resolve(window.__CORVELLA_INTERNALS__.invoke(cmd, args)))
    .then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });

  let list = [];
  let signature = "";
  let read = false;
  let page = null;  // the open project page: { id, el, notes, dirty, pending }
  const jobs = new Map();

  const words = (text) => (String(text).match(/\S+/g) || []).length;
  const fold = (text) => String(text).trim().replace(/\s+/g, " ");
  const byId = (id) => (id ? list.find((p) => p && p.id === id) || null : null);
  const has = (chat) => !!(chat && chat.project && (!read || byId(chat.project)));
  const chatsOf = (id) => chats.filter((c) => c.project === id && !c.task);
  const waitsIn = (chat) => paneOf(chat).messages.some(isWaiting);
  const workingIn = (chat) => !!busy[paneOf(chat).id];
  const problem = (e) => {
    const text = plain(e);
    if (view && !admin) note(text);
    else if (page) setStatus(text);
  };

  function sorted(items) {
    const at = (p) => (Number.isSafeInteger(p?.at) ? p.at : 0);
    return items.map((p, i) => [p, i]).sort(([a, i], [b, j]) => {
      const pa = a?.pinned === true, pb = b?.pinned === true;
      if (pa !== pb) return pa ? -1 : 1;
      return at(a) - at(b) || i - j;
    }).map(([p]) => p);
  }

  // One chat's link for the backend; a chat whose project is gone is told it has none.
  function tell(chat) {
    if (!chat || !chat.panes || !chat.panes.length) return Promise.resolve();
    const project = has(chat) ? chat.project : null;
    return call("project_pane", { pane: paneOf(chat).id, project }).catch(() => {});
  }
  const tellAll = () => Promise.all(chats.filter((c) => c.project).map(tell));

  // The list from the backend; whether it differs from the one shown.
  async function fetchList() {
    let got;
    try {
      got = await call("projects_list", {});
    } catch {
      return false;
    }
    list = Array.isArray(got?.list) ? got.list : [];
    read = true;
    const sig = JSON.stringify(list);
    const changed = sig !== signature;
    signature = sig;
    return changed;
  }

  async function refresh() {
    if (await fetchList()) {
      await tellAll();
      drawChats();
      mark();
      if (page) drawPage();
    }
  }

  async function boot() {
    await fetchList();
    await tellAll();
    drawChats();
    mark();
  }

  async function saveKey(id, key, value) {
    const saved = await call("project_save", { project: { id, [key]: value } });
    const at = list.findIndex((p) => p && p.id === id);
    if (at >= 0) list[at] = saved;
    else list.push(saved);
    list = sorted(list);
    signature = JSON.stringify(list);
    return saved;
  }

  // ---- the sidebar ----
  function sidebar() {
    const nav = $("chats");
    if (!nav) return;
    let box = $("projects");
    if (side !== "corvella") {
      box?.remove();
      return;
    }
    if (!box) {
      box = make("div", "projects");
      box.id = "projects";
    }
    if (nav.previousElementSibling !== box) nav.before(box);
    const head = make("div", "phead");
    const plus = make("button", "padd", "+");
    plus.type = "button";
    plus.title = "New project";
    plus.setAttribute("aria-label", "New project");
    plus.addEventListener("click", (e) => {
      e.stopPropagation();
      create();
    });
    head.append(make("span", "", "Projects"), plus);
    const rows = list.filter((p) => p && typeof p === "object").map(projectRow);
    box.replaceChildren(head, ...rows);
  }

  function projectRow(p) {
    const row = make("div", "prow");
    row.dataset.project = p.id;
    if (page && page.id === p.id && admin) row.classList.add("here");
    const name = make("button", "pname", p.name || "");
    name.type = "button";
    name.title = p.folder ? `${p.name}\n${p.folder}` : p.name || "";
    name.addEventListener("click", () => open(p.id));
    row.append(name);
    const mine = chatsOf(p.id);
    const dot = mine.some(waitsIn) ? "A chat waits for you" : mine.some(workingIn) ? "A chat is working" : "";
    if (dot) {
      const d = make("span", "pdot" + (dot.includes("waits") ? " waits" : ""));
      d.title = dot;
      d.setAttribute("aria-label", dot);
      row.append(d);
    }
    if (p.pinned === true) row.append(make("small", "ppin", "Pinned"));
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      menuAt(e, [
        [p.pinned === true ? "Unpin" : "Pin", () => saveKey(p.id, "pinned", p.pinned !== true).then(redraw, problem)],
        ["Rename", () => renameRow(row, p)],
        ["Delete", () => remove(p)],
      ]);
    });
    return row;
  }

  function menuAt(e, items) {
    closeMenu();
    const m = menuBox();
    if (!m) return;
    for (const item of items) {
      if (!item) {
        m.append(make("hr", "sep"));
        continue;
      }
      const [text, run, cls] = item;
      m.append(menuItem(text, "", () => {
        closeMenu();
        run();
      }, cls));
    }
    m.classList.add("short");
    m.hidden = false;
    m.style.maxHeight = "";
    m.style.bottom = "";
    m.style.left = Math.max(8, Math.min(e.clientX, window.innerWidth - 260)) + "px";
    m.style.top = Math.max(8, Math.min(e.clientY, window.innerHeight - m.offsetHeight - 8)) + "px";
    m.querySelector("button")?.focus();
  }

  function redraw() {
    drawChats();
    mark();
    if (page) drawPage();
  }

  function renameRow(row, p) {
    const field = make("input", "pedit");
    field.type = "text";
    field.maxLength = NAME_MOST;
    field.value = p.name || "";
    field.setAttribute("aria-label", "New name");
    let ended = false;
    const end = (keep) => {
      if (ended) return;
      ended = true;
      const name = fold(field.value);
      if (keep && name && name !== p.name) saveKey(p.id, "name", name).then(redraw, (e) => { problem(e); redraw(); });
      else redraw();
    };
    field.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") {
        e.preventDefault();
        end(true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        end(false);
      }
    });
    field.addEventListener("blur", () => end(true));
    row.replaceChildren(field);
    field.focus();
    field.select();
  }

  async function create(chat) {
    let made;
    try {
      made = await saveKey(newId(), "name", "New project");
    } catch (e) {
      problem(e);
      return null;
    }
    if (chat) await moveTo(chat, made.id);
    open(made.id, true);
    return made;
  }

  async function remove(p) {
    const n = chatsOf(p.id).length;
    const stays = n === 1 ? `Its ${n} chat stays and go back to your list. ` : n > 1 ? `Its ${n} chats stay and go back to your list. ` : "";
    const yes = await S.confirm("Delete this project?",
      `${p.name}. ${stays}Its notes are deleted. The folder and its files are not touched.`, "Delete");
    if (!yes) return;
    for (const c of chats.filter((x) => x.project === p.id)) {
      delete c.project;
      tell(c);
    }
    try {
      await call("project_delete", { id: p.id });
    } catch (e) {
      problem(e);
      redraw();
      return;
    }
    list = list.filter((x) => x.id !== p.id);
    signature = JSON.stringify(list);
    save();
    if (page && page.id === p.id) leavePage();
    redraw();
  }

  // ---- a chat's project ----
  function movable(chat) {
    if (!chat || chat.task || chat.team) return false;
    const from = chat.from;
    return !from || ((from.app === "claude" || from.app === "codex") && !from.mac);
  }

  async function moveTo(chat, id) {
    if (id) chat.project = id;
    else delete chat.project;
    await tell(chat);
    save();
    redraw();
  }

  function menu(chat) {
    if (!movable(chat)) return [];
    const items = [["Move to project", (e) => moveMenu(e, chat)]];
    if (has(chat) && read) items.push(["Remove from project", () => moveTo(chat, null)]);
    return items;
  }

  function moveMenu(e, chat) {
    const items = list.filter((p) => p && typeof p === "object").map((p) =>
      [p.name || "", () => moveTo(chat, p.id), chat.project === p.id ? "on" : ""]);
    menuAt(e, [...items, null, ["New project", () => create(chat)]]);
  }

  // The chip in the top bar, for the chat shown.
  function mark() {
    const right = $("hmid");
    if (!right) return;
    let chip = $("pchip");
    const chat = !admin && view ? view.chat : null;
    const p = chat && has(chat) ? byId(chat.project) : null;
    if (!p) {
      if (chip) chip.hidden = true;
      return;
    }
    if (!chip) {
      chip = make("button", "pchip");
      chip.id = "pchip";
      chip.type = "button";
      chip.addEventListener("click", (e) => {
        e.stopPropagation();
        const c = view && view.chat;
        if (c && c.project) open(c.project);
      });
      right.prepend(chip);
    }
    chip.hidden = false;
    if (chip.textContent !== p.name) chip.textContent = p.name;
    chip.title = `Project: ${p.name}. Click to open it.`;
  }

  // The project's tag in a chat's small bar.
  function viewTag(v) {
    if (!v || !v.bar) return;
    v.bar.querySelector(".ptag")?.remove();
    const p = has(v.chat) ? byId(v.chat.project) : null;
    if (!p) return;
    v.bar.append(make("span", "ptag", p.name || ""));
    v.bar.hidden = false;
  }

  // ---- the project page ----
  function setStatus(text) {
    const s = page?.el?.querySelector(".pstatus");
    if (s) s.textContent = text;
  }

  function open(id, selectName) {
    if (!byId(id)) return;
    flush();
    page = { id, el: null, notes: null, dirty: false, pending: null, selectName: !!selectName };
    drawPage();
  }

  function leavePage() {
    flush();
    page = null;
    if (admin) {
      admin = false;
      draw();
    }
  }

  function flush() {
    if (page && page.pending) {
      const run = page.pending.run;
      clearTimeout(page.pending.timer);
      page.pending = null;
      run();
    }
  }

  function modelSelect(p) {
    const sel = make("select", "pmodel");
    sel.setAttribute("aria-label", "Usual model");
    const options = [["null", "No usual model"], [JSON.stringify({ kind: "auto" }), "Auto: Corvella picks"]];
    for (const [value, text] of options) {
      const o = make("option", "", text);
      o.value = value;
      sel.append(o);
    }
    const stored = p.model && typeof p.model === "object" ? p.model : null;
    let found = !stored || stored.kind === "auto";
    for (const g of groups) {
      if (!g || !Array.isArray(g.models) || !g.models.length) continue;
      const group = make("optgroup");
      group.label = NAMES[g.id] && g.id !== "auto" ? NAMES[g.id] : g.id;
      for (const m of g.models) {
        const o = make("option", "", m.name || m.id);
        o.value = JSON.stringify({ kind: g.id, model: m.id });
        group.append(o);
        if (stored && stored.kind === g.id && stored.model === m.id) found = true;
      }
      sel.append(group);
    }
    if (!found) {
      const o = make("option", "", String(stored.model || stored.kind));
      o.value = JSON.stringify({ kind: stored.kind, model: stored.model });
      sel.append(o);
    }
    sel.value = !stored ? "null" : stored.kind === "auto" ? JSON.stringify({ kind: "auto" }) : JSON.stringify({ kind: stored.kind, model: stored.model });
    sel.addEventListener("change", () => {
      saveKey(p.id, "model", JSON.parse(sel.value)).then(() => sidebar(), problem);
    });
    return sel;
  }

  function newChatHere(p) {
    flush();
    const chat = blank();
    chat.project = p.id;
    if (p.folder) chat.folder = p.folder;
    const pane = paneOf(chat);
    const want = p.model && typeof p.model === "object" ? p.model : null;
    if (want && want.kind === "auto") pane.pick = { kind: "auto" };
    else if (want) {
      const g = groups.find((x) => x.id === want.kind);
      const m = g?.models?.find((x) => x.id === want.model);
      if (m) {
        const levels = m.levels || [];
        const level = want.level && levels.includes(want.level) ? want.level : usual(m, "high");
        pane.pick = { kind: want.kind, model: want.model, level, fast: false };
      }
    }
    tell(chat).then(() => {
      page = null;
      show(chat);
      ready(chat);
    });
  }

  function chatsList(p) {
    const box = make("div", "pchats");
    box.append(make("h3", "", "Chats"));
    const mine = chatsOf(p.id);
    const ordered = [...mine.filter(waitsIn), ...mine.filter((c) => !waitsIn(c) && workingIn(c)),
      ...mine.filter((c) => !waitsIn(c) && !workingIn(c))];
    if (!ordered.length) {
      box.append(make("p", "none", "No chats in this project yet. New chat starts one here, or right click any chat and pick Move to project."));
    }
    for (const c of ordered) {
      const row = make("button", "row pchat");
      row.type = "button";
      row.dataset.id = c.id;
      const pick = paneOf(c).pick || { kind: "auto" };
      const company = { claude: "Claude", codex: "ChatGPT", gemini: "Gemini" }[pick.kind] || "Auto";
      row.append(make("span", "rtitle", c.title || "New chat"), make("small", "", `${company} · ${nameOf(pick) || "Auto"}`));
      const state = waitsIn(c) ? "Waiting for you" : workingIn(c) ? "Working" : "";
      if (state) row.append(make("small", "pstate", state));
      row.addEventListener("click", () => {
        flush();
        page = null;
        show(c);
      });
      row.addEventListener("contextmenu", (e) => {
        e.preventDefault();
        e.stopPropagation();
        menuAt(e, [["Remove from project", () => moveTo(c, null)]]);
      });
      box.append(row);
    }
    box.dataset.sig = JSON.stringify(ordered.map((c) => [c.id, c.title, waitsIn(c), workingIn(c)]));
    return box;
  }

  function notesCount(text) {
    const n = words(text);
    const el = make("small", "pcount" + (n > WORDS_MOST ? " over" : ""), `${n} of ${WORDS_MOST} words`);
    return el;
  }

  function drawPage() {
    const p = page && byId(page.id);
    if (!p) {
      if (page) leavePage();
      return;
    }
    const el = make("div", "page ppage");
    page.el = el;

    const top = make("div", "ptop");
    const name = make("input", "ptitle");
    name.type = "text";
    name.maxLength = NAME_MOST;
    name.value = p.name || "";
    name.setAttribute("aria-label", "Project name");
    const endName = () => {
      const folded = fold(name.value);
      if (!folded) {
        name.value = p.name || "";
        return;
      }
      if (folded === p.name) return;
      saveKey(p.id, "name", folded).then(redraw, problem);
    };
    name.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        name.blur();
      }
    });
    name.addEventListener("blur", endName);
    const start = make("button", "solid", "New chat");
    start.type = "button";
    start.addEventListener("click", () => newChatHere(p));
    top.append(name, start);

    const settings = make("div", "psettings");
    settings.append(make("h3", "", "Settings"));
    const folderRow = make("div", "pfield");
    folderRow.append(make("span", "", "Folder"));
    const pickFolder = make("button", "", p.folder ? String(p.folder).split("/").filter(Boolean).pop() || p.folder : "Pick a folder");
    pickFolder.type = "button";
    if (p.folder) pickFolder.title = p.folder;
    pickFolder.addEventListener("click", async () => {
      let got;
      try {
        got = await S.folder();
      } catch (e) {
        problem(e);
        return;
      }
      if (!got) return;
      rememberFolder(got);
      saveKey(p.id, "folder", got).then(redraw, problem);
    });
    folderRow.append(pickFolder);
    if (p.folder) {
      const none = make("button", "", "No folder");
      none.type = "button";
      none.addEventListener("click", () => saveKey(p.id, "folder", "").then(redraw, problem));
      folderRow.append(none);
    }
    const modelRow = make("div", "pfield");
    modelRow.append(make("span", "", "Usual model"), modelSelect(p));
    settings.append(folderRow, modelRow,
      make("p", "hint", "New chats here start with this folder and this model. You can pick another AI for any chat. Commands: the ones you set up for the folder."));

    const shared = make("div", "pnotes");
    shared.append(make("h3", "", "Shared notes"));
    const area = make("textarea", "pnotesbox");
    area.rows = 12;
    area.spellcheck = true;
    area.placeholder = "What this project is. The rules. What is decided. What is next.";
    area.setAttribute("aria-label", "Project notes");
    const shown = page.dirty || page.pending ? page.notes : typeof p.notes === "string" ? p.notes : "";
    area.value = shown ?? "";
    page.notes = area.value;
    const foot = make("div", "pfoot");
    let count = notesCount(area.value);
    const status = make("small", "pstatus", page.status || "");
    foot.append(count, status);
    const saveNotes = () => {
      const text = area.value;
      if (words(text) > WORDS_MOST) {
        setStatus(page.status = "Not saved: too long");
        return;
      }
      setStatus(page.status = "Saving");
      const id = p.id;
      saveKey(id, "notes", text).then(() => {
        if (page && page.id === id) {
          if (!page.pending && area.value === text) page.dirty = false;
          setStatus(page.status = "Saved");
        }
        sidebar();
      }, (e) => {
        if (page && page.id === id) setStatus(page.status = plain(e));
      });
    };
    area.addEventListener("input", () => {
      page.notes = area.value;
      page.dirty = true;
      const fresh = notesCount(area.value);
      count.replaceWith(fresh);
      count = fresh;
      const over = words(area.value) > WORDS_MOST;
      setStatus(page.status = over ? "Not saved: too long" : "Typing");
      if (page.pending) clearTimeout(page.pending.timer);
      const run = () => saveNotes();
      page.pending = { run, timer: setTimeout(() => {
        page.pending = null;
        run();
      }, SAVE_AFTER) };
    });
    area.addEventListener("blur", flush);
    shared.append(area, foot,
      make("p", "hint", "The notes go to each company whose AI you use in this project: Anthropic for Claude, OpenAI for ChatGPT and Google for Gemini. Whole chats are never shared."));

    el.append(top, chatsList(p), settings, shared);
    showAdmin(el);
    if (page.selectName) {
      page.selectName = false;
      name.focus();
      name.select();
    }
  }

  // Once a second while a page is shown: its chats when they changed, and the stored notes when the
  // user is not editing them (a note allowed from an agent's suggestion shows up this way).
  async function tickPage() {
    if (!page) return;
    if (!admin || !page.el || !page.el.isConnected) {
      // A chat or another page took the place of the project page.
      flush();
      page = null;
      return;
    }
    const id = page.id;
    await fetchList();
    if (!page || page.id !== id || !page.el) return;
    const p = byId(id);
    if (!p) {
      leavePage();
      redraw();
      return;
    }
    const old = page.el.querySelector(".pchats");
    const fresh = chatsList(p);
    if (old && old.dataset.sig !== fresh.dataset.sig) old.replaceWith(fresh);
    const area = page.el.querySelector(".pnotesbox");
    const stored = typeof p.notes === "string" ? p.notes : "";
    if (area && !page.dirty && !page.pending && document.activeElement !== area && area.value !== stored) {
      area.value = stored;
      page.notes = stored;
      page.el.querySelector(".pcount")?.replaceWith(notesCount(stored));
    }
    const title = page.el.querySelector(".ptitle");
    if (title && document.activeElement !== title && title.value !== p.name) title.value = p.name;
    sidebar();
  }

  // A select for the scheduled-task form.
  function field(selected) {
    const sel = make("select", "pfieldsel");
    sel.setAttribute("aria-label", "Project");
    const none = make("option", "", "No project");
    none.value = "";
    sel.append(none);
    for (const p of list) {
      if (!p || typeof p !== "object") continue;
      const o = make("option", "", p.name || "");
      o.value = p.id;
      sel.append(o);
    }
    sel.value = byId(selected) ? selected : "";
    return sel;
  }

  function job(id, chat) {
    const project = chat && has(chat) ? chat.project : null;
    if (project) jobs.set(id, project);
    else jobs.delete(id);
    call("project_job", { job: id, project }).catch(() => {});
  }

  // ---- start and timers ----
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !page || !admin) return;
    const m = menuBox();
    if ((m && !m.hidden) || document.querySelector("dialog[open]")) return;
    const title = page.el?.querySelector(".ptitle");
    const p = byId(page.id);
    if (title && document.activeElement === title && p && fold(title.value) !== p.name) return;
    leavePage();
  });
  // Another page or a chat took the place of the project page.
  const pagesHost = $("admin");
  if (pagesHost) {
    new MutationObserver(() => {
      if (page && page.el && !page.el.isConnected) {
        flush();
        page = null;
      }
    }).observe(pagesHost, { childList: true });
  }
  window.addEventListener("focus", () => {
    if (!page) refresh();
  });
  setInterval(tickPage, EVERY_PAGE);
  setInterval(() => {
    if (!page && document.hasFocus()) refresh();
  }, EVERY_FOCUSED);

  window.Projects = {
    boot, sidebar, mark, has, menu, view: viewTag, open, tell, field, job,
    list: () => list,
    byId,
    ofJob: (id) => jobs.get(id) || null,
  };
  boot();
})();
