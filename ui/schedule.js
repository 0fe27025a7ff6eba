// Scheduled tasks: the clock that starts due runs as ordinary chats, the Scheduled page with its task
// form, task list and inbox, and the dot on the sidebar button. A run is a chat of the main list that
// carries `task`; it is sent through the same road as any question, so its approval cards wait for the
// user. Task names, prompts and answers are the user's or a model's text: they only ever go into
// textContent and input values.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  // Only the main window keeps the clock: a chat's own window holds one chat and must never start a
  // run that the main window starts too.
  const isMain = !!shell && shell.label === "main" && !isAlone() && !(window.corvella && window.corvella.far);
  if (!isMain) return;

  const TICK = 30000;
  const REDRAW = 1000;
  const PROBLEM_FOR = 6000;
  const CUT = 160;
  // An inbox row's height (schedule.css), for the parts of the inbox that are not laid out.
  const ROW_PITCH = 54;
  const STILL_GOING = "The run before is still going. Wait for it to finish.";
  const KINDS = [["daily", "Every day"], ["weekdays", "Weekdays"], ["weekly", "Every week"], ["hours", "Every few hours"], ["once", "Once"]];
  const DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];
  const MARKS = /[#*`>|_[\]()!-]+/g;
  const SHOWN = new Intl.DateTimeFormat("en-US", { weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  const DAY_SHOWN = new Intl.DateTimeFormat("en-US", { weekday: "short", month: "short", day: "numeric" });

  const call = (cmd, args) => new Promise((resolve) => resolve(shell.invoke(cmd, args)))
    .then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });

  let sched = { tasks: [], tick: TICK };
  let polling = false;
  let page = null;  // the open page: its element and its parts
  let form = null;  // the open form: { task, el, error, send }
  let inboxSig = "";
  const cleaned = new WeakMap();  // message -> { src, out }: the inbox line of a finished answer

  const button = () => $("scheduled");
  const isOpen = () => !!(page && page.el.isConnected && admin);
  const tickOf = () => (Number.isSafeInteger(sched.tick) && sched.tick > 0 ? sched.tick : TICK);
  const tasks = () => (Array.isArray(sched.tasks) ? sched.tasks.filter((t) => t && typeof t === "object") : []);

  function keep(got) {
    if (got && typeof got === "object" && Array.isArray(got.tasks)) sched = got;
  }

  // ---- runs ----
  const isRun = (c) => !!(c && c.task && typeof c.task === "object" && Array.isArray(c.panes) && c.panes.length);
  const atOf = (c) => (Number.isFinite(c.task.at) ? c.task.at : 0);
  function runs() {
    return chats.filter(isRun).map((c, i) => [c, i]).sort(([a, i], [b, j]) => atOf(b) - atOf(a) || i - j).map(([c]) => c);
  }
  const lastOf = (c) => {
    const list = paneOf(c).messages;
    return list.length ? list[list.length - 1] : null;
  };
  function stateOf(c) {
    const m = lastOf(c);
    if (isWaiting(m)) return "wait";
    if (busy[paneOf(c).id]) return "run";
    if (m && m.error) return "bad";
    return "done";
  }
  const wants = (c) => c.unread === true || stateOf(c) === "wait";
  const answering = (id) => chats.some((c) => isRun(c) && c.task.id === id && !!busy[paneOf(c).id]);

  // Starts a run of a task as a new chat; false when the task's previous run still answers.
  function startRun(t) {
    if (!t || typeof t !== "object" || typeof t.id !== "string") return false;
    if (answering(t.id)) return false;
    const name = typeof t.name === "string" ? t.name : "";
    const chat = {
      id: newId(),
      title: name,
      task: { id: t.id, name, at: Number.isSafeInteger(t.ran) ? t.ran * 1000 : Date.now() },
      unread: true,
    };
    if (typeof t.folder === "string" && t.folder) chat.folder = t.folder;
    if (typeof t.project === "string" && t.project) chat.project = t.project;
    // The stored pick is whatever the page or a synced computer wrote; a broken one is asked as Auto.
    const pick = t.pick && typeof t.pick === "object" && typeof t.pick.kind === "string" ? structuredClone(t.pick) : { ...AUTO };
    chat.panes = [{ id: newId(), pick, messages: [{ role: "user", text: typeof t.prompt === "string" ? t.prompt : "", files: [] }] }];
    chats.unshift(chat);
    save();
    tick(true);
    answer(chat).finally(() => tick(true));
    return true;
  }

  async function refresh() {
    try {
      keep(await call("schedule_list", {}));
    } catch {
      return;
    }
    if (isOpen()) drawTasks();
  }

  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const due = await call("schedule_due", {});
      const list = Array.isArray(due) ? due : [];
      // A due run that meets its previous run still answering is dropped: the backend has marked it.
      for (const t of list) startRun(t);
      if (list.length) await refresh();
    } catch {
      // the next poll asks again
    } finally {
      polling = false;
    }
  }

  async function clock() {
    while (typeof view === "undefined" || !view) await new Promise((r) => setTimeout(r, 100));
    await refresh();
    poll();
    const again = async () => {
      await poll();
      setTimeout(again, tickOf());
    };
    setTimeout(again, tickOf());
  }

  // ---- the dot, once a second ----
  function drawDot() {
    const b = button();
    if (!b) return;
    const n = runs().filter(wants).length;
    const dot = b.querySelector(".sched-dot");
    if (dot) dot.hidden = n === 0;
    b.title = n ? `${n} new or waiting for you` : "Tasks that run by themselves";
  }

  function tick(now) {
    // Opening a run in any way counts as reading it.
    let read = false;
    for (const c of chats) {
      if (isRun(c) && c.unread === true && viewOf(c)) {
        c.unread = false;
        read = true;
      }
    }
    if (read) save();
    drawDot();
    if (isOpen()) drawInbox(now === true);
  }

  // ---- texts ----
  const shown = (ms) => {
    const d = new Date(ms);
    return isNaN(d) ? "" : SHOWN.format(d);
  };

  // Formatting a date is the dearest part of an inbox row, and a run's start never changes.
  const starts = new Map();
  function startOf(ms) {
    let text = starts.get(ms);
    if (text === undefined) {
      text = shown(ms);
      starts.set(ms, text);
    }
    return text;
  }

  function dayText(date) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date || ""));
    if (!m) return String(date || "");
    return DAY_SHOWN.format(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  }

  function whenText(w) {
    if (!w || typeof w !== "object") return "";
    const time = String(w.time ?? "");
    switch (w.kind) {
      case "once": return `Once, ${dayText(w.date)} at ${time}`;
      case "hours": return w.every === 1 ? `Every hour from ${time}` : `Every ${w.every} hours from ${time}`;
      case "weekly": return DAYS[w.day] ? `${DAYS[w.day]}s at ${time}` : `Every week at ${time}`;
      case "weekdays": return `Weekdays at ${time}`;
      default: return `Every day at ${time}`;
    }
  }

  // The answer without its Markdown marks, on one line, cut to its first 160 characters. Only as much of
  // a long answer is cleaned as the line needs.
  function answerLine(m) {
    const text = typeof m?.text === "string" ? m.text : "";
    const had = cleaned.get(m);
    if (had && had.src === text) return had.out;
    let out = "";
    for (let end = 1024; ; end *= 4) {
      const part = text.slice(0, end).replace(MARKS, " ").replace(/\s+/g, " ").trim();
      const chars = Array.from(part.length > CUT * 2 + 2 ? part.slice(0, CUT * 2 + 2) : part);
      if (chars.length > CUT || end >= text.length) {
        out = chars.slice(0, CUT).join("");
        break;
      }
    }
    out = out || "Done";
    if (m && typeof m === "object") cleaned.set(m, { src: text, out });
    return out;
  }

  // ---- menus ----
  // The keys of the menu this page opened last; the menu is the main page's, shared with other menus,
  // and it is ours only while it carries our class.
  let menuKeysNow = {};
  menuBox()?.addEventListener("keydown", (k) => {
    const m = menuBox();
    if (m.hidden || !m.classList.contains("smenu") || k.ctrlKey || k.altKey || k.metaKey) return;
    const run = menuKeysNow[k.key.length === 1 ? k.key.toUpperCase() : k.key];
    if (!run) return;
    k.preventDefault();
    k.stopPropagation();
    closeMenu();
    run();
  });

  // items: [text, key shown, run, class] or null for a line; keys: key name -> run.
  function menuAt(e, items, keys) {
    closeMenu();
    const m = menuBox();
    if (!m) return;
    for (const item of items) {
      if (!item) {
        m.append(make("hr", "sep"));
        continue;
      }
      const [text, sub, run, cls] = item;
      m.append(menuItem(text, sub, () => {
        closeMenu();
        run();
      }, cls));
    }
    menuKeysNow = keys;
    m.classList.add("short", "smenu");
    m.hidden = false;
    m.style.maxHeight = "";
    m.style.bottom = "";
    m.style.left = Math.max(8, Math.min(e.clientX, window.innerWidth - m.offsetWidth - 8)) + "px";
    m.style.top = Math.max(8, Math.min(e.clientY, window.innerHeight - m.offsetHeight - 8)) + "px";
    m.querySelector("button")?.focus();
  }

  function problem(text) {
    if (!isOpen()) return;
    const line = make("p", "sproblem", text);
    line.setAttribute("role", "alert");
    page.formArea.prepend(line);
    setTimeout(() => line.remove(), PROBLEM_FOR);
  }

  // ---- the task list ----
  async function pause(t) {
    try {
      keep(await call("schedule_pause", { id: t.id, on: t.on !== true }));
    } catch (e) {
      problem(plain(e));
    }
    if (isOpen()) drawTasks();
  }

  async function runNow(t) {
    let got;
    try {
      got = await call("schedule_run", { id: t.id });
    } catch (e) {
      problem(plain(e));
      return;
    }
    if (!startRun(got)) problem(STILL_GOING);
  }

  async function remove(t) {
    const yes = await S.confirm("Delete this task?", `${t.name}. Its runs stay in the inbox.`, "Delete");
    if (!yes) return;
    try {
      keep(await call("schedule_delete", { id: t.id }));
    } catch (e) {
      problem(plain(e));
    }
    if (isOpen()) drawTasks();
  }

  function taskMenu(e, t) {
    const items = [["Edit", "E", () => openForm(t)], ["Run now", "N", () => runNow(t)]];
    const keys = { E: () => openForm(t), N: () => runNow(t) };
    if (t.on === true) {
      items.push(["Pause", "P", () => pause(t)]);
      keys.P = () => pause(t);
    } else if (t.done !== true) {
      items.push(["Turn on", "P", () => pause(t)]);
      keys.P = () => pause(t);
    }
    items.push(null, ["Delete", "Backspace", () => remove(t), "bad"]);
    keys.Backspace = () => remove(t);
    menuAt(e, items, keys);
  }

  function taskRow(t) {
    const row = make("div", "srow");
    row.dataset.id = t.id;
    const on = t.on === true;
    const done = t.done === true;
    if (!on || done) row.classList.add("dim");
    const main = make("div", "smain");
    const name = make("button", "sname", t.name || "");
    name.type = "button";
    name.addEventListener("click", () => openForm(t));
    const parts = [whenText(t.when), nameOf(t.pick)];
    if (typeof t.folder === "string" && t.folder) parts.push(`Folder: ${leaf(t.folder)}`);
    main.append(name, make("small", "sline", parts.filter(Boolean).join(" · ")));
    const state = done ? "Done" : !on ? "Paused" : Number.isFinite(t.next) ? `Next: ${shown(t.next * 1000)}` : "";
    const sw = toggle(on && !done, "", () => {
      pause(t);
      return false;
    });
    sw.setAttribute("aria-label", `${t.name}: runs by itself`);
    sw.title = on ? "On. Click to pause" : "Paused. Click to turn on";
    sw.disabled = done;
    row.append(main, make("small", "sstate", state), sw);
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      taskMenu(e, t);
    });
    return row;
  }

  function drawTasks() {
    const list = tasks();
    const rows = list.length ? list.map(taskRow) : [make("p", "none", "No tasks yet. Press New task.")];
    page.tasks.replaceChildren(...rows);
  }

  // ---- the inbox ----
  function openRun(c, how) {
    if (how === "here") {
      show(c);
    } else {
      const there = viewOf(c);
      if (there) show(c);
      else {
        const v = addView(how === "beside" ? "right" : "below", c, view);
        if (!v) return;
        admin = false;
        work(v);
        draw();
      }
    }
    if (c.unread === true && viewOf(c)) {
      c.unread = false;
      save();
    }
    drawDot();
  }

  function deleteRun(c) {
    if (typeof deleteChat === "function") {
      deleteChat(c);
      return;
    }
    const job = busy[paneOf(c).id];
    if (job && !job.off) {
      job.off = true;
      S.stop(job.pane).catch(() => {});
    }
    const v = viewOf(c);
    if (v) shutView(v);
    const at = chats.indexOf(c);
    if (at >= 0) chats.splice(at, 1);
    save();
    tick(true);
  }

  // The line under a run's title: its text and its class.
  function lineOf(c, state) {
    if (state === "run") return ["Running ", ""];
    if (state === "wait") return ["Waiting for you", " swait"];
    if (state === "bad") return [`Did not finish: ${lastOf(c).error}`, " sbad"];
    return [answerLine(lastOf(c)), ""];
  }

  function runRow(c, line) {
    const row = make("button", "row srun");
    row.type = "button";
    row.dataset.id = c.id;
    const unread = c.unread === true;
    if (unread) {
      const dot = make("span", "sunread");
      dot.title = "Not opened yet";
      dot.setAttribute("aria-label", "Not opened yet");
      row.append(dot);
    }
    const under = make("small", "sline" + line[1], line[0]);
    if (line[0] === "Running ") under.append(make("span", "dots"));
    row.append(make(unread ? "b" : "span", "rtitle", c.title || c.task.name || ""), make("small", "sat", startOf(atOf(c))), under);
    row.addEventListener("click", () => openRun(c, "here"));
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      menuAt(e, [
        ["Open here", "", () => openRun(c, "here")],
        ["Open beside", "", () => openRun(c, "beside")],
        ["Open below", "", () => openRun(c, "below")],
        null,
        ["Delete", "Backspace", () => deleteRun(c), "bad"],
      ], { Backspace: () => deleteRun(c) });
    });
    return row;
  }

  function drawInbox(force) {
    const list = runs().map((c) => [c, stateOf(c)]);
    const sig = JSON.stringify(list.map(([c, state]) => [c.id, c.unread === true, state, c.title]));
    if (!force && sig === inboxSig && page.inbox.firstChild) return;
    inboxSig = sig;
    if (!list.length) {
      page.rows.clear();
      page.parts.length = 0;
      page.inbox.replaceChildren(make("p", "none", "Each run shows up here as a new chat."));
      return;
    }
    const kept = new Map();
    const rows = list.map(([c, state]) => {
      const line = lineOf(c, state);
      const key = JSON.stringify([c.unread === true, state, c.title, c.task.name, line[0]]);
      const had = page.rows.get(c.id);
      const row = had && had.chat === c && had.key === key ? had.row : runRow(c, line);
      kept.set(c.id, { chat: c, key, row });
      return row;
    });
    page.rows = kept;
    // Rows that stayed the same are neither built nor laid out again, and the parts out of sight are
    // not laid out at all.
    placeChildren(page.inbox, inRowParts(rows, page.parts, ROW_PITCH, 0));
  }

  // ---- the page ----
  function openPage() {
    for (const v of all()) if (v.talking) stopTalk(v, true);
    form = null;
    const el = make("div", "page spage");
    const head = make("div", "shead");
    const add = make("button", "solid", "New task");
    add.type = "button";
    add.addEventListener("click", () => openForm(null));
    head.append(make("h2", "", "Scheduled"), add);
    const formArea = make("div", "sformarea");
    const taskHead = make("h3", "", "Tasks");
    const list = make("div", "stasks");
    const inbox = make("div", "sinbox");
    el.append(head,
      make("p", "hint", "A task sends its prompt by itself, as a new chat, while Corvella is open. If Corvella was closed at that time, it runs once when Corvella opens, for a time in the last 7 days."),
      formArea, taskHead, list, make("h3", "", "Inbox"), inbox);
    page = { el, formArea, tasks: list, inbox, rows: new Map(), parts: [] };
    inboxSig = "";
    showAdmin(el);
    drawTasks();
    drawInbox(true);
    refresh();
  }

  // ---- the form ----
  function option(text, value, title) {
    const o = make("option", "", text);
    o.value = value;
    if (title) o.title = title;
    return o;
  }

  function labelled(text, control) {
    const l = make("label", "sfield");
    l.append(make("span", "slabel", text), control);
    return l;
  }

  function tomorrow() {
    const d = new Date();
    d.setDate(d.getDate() + 1);
    const two = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  }

  // The model menu's entries as picks, by option value.
  function modelMenu(pick) {
    const sel = make("select", "smodel");
    sel.setAttribute("aria-label", "Model");
    const picks = [{ kind: "auto" }];
    sel.append(option("Auto: Corvella picks", "0"));
    let chosen = pick && pick.kind === "auto" ? "0" : "";
    for (const g of groups) {
      if (!g || !Array.isArray(g.models) || !g.models.length) continue;
      const group = make("optgroup");
      group.label = NAMES[g.id] && g.id !== "auto" ? NAMES[g.id] : String(g.id);
      for (const m of g.models) {
        const value = String(picks.length);
        picks.push({ kind: g.id, model: m.id });
        group.append(option(m.name || m.id, value));
        if (pick && pick.kind === g.id && pick.model === m.id) chosen = value;
      }
      sel.append(group);
    }
    if (!chosen && pick && typeof pick.kind === "string" && pick.kind !== "auto") {
      chosen = String(picks.length);
      picks.push({ kind: pick.kind, model: pick.model, level: pick.level });
      sel.append(option(String(pick.model ?? pick.kind), chosen));
    }
    sel.value = chosen || "0";
    return { sel, picks };
  }

  function levelMenu(sel, pick, wanted) {
    const model = pick.kind === "auto" ? null : find(pick);
    const levels = Array.isArray(model?.levels) ? model.levels : [];
    sel.replaceChildren(...levels.map((l) => option(LEVELS[l] || l, l)));
    sel.disabled = !levels.length;
    if (levels.length) sel.value = wanted && levels.includes(wanted) ? wanted : usual(model, "high") ?? levels[0];
  }

  function folderMenu(sel, chosen) {
    const items = [option("No folder", "none"), ...folders.map((f, i) => option(leaf(f), `f${i}`, f)), option("Pick a folder…", "pick")];
    sel.replaceChildren(...items);
    const at = chosen ? folders.indexOf(chosen) : -1;
    sel.value = at >= 0 ? `f${at}` : "none";
  }

  function openForm(t) {
    if (!isOpen()) openPage();
    const task = t && typeof t === "object" ? t : null;
    const pick = task ? task.pick : firstPick();
    const w = task && task.when && typeof task.when === "object" ? task.when : { kind: "daily", time: "09:00" };

    const el = make("form", "sform");
    el.noValidate = true;
    const name = make("input", "sname-in");
    name.type = "text";
    name.maxLength = 80;
    name.placeholder = "Morning briefing";
    name.value = task ? String(task.name ?? "") : "";
    const prompt = make("textarea", "sprompt");
    prompt.rows = 4;
    prompt.placeholder = "What it should do each time";
    prompt.value = task ? String(task.prompt ?? "") : "";

    const { sel: model, picks } = modelMenu(pick);
    const level = make("select", "slevel");
    level.setAttribute("aria-label", "Level");
    const wantedFor = (p) => (pick && typeof pick === "object" && p.kind === pick.kind && p.model === pick.model ? pick.level : undefined);
    levelMenu(level, picks[Number(model.value)], wantedFor(picks[Number(model.value)]));
    model.addEventListener("change", () => {
      const p = picks[Number(model.value)];
      levelMenu(level, p, wantedFor(p));
    });
    const modelRow = make("span", "srowin");
    modelRow.append(model, level);

    const folder = make("select", "sfolder");
    folderMenu(folder, task && typeof task.folder === "string" ? task.folder : null);
    folder.addEventListener("change", async () => {
      if (folder.value !== "pick") return;
      let got;
      try {
        got = await S.folder();
      } catch (e) {
        folder.value = "none";
        error.textContent = plain(e);
        return;
      }
      if (!got) {
        folder.value = "none";
        return;
      }
      rememberFolder(got);
      folderMenu(folder, got);
    });

    const project = window.Projects && typeof Projects.field === "function"
      ? Projects.field(task && typeof task.project === "string" ? task.project : null) : null;

    const kind = make("select", "skind");
    kind.setAttribute("aria-label", "How often");
    kind.append(...KINDS.map(([value, text]) => option(text, value)));
    kind.value = KINDS.some(([k]) => k === w.kind) ? w.kind : "daily";
    const date = make("input", "sdate");
    date.type = "date";
    date.setAttribute("aria-label", "Day");
    date.value = typeof w.date === "string" ? w.date : tomorrow();
    const every = make("input", "severy");
    every.type = "number";
    every.min = "1";
    every.max = "12";
    every.setAttribute("aria-label", "Hours apart");
    every.value = String(Number.isInteger(w.every) ? w.every : 2);
    const apart = make("span", "", "hours apart");
    const day = make("select", "sday");
    day.setAttribute("aria-label", "Day of the week");
    day.append(...DAYS.map((d, i) => option(d, String(i))));
    day.value = Number.isInteger(w.day) && w.day >= 0 && w.day <= 6 ? String(w.day) : "0";
    const at = make("span", "sat-word");
    const time = make("input", "stime");
    time.type = "text";
    time.maxLength = 5;
    time.size = 5;
    time.placeholder = "HH:MM";
    time.setAttribute("aria-label", "Time");
    time.value = typeof w.time === "string" ? w.time : "09:00";
    const whenRow = make("span", "srowin swhen");
    const drawWhen = () => {
      const k = kind.value;
      const extra = k === "once" ? [date] : k === "hours" ? [every, apart] : k === "weekly" ? [day] : [];
      at.textContent = k === "hours" ? "first at" : "at";
      whenRow.replaceChildren(kind, ...extra, at, time);
    };
    kind.addEventListener("change", drawWhen);
    drawWhen();

    const error = make("p", "serror");
    error.setAttribute("role", "alert");
    const send = make("button", "solid", task ? "Save" : "Create");
    send.type = "submit";
    const cancel = make("button", "", "Cancel");
    cancel.type = "button";
    cancel.addEventListener("click", () => closeForm());
    const buttons = make("div", "sbuttons");
    buttons.append(send, cancel);

    el.append(make("h3", "", task ? "Edit task" : "New task"), labelled("Name", name), labelled("Prompt", prompt),
      labelled("Model", modelRow), labelled("Folder", folder));
    if (project) el.append(labelled("Project", project));
    el.append(labelled("When", whenRow), error, buttons);

    const built = () => {
      const k = kind.value;
      const when = { kind: k, time: time.value.trim() };
      if (k === "once") when.date = date.value;
      if (k === "hours") when.every = Number(every.value);
      if (k === "weekly") when.day = Number(day.value);
      const chosen = picks[Number(model.value)];
      const p = chosen.kind === "auto" ? { kind: "auto" }
        : { kind: chosen.kind, model: chosen.model, level: level.disabled ? find(chosen)?.level ?? chosen.level : level.value, fast: false };
      const f = folder.value === "pick" ? "" : folder.value === "none" ? null : folders[Number(folder.value.slice(1))] ?? null;
      return {
        id: task ? task.id : "",
        name: name.value,
        prompt: prompt.value,
        pick: p,
        folder: f,
        project: project && project.value ? project.value : null,
        when,
      };
    };

    el.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (send.disabled) return;
      send.disabled = true;
      error.textContent = "";
      const mine = form;
      try {
        const got = await call("schedule_save", { task: built() });
        keep(got);
        if (form === mine) closeForm();
        if (isOpen()) drawTasks();
      } catch (err) {
        if (form === mine) error.textContent = plain(err);
      } finally {
        send.disabled = false;
      }
    });

    form = { task, el };
    page.formArea.querySelector(".sform")?.remove();
    page.formArea.append(el);
    name.focus();
  }

  function closeForm() {
    form?.el.remove();
    form = null;
  }

  // ---- start ----
  button()?.addEventListener("click", () => openPage());
  setInterval(tick, REDRAW);
  drawDot();
  clock();

  window.Schedule = {
    open: openPage, runs, poll, answerLine,
    // Draws the inbox again; `afresh` builds every row anew instead of keeping the unchanged ones.
    drawInbox: (afresh) => {
      if (!isOpen()) return;
      if (afresh) page.rows.clear();
      drawInbox(true);
    },
  };
})();
