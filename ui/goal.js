// Goal mode: a chat keeps working on one goal, turn after turn, until a check says that it is met. The
// check is either one of the folder's allowed commands, run through the backend like an agent's call,
// or the same model answering YES or NO in one line. The run lives only in this page; the goal record
// is saved with the chat.
// Loaded before app.js: the names of the main page's parts are only used inside these functions, once the
// page runs.
const GOAL_MAX = 10;
const GOAL_MOST = 50;
const GOAL_REASON = 400;
const GOAL_TAIL = 30;
const GOAL_TICK = 400;
// chat id -> the run {off} of the goal that runs in that chat now.
const goalRuns = new Map();

(() => {
  const gate = window.corvella;
  const shell = window.__CORVELLA_INTERNALS__;
  if (!gate || !shell) return;
  const call = (cmd, args) =>
    shell.invoke(cmd, args).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
  if (!gate.goalCommands) gate.goalCommands = (folder) => call("goal_commands", { folder });
  if (!gate.goalCheck) gate.goalCheck = (pane, folder, name) => call("goal_check", { pane, folder, name });
})();

function goalMax(n) {
  const r = Math.round(Number(n));
  const m = !Number.isFinite(r) || r === 0 ? GOAL_MAX : r;
  return Math.min(GOAL_MOST, Math.max(1, m));
}

function goalRunning(chat) {
  return !!chat && goalRuns.has(chat.id);
}

function goalState(chat) {
  const g = chat && chat.goal;
  if (!g) return "";
  const running = goalRunning(chat);
  if ((g.state === "working" || g.state === "checking") && !running) return "stopped";
  if (running) {
    const msgs = paneOf(chat).messages;
    if (isWaiting(msgs[msgs.length - 1])) return "waiting";
  }
  return g.state;
}

function goalSays(chat) {
  const g = chat.goal;
  const why = g.why && g.why !== "Stopped" ? g.why : "";
  switch (goalState(chat)) {
    case "working":
      return "Working";
    case "checking":
      return g.check && g.check.command ? "Checking: running " + g.check.command : "Checking if the goal is met";
    case "waiting":
      return "Waiting for you";
    case "met":
      return "Goal met: " + (why || "the check passed");
    case "limit":
      return "Not met after " + g.max + " turns" + (why ? ". Last check: " + why : "");
    default:
      return "Stopped" + (why ? ": " + why : "");
  }
}

// The first line that begins with YES or NO as a whole word, once markup is gone.
function readVerdict(text) {
  const whole = String(text || "").trim();
  const lines = String(text || "").split(/\r?\n/).map((l) => l.replace(/[*_`#>]/g, "").trim());
  const line = lines.find((l) => /^(yes|no)\b/i.test(l));
  const reason = (line ? line.replace(/^(yes|no)\b[\s:.,-]*/i, "") : whole).slice(0, GOAL_REASON);
  if (line && /^yes\b/i.test(line)) return { met: true, why: reason || "the AI says it is done" };
  return { met: false, why: reason || "the AI did not say it is done" };
}

function goalStartText(g) {
  const how = g.check.command
    ? "Corvella checks it by running " + g.check.command + ". It is met when that ends with no error."
    : g.check.words
      ? "How it is checked: " + g.check.words
      : "It is checked with real evidence after each answer.";
  return "Goal: " + g.text + "\n" + how + "\n" +
    "Work on this until it is done. After each answer Corvella checks the goal, and you get another turn if it is not met, at most " +
    g.max + " turns. Do real work each turn. End with one short line on what is left.";
}

function startGoal(v, opts) {
  const chat = v.chat;
  const refuse = (why) => {
    v.goalWhy = why;
    note(why, v);
    return false;
  };
  const text = String((opts && opts.text) || "").trim();
  if (!text) return refuse("Write the goal first.");
  if (anyBusy(v)) return refuse("Wait for the answer to finish, or press Stop.");
  if (chat.loading) return refuse("The chat is still opening.");
  const command = opts.command || "";
  if (command && !chat.folder) return refuse("A check command needs a folder.");
  v.goalWhy = "";
  chat.goal = {
    text,
    check: command ? { command } : { words: String(opts.words || "").trim() },
    max: goalMax(opts.max),
    turn: 0,
    state: "working",
    why: "",
  };
  delete chat.more;
  delete chat.want;
  chats = [chat, ...chats.filter((c) => c !== chat)];
  if (!chat.title) chat.title = ("Goal: " + text).replace(/\s+/g, " ").slice(0, 60);
  const files = (v.files || []).map(({ box, ...f }) => f);
  const m = { role: "user", goal: "start", text: goalStartText(chat.goal) };
  if (files.length) m.files = files;
  paneOf(chat).messages.push(m);
  v.files = [];
  const boxText = v.text.value.trim();
  if (/^\/goal\b/i.test(boxText) || boxText === text) v.text.value = "";
  size(v);
  save();
  return runGoal(chat);
}

function stopGoal(chat) {
  const run = chat && goalRuns.get(chat.id);
  if (run) run.off = true;
}

async function runGoal(chat) {
  const run = { off: false };
  const g = chat.goal;
  goalRuns.set(chat.id, run);
  g.why = "";
  const ticker = setInterval(drawGoals, GOAL_TICK);
  if (window.Composer) Composer.redraw();
  const redraw = () => {
    drawGoals();
    const v = viewOf(chat);
    if (v) drawGo(v);
  };
  try {
    for (;;) {
      g.turn += 1;
      g.state = "working";
      redraw();
      await answer(chat, false, g.turn > 1);
      const pane = paneOf(chat);
      const said = pane.messages[pane.messages.length - 1];
      if (run.off || (said && said.error)) {
        g.state = "stopped";
        g.why = run.off ? "" : said.error;
        break;
      }
      save();
      g.state = "checking";
      redraw();
      const check = g.check.command ? await commandCheck(chat, run) : await aiCheck(chat);
      if (run.off || check.stop) {
        g.state = "stopped";
        g.why = run.off ? "" : check.why;
        break;
      }
      if (check.met) {
        g.state = "met";
        g.why = check.why;
        break;
      }
      if (g.turn >= g.max) {
        g.state = "limit";
        g.why = check.why;
        break;
      }
      pane.messages.push({ role: "user", goal: "next", text: "Keep working on the goal: " + g.text + "\nNot met yet: " + check.why });
    }
  } finally {
    clearInterval(ticker);
    if (goalRuns.get(chat.id) === run) goalRuns.delete(chat.id);
    save();
    redraw();
    if (window.Composer) Composer.redraw();
  }
}

async function aiCheck(chat) {
  const g = chat.goal;
  const pane = paneOf(chat);
  pane.messages.push({
    role: "user",
    goal: "check",
    text: 'Goal check, short answer. Is this goal fully met now: "' + g.text + '"?' +
      (g.check.words ? " Check: " + g.check.words + "." : "") +
      " Use real evidence from this chat or the files. Change nothing. Reply with one line only: YES: <the evidence> or NO: <what is left>.",
  });
  await answer(chat, false, true);
  const m = pane.messages[pane.messages.length - 1];
  m.goal = "check";
  swap(pane, m);
  if (m.error) return { stop: true, why: m.error };
  return readVerdict(m.text);
}

async function commandCheck(chat, run) {
  const g = chat.goal;
  const name = g.check.command;
  const pane = paneOf(chat);
  const t0 = Date.now();
  const m = { role: "assistant", who: "Goal check", goal: "check", text: "", status: "Running " + name, since: t0 };
  pane.messages.push(m);
  const job = { pane: pane.id, m, t0, pin: m, tok: 0, extra: 0, wait: 0, off: false };
  busy[pane.id] = job;
  const v = viewOf(chat);
  if (v) drawView(v);
  const clock = setInterval(() => {
    if (!isWaiting(m)) swap(pane, m);
  }, 1000);
  let result;
  try {
    if (run.off) throw new Error("Stopped");
    result = await window.corvella.goalCheck(pane.id, chat.folder, name);
  } catch (e) {
    result = { failed: plain(e) };
  }
  clearInterval(clock);
  if (busy[pane.id] === job) delete busy[pane.id];
  settleMessage(m, t0);
  let out;
  if (!result || typeof result !== "object" || result.failed !== undefined) {
    m.error = (result && result.failed) || "The check gave no exit code";
    out = { stop: true, why: m.error };
  } else if (result.refused) {
    m.text = "You did not allow " + name + ", so the goal cannot be checked.";
    out = { stop: true, why: "you did not allow " + name };
  } else if (result.code === 0) {
    m.text = name + " passed.";
    out = { met: true, why: name + " passed (exit code 0)" };
  } else {
    m.text = name + " failed with exit code " + result.code + ".";
    const end = String(result.out || "").trim();
    const tail = end ? "\nThe end of its output:\n" + end.split("\n").slice(-GOAL_TAIL).join("\n") : "";
    out = { met: false, why: m.text + tail };
  }
  swap(pane, m);
  if (v) drawGo(v);
  save();
  return out;
}

function goalSignature(chat) {
  const g = chat.goal;
  if (!g) return "";
  return JSON.stringify([g.text, g.turn, g.max, goalSays(chat), goalRunning(chat)]);
}

function goalBar(v) {
  const chat = v.chat;
  const g = chat.goal;
  if (!g) return null;
  const shown = goalState(chat);
  const running = goalRunning(chat);
  const bar = make("div", "goalbar " + shown);
  bar.setAttribute("role", "status");
  const one = make("div", "goal-one");
  const mark = running && shown !== "waiting" ? inStep(make("span", "dots"), 1600) : make("span", "goal-mark");
  mark.setAttribute("aria-hidden", "true");
  const title = make("b", "goal-word", "Goal");
  const text = make("span", "goal-text", g.text);
  text.title = g.text;
  const count = make("small", "goal-turn", "Turn " + Math.max(1, g.turn) + " of " + g.max);
  const button = make("button", "goal-button", running ? "Stop goal" : "Clear");
  button.type = "button";
  button.addEventListener("click", (e) => {
    e.stopPropagation();
    if (goalRunning(chat)) {
      stopGoal(chat);
      stopAll(viewOf(chat) || v);
    } else {
      delete chat.goal;
      save();
    }
    drawGoals();
  });
  button.addEventListener("pointerdown", (e) => e.stopPropagation());
  one.append(mark, title, text, count, button);
  const says = goalSays(chat);
  const two = make("div", "goal-two", says);
  two.title = says;
  bar.append(one, two);
  bar.dataset.sig = goalSignature(chat);
  return bar;
}

function drawGoals() {
  for (const v of all()) {
    if (!v.el || !v.log) continue;
    const sig = goalSignature(v.chat);
    const old = v.el.querySelector(":scope > .goalbar");
    if (old && old.dataset.sig === sig && old.isConnected) continue;
    const bar = sig ? goalBar(v) : null;
    if (old && bar) old.replaceWith(bar);
    else if (old) old.remove();
    else if (bar) v.el.insertBefore(bar, v.log);
  }
}

function openGoal(v, anchor) {
  const menu = menuBox();
  if (!menu) return;
  if (!menu.hidden && menu.classList.contains("goal") && menuOf === v) {
    closeMenu();
    return;
  }
  closeMenu();
  menuOf = v;
  const chat = v.chat;
  menu.className = "goal";
  const text = make("textarea", "goal-box");
  text.rows = 3;
  text.placeholder = "What should be true when it is done?";
  text.setAttribute("aria-label", "The goal");
  text.value = v.text.value.trim().replace(/^\/goal\b\s*/i, "");
  const choices = make("div", "goal-choices");
  choices.setAttribute("role", "radiogroup");
  const words = make("input", "goal-words");
  words.type = "text";
  words.placeholder = "How to check, in plain words (optional)";
  words.setAttribute("aria-label", "How the AI checks the goal");
  let command = "";
  const choice = (label, small, name) => {
    const b = make("button", "goal-choice" + (name === command ? " on" : ""));
    b.type = "button";
    b.setAttribute("role", "radio");
    b.setAttribute("aria-checked", String(name === command));
    b.append(make("span", "", label), make("small", "", small));
    b.addEventListener("click", () => {
      command = name;
      for (const c of choices.querySelectorAll(".goal-choice")) {
        const on = c === b;
        c.classList.toggle("on", on);
        c.setAttribute("aria-checked", String(on));
      }
      words.disabled = !!command;
    });
    return b;
  };
  choices.append(choice("The AI checks it", "It answers yes or no, with the evidence", ""));
  if (chat.folder) {
    const wait = make("div", "goal-loading");
    choices.append(wait);
    window.corvella.goalCommands(chat.folder).then(
      (names) => {
        if (!Array.isArray(names) || !names.length) {
          wait.replaceWith(make("div", "goal-note", "This folder has no commands in commands.json."));
          return;
        }
        wait.replaceWith(...names.map((n) => choice("Run " + n, "It passes when it ends with no error", n)));
      },
      (e) => wait.replaceWith(make("div", "goal-error", plain(e))),
    );
  } else {
    choices.append(make("div", "goal-note", "Work in a folder to check with a command, like Tests."));
  }
  const most = make("input", "goal-most");
  most.type = "number";
  most.min = "1";
  most.max = String(GOAL_MOST);
  most.value = String(GOAL_MAX);
  most.setAttribute("aria-label", "Most turns");
  const go = make("button", "goal-go", "Start goal");
  go.type = "button";
  const error = make("div", "goal-error");
  error.hidden = true;
  const start = () => {
    const started = startGoal(v, { text: text.value, command, words: words.value, max: most.value });
    if (started === false) {
      error.textContent = v.goalWhy || "";
      error.hidden = !error.textContent;
      return;
    }
    closeMenu();
    drawGoals();
  };
  go.addEventListener("click", start);
  text.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter" && e.ctrlKey) {
      e.preventDefault();
      start();
    }
  });
  const row = make("div", "goal-row");
  row.append(make("span", "", "Most turns"), most, go);
  menu.replaceChildren(
    make("p", "goal-about", "Corvella keeps this chat working until the goal is checked as done."),
    text,
    make("div", "goal-head", "How to check"),
    choices,
    words,
    row,
    error,
  );
  beside(menu, anchor || v.add);
  text.focus();
}

// The main page's own names for starting and stopping.
function goalStart(v, rest) {
  if (!String(rest || "").trim()) return openGoal(v);
  return startGoal(v, { text: rest, words: "", max: GOAL_MAX });
}
const goalStop = stopGoal;

if (window.Composer) {
  Composer.add({
    section: "goal",
    id: "goal",
    slash: false,
    pops: true,
    label: "Goal",
    about: "Keep working until a check says it is done",
    icon: "target",
    run: (chat, v, anchor) => openGoal(v, anchor),
    chip: (chat) => (goalRunning(chat) && chat.goal ? "Goal: " + chat.goal.text.slice(0, 40) : ""),
    off: (chat, v) => {
      stopGoal(chat);
      stopAll(v);
    },
  });
}
