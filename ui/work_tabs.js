// The content of the Work panel's tabs (work.js draws the frame around them), and the comments on a plan
// step or a changed line that go to the chat as a message.
(() => {
  const { icon, row, dots, empty, nameOfTab, TAB_ICON, folded, draw, openTab } = W.kit;
  const WAIT = "Wait for the answer to finish, then send this.";

  function checklist(m, live) {
    if (typeof drawList === "function") return drawList(m, live);
    const list = make("ul", "plan");
    list.setAttribute("aria-label", "Checklist");
    for (const e of m.plan) {
      const li = make("li", e.state || "pending");
      const dot = make("span", "pdot");
      dot.setAttribute("role", "img");
      dot.setAttribute("aria-label", e.state === "completed" ? "Done" : e.state === "in_progress" && live ? "Working on it" : "Not done");
      li.append(dot, make("span", "", e.text || ""));
      list.append(li);
    }
    return list;
  }

  function planTab(v, L, full) {
    if (!L.plan) return full ? [empty("No plan yet. When the AI makes a checklist, it shows here.")] : [];
    const m = L.plan;
    const live = !!L.job && L.job.m === m;
    const list = checklist(m, live);
    const out = [list];
    if (!full) return out;
    if (!live) {
      const items = [...list.querySelectorAll(":scope > li")];
      m.plan.forEach((e, i) => {
        const li = items[i];
        if (!li) return;
        const c = make("button", "wcomment", "Comment");
        c.type = "button";
        c.setAttribute("aria-label", "Comment on this step");
        const subject = `About the step "${e.text || ""}"`;
        c.addEventListener("click", () => comment(v, `plan:${i}`, subject));
        li.append(c);
        if (v.work.comment && v.work.comment.key === `plan:${i}`) li.after(commentBox(v));
      });
    }
    const lastOne = L.msgs[L.msgs.length - 1] === m;
    if (!live && lastOne && m.plan.some((e) => e.state !== "completed")) {
      const b = make("button", "wapprove", "Approve the plan");
      b.type = "button";
      b.setAttribute("aria-label", "Tells the AI to go ahead");
      b.addEventListener("click", () => toChat(v, "The plan looks good. Go ahead with it."));
      out.push(b);
    }
    return out;
  }

  function tasksTab(v, L) {
    const out = [...planTab(v, L, false)];
    for (const t of L.turns) {
      const top = t.acts.filter((a) => !a.parent);
      if (!t.acts.length) continue;
      if (t.prompt) {
        const s = t.prompt.replace(/\s+/g, " ").trim();
        out.push(make("div", "wprompt", s.length > 90 ? `${s.slice(0, 90)}…` : s));
      }
      for (const a of top) out.push(row(v, a));
    }
    if (!out.length) out.push(empty("Nothing done yet. Each step the AI takes shows here: what it read, searched, changed and ran."));
    return out;
  }

  function stateWord(c) {
    if (c.state === "waiting") return "Waiting for you";
    if (c.state === "done") return { edit: "Changed", create: "Created", delete: "Deleted" }[c.act] || c.state;
    if (c.state === "refused" || c.state === "stale") return "Not done";
    if (c.state === "undone") return "Undone";
    if (c.state === "failed") return "Did not work";
    return String(c.state ?? "");
  }

  const lineStore = () => (typeof shown !== "undefined" && shown instanceof Map ? shown : diffs);
  const failures = new Map();

  function loadLines(v, c) {
    const store = lineStore();
    if (store.has(c.id) || failures.has(c.id) || (c.state !== "done" && c.state !== "undone")) return;
    failures.set(c.id, null);
    S.diff(c.id).then((got) => {
      failures.delete(c.id);
      store.set(c.id, Array.isArray(got) ? got : got && Array.isArray(got.diff) ? got.diff : []);
    }, (e) => failures.set(c.id, plain(e))).then(() => draw(v));
  }

  function diffTab(v, L) {
    const p = v.work;
    if (!L.changes.length) return [empty("No files changed in this chat yet.")];
    const files = new Set(L.changes.map((c) => c.file));
    const add = L.changes.reduce((n, c) => n + (Number(c.add) || 0), 0);
    const del = L.changes.reduce((n, c) => n + (Number(c.del) || 0), 0);
    const head = make("div", "wdhead");
    head.append(make("span", "", `${files.size} ${files.size === 1 ? "file" : "files"}`), make("span", "wadd", `+${add}`),
      make("span", "wdel", `-${del}`));
    const out = [head];
    const store = lineStore();
    for (const c of L.changes) {
      const key = `c:${c.id}`;
      const open = p.rows.has(key);
      const boxEl = make("div", "wchange " + (c.state || ""));
      const line = make("button", "wline");
      line.type = "button";
      line.setAttribute("aria-expanded", open ? "true" : "false");
      line.append(icon(c.act === "delete" ? "other" : "edit"), make("span", "wtext", c.file || ""), make("span", "wstate", stateWord(c)));
      if (Number(c.add)) line.append(make("span", "wadd", `+${c.add}`));
      if (Number(c.del)) line.append(make("span", "wdel", `-${c.del}`));
      line.addEventListener("click", () => {
        if (p.rows.has(key)) p.rows.delete(key);
        else {
          p.rows.add(key);
          failures.delete(c.id);
          if (!store.has(c.id)) loadLines(v, c);
        }
        draw(v);
      });
      boxEl.append(line);
      if (open) {
        const lines = store.get(c.id);
        if (lines) {
          const d = drawDiff(lines);
          [...d.children].forEach((el, i) => {
            const pair = lines[i];
            if (!pair || pair[0] === "@") return;
            el.title = "Click to comment on this line";
            el.classList.add("wcl");
            const said = String(pair[1] ?? "").trim().slice(0, 120);
            const ckey = `line:${c.id}:${i}`;
            el.addEventListener("click", () => comment(v, ckey, `In ${c.file}, at the line "${said}"`));
            if (p.comment && p.comment.key === ckey) el.after(commentBox(v));
          });
          boxEl.append(d);
        } else if (failures.get(c.id)) boxEl.append(make("p", "wfail", failures.get(c.id)));
        else if (c.state === "refused" || c.state === "stale") boxEl.append(empty("This change was not made."));
        else {
          boxEl.append(empty("Loading the change"));
          loadLines(v, c);
        }
      }
      out.push(boxEl);
    }
    out.push(empty("Click a line to comment on it. The comment goes to this chat as a message."));
    return out;
  }

  function terminalTab(v, L) {
    if (!L.runs.length) return [empty("No commands ran in this chat. A command runs only when it is on your approved list and you allow it.")];
    const face = make("div", "wterm");
    for (const a of L.runs) {
      const one = make("div", "wcmd" + (a.state === "failed" ? " failed" : ""));
      one.append(make("div", "wps", `$ ${a.text || ""}`));
      if (a.out) one.append(make("pre", "wtout", a.out));
      if (a.state === "run") one.append(inStep(make("span", "wcursor"), 1000));
      face.append(one);
    }
    return [face];
  }

  function pageTab(v, L) {
    const list = L.every.filter((a) => a.kind === "web" || a.kind === "page");
    if (!list.length) return [empty("No web pages in this chat. Searches and pages the AI opens show here.")];
    return list.map((a) => row(v, a, true));
  }

  const LINE_NOTE = / \((?:lines? [^)]*|from line \d+[^)]*)\)$/;
  function filesTab(v, L) {
    const byFile = new Map();
    for (const a of L.every) {
      if ((a.kind !== "read" && a.kind !== "see") || !a.text) continue;
      byFile.set(a.text.replace(LINE_NOTE, ""), a);
    }
    if (!byFile.size) return [empty("The AI has not opened a file in this chat.")];
    return [...byFile.values()].map((a) => row(v, a));
  }

  function agentsTab(v, L, short) {
    if (!L.agents.length) return short ? [] : [empty("No subagents in this chat. When the AI hands work to a helper, it shows here.")];
    const out = [];
    const list = short ? L.agents.slice(0, 4) : L.agents;
    for (const a of list) {
      const r = row(v, a);
      if (a.state === "done") r.classList.add("agentdone");
      out.push(r);
      if (v.work.rows.has(a.key)) for (const c of L.every) if (c.parent === a.id) out.push(row(v, c));
    }
    if (short && L.agents.length > 4) {
      const all4 = make("button", "wsee", "See all");
      all4.type = "button";
      all4.addEventListener("click", () => openTab(v, "agents"));
      out.push(all4);
    }
    return out;
  }

  const createdOf = (L) => L.changes.filter((c) => c.act === "create" && c.state === "done");
  const madeOf = (L) => L.msgs.flatMap((m) => m.made || []);

  function artTab(v, L, short) {
    const out = [];
    if (L.plan) {
      const done = L.plan.plan.filter((e) => e.state === "completed").length;
      const b = make("button", "wline wart");
      b.type = "button";
      b.append(icon("plan"), make("b", "wverb", "Plan"), make("span", "wtext", `${done} of ${L.plan.plan.length} done`));
      b.addEventListener("click", () => openTab(v, "plan"));
      out.push(b);
    }
    const files = createdOf(L);
    for (const c of short ? files.slice(0, 4) : files) {
      const b = make("button", "wline wart");
      b.type = "button";
      b.append(icon("read"), make("span", "wtext", c.file || ""));
      b.addEventListener("click", () => {
        v.work.rows.add(`c:${c.id}`);
        openTab(v, "diff");
      });
      out.push(b);
    }
    const pics = madeOf(L);
    if (pics.length) {
      const row0 = make("div", "wpics");
      for (const pic of short ? pics.slice(-6) : pics) row0.append(thumb(pic, pics, "step"));
      out.push(row0);
    }
    if (!out.length && !short) out.push(empty("Nothing made yet. Pictures, new files and plans show here."));
    return out;
  }

  function bgTab(v, L) {
    const both = L.every.filter((a) => a.kind === "run" || a.kind === "agent");
    const running = both.filter((a) => a.state === "run");
    const done = both.filter((a) => a.state !== "run");
    const out = [make("h3", "wh", "Running")];
    if (running.length) {
      for (const a of running) out.push(row(v, a));
      const stop = make("button", "wstop", "Stop");
      stop.type = "button";
      stop.setAttribute("aria-label", "Stops this answer, with everything it is running");
      stop.addEventListener("click", () => stopAll(v));
      out.push(stop);
    } else out.push(empty(L.job ? "The AI is working, with no command or helper running." : "Nothing is running."));
    if (done.length) {
      out.push(make("h3", "wh", "Done"));
      for (const a of done.slice(-20)) out.push(row(v, a));
    }
    return out;
  }

  function overviewTab(v, L) {
    const add = L.changes.reduce((n, c) => n + (Number(c.add) || 0), 0);
    const del = L.changes.reduce((n, c) => n + (Number(c.del) || 0), 0);
    const opened = new Set(L.every.filter((a) => (a.kind === "read" || a.kind === "see") && a.text).map((a) => a.text)).size;
    const runningN = L.every.filter((a) => a.state === "run").length;
    const sides = (L.pane.side || []).length;
    const lines = [
      ["diff", L.changes.length ? `${L.changes.length} · +${add} -${del}` : ""],
      ["files", opened ? String(opened) : ""],
      ["terminal", L.runs.length ? String(L.runs.length) : ""],
      ["side", sides ? String(sides) : ""],
      ["bg", runningN ? `${runningN} running` : ""],
    ];
    const out = [];
    for (const [key, count] of lines) {
      const b = make("button", "wline wov");
      b.type = "button";
      b.append(icon(TAB_ICON[key]), make("span", "wtext", nameOfTab(key, "gemini")));
      if (count) b.append(make("span", "wms", count));
      b.addEventListener("click", () => openTab(v, key));
      out.push(b);
    }
    const artN = madeOf(L).length + createdOf(L).length + (L.plan ? 1 : 0);
    out.push(...section(v, "art", "Artifacts", artN, () => artTab(v, L, true)));
    out.push(...section(v, "agents", "Subagents", L.agents.length, () => agentsTab(v, L, true)));
    return out;
  }

  function section(v, key, title, n, content) {
    const shut = folded.has(key);
    const head = make("button", "wsec" + (shut ? " shut" : ""));
    head.type = "button";
    head.setAttribute("aria-expanded", shut ? "false" : "true");
    head.append(make("span", "", title), make("span", "wpill", n ? String(n) : ""), make("span", "wgap"),
      make("span", "wfold", shut ? "Show" : "Hide"));
    head.addEventListener("click", () => {
      if (folded.has(key)) folded.delete(key);
      else folded.add(key);
      keepIn("workHide", [...folded]);
      draw(v);
    });
    return shut ? [head] : [head, ...content()];
  }

  // ---- comments and messages to the chat ----
  function comment(v, key, subject) {
    const p = v.work;
    p.comment = p.comment && p.comment.key === key ? null : { key, subject, text: "" };
    draw(v);
    requestAnimationFrame(() => requestAnimationFrame(() => p.el.querySelector(".wcbox textarea")?.focus()));
  }

  function commentBox(v) {
    const p = v.work;
    const c = p.comment;
    const el = make("div", "wcbox");
    const t = make("textarea");
    t.rows = 2;
    t.placeholder = "What should change?";
    t.setAttribute("aria-label", "Comment");
    t.value = c.text;
    t.addEventListener("input", () => (c.text = t.value));
    const go = make("button", "wcsend", "Send to the chat");
    go.type = "button";
    const sendIt = () => {
      const said = t.value.trim();
      if (!said) return;
      if (anyBusy(v)) {
        note(WAIT, v);
        return;
      }
      p.comment = null;
      t.blur();
      toChat(v, `${c.subject}: ${said}`);
      draw(v);
    };
    t.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        sendIt();
      } else if (e.key === "Escape") {
        e.preventDefault();
        p.comment = null;
        t.blur();
        draw(v);
      }
    });
    go.addEventListener("click", sendIt);
    el.append(t, go);
    return el;
  }

  function toChat(v, text) {
    if (anyBusy(v)) {
      note(WAIT, v);
      return false;
    }
    v.text.value = text;
    size(v);
    send(v);
    return true;
  }

  W.kit.tabs.set("tasks", tasksTab).set("plan", (v, L) => planTab(v, L, true)).set("diff", diffTab)
    .set("terminal", terminalTab).set("page", pageTab).set("files", filesTab).set("agents", (v, L) => agentsTab(v, L, false))
    .set("art", (v, L) => artTab(v, L, false)).set("bg", bgTab).set("overview", overviewTab);
})();
