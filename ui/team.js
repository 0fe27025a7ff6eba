// Team mode: one big job for one git folder. The backend plans it, runs its tasks and merges them; this
// panel only starts jobs, follows the "team" event and turns each task's work into an ordinary chat of the
// chat list, so that a helper's answer, its file cards and its Allow buttons work as in any chat.
// Job texts, titles, briefs, notes, verdicts, model names and failures come from outside: they only ever
// go into textContent, titles and values.
// Loaded after the main page's parts (app.js to start.js); their names are used inside these functions.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  if (!shell || !window.corvella) return;

  const TEXT_MOST = 90;
  const TICK = 1000;
  const TIERS = ["think", "code", "quick"];
  const TIER = { think: "Think", code: "Code", quick: "Quick" };
  const TIER_ROW = { think: "Think (hard parts)", code: "Code (normal work)", quick: "Quick (small edits)" };
  const COMPANY = { claude: "Claude", codex: "ChatGPT", gemini: "Gemini" };
  const JOB_WORDS = {
    planning: ["Opus is planning", "working"],
    plan: ["Check the plan", "needs"],
    running: ["Working", "working"],
    reviewing: ["Opus is reviewing", "working"],
    ready: ["Finished, waiting for you", "done"],
    done: ["Merged or left", "done"],
    cancelled: ["Cancelled", "stopped"],
    stopped: ["Stopped", "stopped"],
    failed: ["Could not make a plan", "stopped"],
  };
  const TASK_WORDS = { waiting: "Waiting", working: "Working", checking: "Checking", done: "Done", failed: "Failed", stopped: "Stopped" };
  const TASK_DOT = { working: "working", checking: "working", done: "done", failed: "failed" };
  const HINT = "Pick a folder in a chat first (Work in a folder). It has to be a git folder.";
  const NO_FOLDER = "Team mode needs a folder: pick one for this chat first.";

  const call = (cmd, args) =>
    new Promise((resolve) => resolve(shell.invoke(cmd, args))).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
  // The team commands on the gateway, each looked up when it is called: a gateway that brings its own
  // keeps it. An argument left out is not sent.
  const gate = window.corvella;
  const ops = {
    teamState: ["team_state"],
    teamPlan: ["team_plan", "job", "folder"],
    teamEdit: ["team_edit", "job", "edits"],
    teamApprove: ["team_approve", "job"],
    teamCancel: ["team_cancel", "job"],
    teamStop: ["team_stop", "job", "task"],
    teamFinish: ["team_finish", "job", "how"],
    teamConfig: ["team_config"],
    teamSet: ["team_set", "order", "parallel"],
  };
  for (const [name, [cmd, ...keys]] of Object.entries(ops)) {
    if (gate[name]) continue;
    gate[name] = (...values) => {
      const args = {};
      keys.forEach((k, i) => {
        if (values[i] !== undefined) args[k] = values[i];
      });
      return call(cmd, args);
    };
  }
  const T = (name, ...values) => new Promise((resolve) => resolve(gate[name](...values)));

  // job id -> the latest snapshot; job id -> its card; task pane -> its helper run {chat, pane, round}.
  const jobs = new Map();
  const cards = new Map();
  const runs = new Map();
  let typed = "";
  let page = null;
  let ticker = 0;

  const str = (x) => (typeof x === "string" ? x : "");
  const num = (x) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const list = (x) => (Array.isArray(x) ? x : []);
  const tasksOf = (job) => list(job.tasks).filter((t) => t && typeof t === "object");
  const running = (t) => t.status === "working" || t.status === "checking";

  const seconds = (ms) => Math.max(0, Math.round(num(ms) / 1000));
  const clock = (s) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;

  function money(usd) {
    const x = num(usd);
    return `$${x.toFixed(x < 1 ? 3 : 2)}`;
  }

  function modelText(t) {
    const company = str(t.company);
    if (!company) return TIER[t.tier] || str(t.tier);
    const model = str(t.model).replace(/^(claude-|gpt-|gemini-)/, "");
    return `${model} · ${COMPANY[company] || company}`;
  }

  function useText(t) {
    const tokens = num(t.tin) + num(t.tout);
    if (tokens > 0) return `${short(tokens)} · ${t.paid === true ? money(t.usd) : "plan"}`;
    if (str(t.company)) return t.paid === true ? "$0" : "plan";
    return "";
  }

  // The whole seconds a task's clock shows, or -1 when it has not started.
  function timeShown(t, now) {
    const started = num(t.started);
    if (!started) return -1;
    const end = running(t) ? now : num(t.ended) || now;
    return seconds(end - started);
  }

  function totals(job) {
    const tasks = tasksOf(job);
    const taskTokens = tasks.reduce((a, t) => a + num(t.tin) + num(t.tout), 0);
    const roles = job.roles && typeof job.roles === "object" ? Object.values(job.roles) : [];
    const roleTokens = roles.reduce((a, r) => a + (r && typeof r === "object" ? num(r.tin) + num(r.tout) : 0), 0);
    const paid = tasks.reduce((a, t) => a + (t.paid === true ? num(t.usd) : 0), 0);
    const done = tasks.filter((t) => t.status === "done").length;
    return `${short(Math.max(taskTokens, roleTokens))} tokens · ${paid > 0 ? money(paid) : "plan"} · ${done}/${tasks.length} done`;
  }

  function subLine(t) {
    if (str(t.note)) return t.note;
    const after = list(t.depends_on).map(str).filter(Boolean);
    if (after.length) return "After " + after.join(", ");
    return t.fix === true ? "Fix from the review" : "";
  }

  const showing = () => !!page && page.el.isConnected && admin && !$("admin").hidden;

  // Words that change while a job runs are kept beside their element and written only when they differ.
  // A text already shown is changed in place: no node is made or dropped, so the page's observers of
  // added nodes have nothing to look at, and the element stays :empty exactly when it has no words.
  const setText = (el, text) => {
    if (el.words === text) return;
    el.words = text;
    const node = el.firstChild;
    if (text && node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) node.data = text;
    else el.textContent = text;
  };
  const setClass = (el, cls) => {
    if (el.className !== cls) el.className = cls;
  };
  const setOff = (el, off) => {
    if (el.disabled !== off) el.disabled = off;
  };
  // The page turns every title into its own hover tip as it is set, so a tip is set only when it changes.
  const setTip = (el, text) => {
    if (el.tipText === text) return;
    el.tipText = text;
    el.title = text;
  };

  function button(text, cls, onClick) {
    const b = make("button", cls, text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function dot(kind) {
    const d = make("span", "team-dot " + kind);
    d.setAttribute("aria-hidden", "true");
    if (kind === "working") inStep(d, 900);
    return d;
  }

  // Changing a dot's look keeps its element, so a turning ring never jumps back to its start.
  function setDot(d, kind) {
    const cls = "team-dot " + kind;
    if (d.className === cls) return;
    d.className = cls;
    if (kind === "working") inStep(d, 900);
  }

  // ---- the panel ----
  function showTeam() {
    for (const v of all()) if (v.talking) stopTalk(v, false);
    const el = make("div", "page team");
    const form = make("section", "team-form");
    const cardList = make("div", "team-cards");
    const settings = make("section", "team-settings");
    el.append(
      make("h2", "", "Team mode"),
      make("p", "team-about", "One big job in, a small team out. Opus plans, cheaper models do the tasks, each in its own copy of your folder. You approve the plan and the merge."),
      form, cardList, settings);
    page = { el, form, cards: cardList, settings };
    showAdmin(el);
    drawForm("");
    drawSettings();
    startTicker();
    const opened = page;
    return T("teamState").then(
      (got) => {
        for (const job of list(got)) store(job);
      },
      () => {},
    ).then(() => {
      if (page !== opened) return;
      const order = [...jobs.values()].sort((a, b) => num(a.now) - num(b.now));
      for (const job of order) drawCard(job);
    });
  }

  // The user's own folders, the current chat's first. A task's helper chat works in that task's copy and a
  // chat with its own copy in a worktree: neither is a folder of the user's.
  function ownFolder(chat) {
    if (!chat || chat.team) return "";
    return chat.copy ? str(chat.copy.main) : str(chat.folder);
  }

  function folderChoices() {
    const out = [];
    for (const f of [ownFolder(view && view.chat), ...(Array.isArray(folders) ? folders : [])]) {
      const path = str(f);
      if (path && !out.includes(path)) out.push(path);
    }
    return out;
  }

  function drawForm(problem) {
    if (!page) return;
    const box = make("textarea", "team-job");
    box.rows = 3;
    box.placeholder = "Describe one big job. Opus splits it into tasks, cheaper models do them.";
    box.setAttribute("aria-label", "The job");
    box.value = typed;
    box.addEventListener("input", () => (typed = box.value));
    const pick = make("select", "team-folder");
    pick.setAttribute("aria-label", "Folder");
    const choices = folderChoices();
    for (const path of choices) {
      const o = make("option", "", leaf(path));
      o.value = path;
      o.title = path;
      pick.append(o);
    }
    const fail = make("div", "team-fail", problem || (choices.length ? "" : HINT));
    const go = button("Make the plan", "team-go", async () => {
      go.disabled = true;
      fail.textContent = "";
      try {
        const job = await T("teamPlan", box.value, pick.value);
        typed = "";
        box.value = "";
        news(job);
      } catch (e) {
        fail.textContent = plain(e);
      }
      go.disabled = false;
    });
    go.disabled = !choices.length;
    const row = make("div", "team-row");
    row.append(go, make("span", "team-note", "Nothing runs before you approve the plan. It starts from the last commit, so changes you have not committed are not in it."));
    page.form.replaceChildren(make("h3", "", "New job"), pick, box, row, fail);
  }

  async function teamStart(v, text) {
    const chat = v.chat;
    const folder = ownFolder(chat);
    v.text.value = "";
    size(v);
    drawGo(v);
    await showTeam();
    if (!folder) {
      drawForm(NO_FOLDER);
      return;
    }
    typed = String(text);
    drawForm("");
    try {
      const job = await T("teamPlan", typed, folder);
      if (window.Projects && Projects.job && job && typeof job.id === "string") Projects.job(job.id, chat);
      typed = "";
      drawForm("");
      news(job);
    } catch (e) {
      drawForm(plain(e));
    }
  }

  // ---- the settings ----
  async function drawSettings() {
    if (!page) return;
    const area = page.settings;
    let got;
    try {
      got = await T("teamConfig");
    } catch (e) {
      area.replaceChildren(make("div", "team-fail", plain(e)));
      return;
    }
    const order = {};
    for (const tier of TIERS) order[tier] = list(got && got.order && got.order[tier]).map(str);
    const parallel = num(got && got.parallel);
    const chosen = { n: parallel };
    const send = () => T("teamSet", order, chosen.n).catch(() => {}).then(drawSettings);
    const rows = [make("h3", "", "Which company first"),
      make("p", "team-about", "Click a company to put it first for that kind of task. If a plan runs out, the task moves to the next one.")];
    for (const tier of TIERS) {
      const row = make("div", "team-set");
      row.append(make("span", "team-label", TIER_ROW[tier]));
      order[tier].forEach((company, i) => {
        const b = button(`${i + 1}. ${COMPANY[company] || company}`, i === 0 ? "team-pick on" : "team-pick", () => {
          order[tier] = [company, ...order[tier].filter((c) => c !== company)];
          send();
        });
        b.dataset.company = company;
        row.append(b);
      });
      rows.push(row);
    }
    const count = make("div", "team-set");
    count.append(make("span", "team-label", "Tasks at the same time"));
    for (const n of [1, 2, 3]) {
      count.append(button(String(n), n === parallel ? "team-pick on" : "team-pick", () => {
        chosen.n = n;
        send();
      }));
    }
    rows.push(count);
    area.replaceChildren(...rows);
  }

  // ---- news of a job ----
  function store(job) {
    if (!job || typeof job !== "object" || typeof job.id !== "string" || !job.id) return null;
    jobs.set(job.id, job);
    return job;
  }

  function news(job) {
    if (!store(job)) return;
    for (const t of tasksOf(job)) {
      const pane = str(t.pane);
      if (!pane || !str(t.worktree)) continue;
      const run = runs.get(pane);
      if (num(t.round) > (run ? run.round : 0)) beginRound(job, t);
    }
    if (showing()) drawCard(job);
  }

  // ---- the cards ----
  function modeOf(state) {
    if (state === "planning") return "planning";
    if (state === "plan") return "plan";
    if (state === "cancelled" || state === "failed") return "over";
    return "run";
  }

  function makeCard(job) {
    const el = make("article", "team-card");
    const head = make("div", "team-head");
    const mark = dot("stopped");
    const text = make("b", "team-text");
    const state = make("span", "team-state");
    const sums = make("span", "team-sums");
    const stop = button("Stop all", "team-stop", () => T("teamStop", job.id).catch(() => {}));
    head.append(mark, text, state, sums, stop);
    const body = make("div", "team-body");
    const foot = make("div", "team-foot");
    el.append(head, body, foot);
    el.dataset.job = job.id;
    return { id: job.id, el, mark, text, state, sums, stop, body, foot, mode: "", rows: new Map(), footState: null };
  }

  function drawCard(job) {
    if (!page) return;
    let card = cards.get(job.id);
    if (!card) {
      card = makeCard(job);
      cards.set(job.id, card);
    }
    if (card.el.parentNode !== page.cards) page.cards.prepend(card.el);
    const stateWord = str(job.state);
    const [words, look] = JOB_WORDS[stateWord] || [stateWord, "stopped"];
    const whole = str(job.text);
    setDot(card.mark, look);
    if (card.whole !== whole) {
      card.whole = whole;
      setText(card.text, whole.replace(/\s+/g, " ").slice(0, TEXT_MOST));
      setTip(card.text, whole);
    }
    setText(card.state, words);
    setText(card.sums, totals(job));
    setOff(card.stop, !["planning", "running", "reviewing"].includes(stateWord));
    const mode = modeOf(stateWord);
    if (mode !== card.mode) {
      card.body.replaceChildren();
      card.foot.replaceChildren();
      card.rows.clear();
      card.footState = null;
      card.mode = mode;
      setClass(card.el, "team-card " + mode);
      if (mode === "planning") for (let i = 0; i < 3; i++) card.body.append(make("div", "team-ghost"));
      if (mode === "plan") planFoot(card, job);
      if (mode === "over") card.body.append(make("div", "team-over"));
      if (mode === "run") runFoot(card);
    }
    if (mode === "plan") drawPlan(card, job);
    if (mode === "over") setText(card.body.firstChild, str(job.error) || "Cancelled. Nothing ran.");
    if (mode === "run") drawRun(card, job);
  }

  function drawPlan(card, job) {
    const rows = tasksOf(job).map((t) => {
      const row = make("div", "team-plan");
      row.dataset.task = str(t.id);
      const what = make("div", "team-what");
      let brief = str(t.brief);
      const after = list(t.depends_on).map(str).filter(Boolean);
      if (after.length) brief += " (after " + after.join(", ") + ")";
      if (str(t.check)) brief += " · checks with " + t.check;
      what.append(make("b", "", str(t.title)), make("small", "", brief));
      const tiers = make("div", "team-tiers");
      tiers.setAttribute("role", "group");
      tiers.setAttribute("aria-label", "Kind of model");
      for (const tier of TIERS) {
        const b = button(TIER[tier], t.tier === tier ? "team-tier on" : "team-tier", () =>
          T("teamEdit", job.id, [{ id: t.id, tier }]).catch(() => {}));
        b.setAttribute("aria-pressed", String(t.tier === tier));
        tiers.append(b);
      }
      const remove = button("Remove", "team-remove", () =>
        T("teamEdit", job.id, [{ id: t.id, remove: true }]).catch(() => {}));
      row.append(what, tiers, remove);
      return row;
    });
    card.body.replaceChildren(...rows);
    if (!card.approving) card.approve.disabled = !tasksOf(job).length;
  }

  function planFoot(card, job) {
    const fail = make("span", "team-fail");
    const approve = button("Approve and start", "team-approve", async () => {
      approve.disabled = true;
      card.approving = true;
      fail.textContent = "";
      try {
        await T("teamApprove", job.id);
      } catch (e) {
        fail.textContent = plain(e);
        approve.disabled = !tasksOf(jobs.get(job.id) || job).length;
      }
      card.approving = false;
    });
    const cancel = button("Cancel", "team-cancel", () => T("teamCancel", job.id).catch(() => {}));
    card.approve = approve;
    card.approving = false;
    card.foot.append(approve, cancel, fail);
  }

  function runFoot(card) {
    card.outcome = make("div", "team-outcome");
    card.buttons = make("div", "team-finish");
    card.finishFail = make("div", "team-fail");
    card.foot.append(card.outcome, card.buttons, card.finishFail);
  }

  function makeRow(job, t) {
    const el = make("div", "team-task");
    el.dataset.task = str(t.id);
    const mark = dot("waiting");
    const what = make("div", "team-what");
    const title = make("b");
    const sub = make("small");
    what.append(title, sub);
    const model = make("span", "team-model");
    const status = make("span", "team-status");
    const use = make("span", "team-use");
    const time = make("span", "team-time");
    const acts = make("div", "team-acts");
    const pane = str(t.pane);
    const open = button("Open", "team-open", () => {
      const run = runs.get(pane);
      if (run) show(run.chat);
    });
    const stop = button("Stop", "team-stop", () => T("teamStop", job.id, t.id).catch(() => {}));
    acts.append(open, stop);
    el.append(mark, what, model, status, use, time, acts);
    // task: the latest snapshot; drawn: the one the words were made from (none yet); ok and secs: the live
    // words as shown.
    return { el, mark, title, sub, model, status, use, time, open, stop, pane, task: t, drawn: null, ok: null, secs: null };
  }

  function needsOk(pane) {
    const run = runs.get(pane);
    return !!run && run.pane.messages.some(isWaiting);
  }

  const sameList = (a, b) => {
    if (a === b) return true;
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  };

  // Most news changes a few words of a few rows: each column is worked out again only when the keys it
  // is made from differ from those of the snapshot it was last drawn from.
  function drawRow(row, t, now) {
    const was = row.drawn;
    row.task = row.drawn = t;
    const all = !was;
    if (all || was.status !== t.status) {
      setDot(row.mark, TASK_DOT[t.status] || "waiting");
      setOff(row.stop, !running(t));
    }
    if (all || was.title !== t.title || was.brief !== t.brief) {
      setText(row.title, str(t.title));
      setTip(row.title, str(t.brief));
    }
    if (all || was.note !== t.note || was.fix !== t.fix || !sameList(was.depends_on, t.depends_on)) setText(row.sub, subLine(t));
    if (all || was.company !== t.company || was.model !== t.model || was.tier !== t.tier) setText(row.model, modelText(t));
    if (all || was.tin !== t.tin || was.tout !== t.tout || was.paid !== t.paid || was.usd !== t.usd || was.company !== t.company) {
      setText(row.use, useText(t));
    }
    drawLive(row, t, now, all || was.status !== t.status);
    setOff(row.open, !runs.has(row.pane));
  }

  // What can change with no news of the task: its clock, and a change card waiting in its helper chat.
  function drawLive(row, t, now, moved) {
    const ok = running(t) && needsOk(row.pane);
    if (moved || ok !== row.ok) {
      row.ok = ok;
      setText(row.status, ok ? "Needs your OK" : TASK_WORDS[t.status] || str(t.status));
      setClass(row.status, "team-status" + (ok ? " ok" : t.status === "failed" ? " failed" : t.status === "done" ? " done" : ""));
    }
    const secs = timeShown(t, now);
    if (secs !== row.secs) {
      row.secs = secs;
      setText(row.time, secs < 0 ? "" : clock(secs));
    }
  }

  function drawRun(card, job) {
    const now = Date.now();
    for (const t of tasksOf(job)) {
      const id = str(t.id);
      let row = card.rows.get(id);
      if (!row) {
        row = makeRow(job, t);
        card.rows.set(id, row);
        card.body.append(row.el);
      }
      drawRow(row, t, now);
    }
    drawRunFoot(card, job);
  }

  function outcomeText(job) {
    if (job.state === "done") {
      const n = list(job.merged).length;
      if (!n) return "Branches left as they are. Nothing was merged or pushed.";
      return `Merged ${n} ${n === 1 ? "branch" : "branches"} into ${str(job.branch)}. Nothing was pushed.`;
    }
    const parts = [];
    if (str(job.verdict)) parts.push("Review: " + job.verdict);
    parts.push(...list(job.notes).map(str).filter(Boolean).slice(-2));
    return parts.join(" ");
  }

  function drawRunFoot(card, job) {
    setText(card.outcome, outcomeText(job));
    const state = str(job.state);
    if (card.footState === state) return;
    card.footState = state;
    card.buttons.replaceChildren();
    if (state !== "ready" && state !== "stopped") return;
    const done = tasksOf(job).filter((t) => t.status === "done").length;
    const finish = (how) => async () => {
      merge.disabled = leave.disabled = true;
      card.finishFail.textContent = "";
      try {
        await T("teamFinish", job.id, how);
      } catch (e) {
        card.finishFail.textContent = plain(e);
        merge.disabled = done === 0;
        leave.disabled = false;
      }
    };
    const merge = button(`Merge ${done} into ${str(job.branch)}`, "team-merge", finish("merge"));
    const leave = button("Leave the branches", "team-leave", finish("leave"));
    merge.disabled = done === 0;
    card.buttons.append(merge, leave);
  }

  // Only the rows of tasks that work now change from second to second, and of them only their live words:
  // the rest came with the last news and is drawn.
  function tick() {
    if (!showing()) {
      clearInterval(ticker);
      ticker = 0;
      return;
    }
    const now = Date.now();
    for (const card of cards.values()) {
      if (card.mode !== "run") continue;
      for (const row of card.rows.values()) if (running(row.task)) drawLive(row, row.task, now, false);
    }
  }

  function startTicker() {
    if (!ticker) ticker = setInterval(tick, TICK);
  }

  // ---- the helper chats ----
  function firstMessage(t) {
    let text = "Task: " + str(t.title) + "\n\n" + str(t.brief);
    const files = list(t.files).map(str).filter(Boolean);
    if (files.length) text += "\n\nFiles: " + files.join(", ");
    return { role: "user", text };
  }

  function helperChat(job, t) {
    const pane = { id: t.pane, pick: { kind: str(t.company), model: str(t.model) }, messages: [firstMessage(t)], undone: [] };
    const chat = { id: newId(), title: "Team: " + str(t.title), folder: str(t.worktree), team: job.id, panes: [pane] };
    const project = window.Projects && Projects.ofJob ? Projects.ofJob(job.id) : null;
    if (project) chat.project = project;
    chats.unshift(chat);
    drawChats();
    save();
    return { chat, pane, round: 0 };
  }

  function beginRound(job, t) {
    let run = runs.get(t.pane);
    if (!run) {
      run = helperChat(job, t);
      runs.set(t.pane, run);
    }
    const pane = run.pane;
    if (busy[pane.id]) finishHelper(pane.id, "");
    if (run.round > 0) pane.messages.push({ role: "user", text: str(t.note) || "Try again." });
    pane.pick = { kind: str(t.company), model: str(t.model) };
    const m = { role: "assistant", text: "", who: nameOf(pane.pick), status: "Thinking", since: Date.now() };
    pane.messages.push(m);
    const answering = { pane: pane.id, m, t0: Date.now(), pin: m, tok: 0, extra: 0, wait: 0, off: false };
    answering.clock = setInterval(() => {
      if (!isWaiting(m)) drawSoon(answering);
    }, TICK);
    busy[pane.id] = answering;
    run.round = num(t.round);
    const v = viewOf(run.chat);
    if (v) drawView(v);
    drawChats();
    save();
  }

  function finishHelper(pane, error) {
    const answering = busy[pane];
    if (!answering || !runs.has(pane)) return;
    endAnswer(answering, error ? { error } : null);
  }

  // ---- wiring ----
  if (typeof isAlone === "function" && isAlone()) return;
  shell.listen("team", (e) => {
    const p = e && e.payload;
    if (!p || typeof p !== "object") return;
    if (p.job) news(p.job);
    else if (p.end && typeof p.end === "object") finishHelper(str(p.end.pane), str(p.end.error));
  });
  window.showTeam = showTeam;
  window.teamStart = teamStart;
  $("team")?.addEventListener("click", () => showTeam());
})();
