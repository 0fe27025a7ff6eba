// A message as drawn: its steps, pictures, name line and clock, the whole message, and its change cards.
// Reads app.js's state and helpers, views.js's swap and pin, open-chats.js's chatOfPane and again, answers.js's text.

// ---- answer rendering: the message around its text ----
function thoughts(text) {
  const out = document.createDocumentFragment();
  for (const para of String(text || "").split(/\n\s*\n/)) {
    if (!para.trim()) continue;
    const p = make("p");
    para.split("\n").forEach((line, i) => {
      if (i) p.append(make("br"));
      for (const [j, part] of line.split(/(`[^`\n]+`)/).entries()) {
        if (j % 2) p.append(make("code", "", part.slice(1, -1)));
        else part.split(/\*\*(.+?)\*\*/).forEach((bit, k) => p.append(k % 2 ? make("strong", "", bit) : bit));
      }
    });
    out.append(p);
  }
  return out;
}

// An animation started with a negative delay keeps its phase when the element is drawn again.
function inStep(el, period) {
  el.style.animationDelay = `-${Date.now() % period}ms`;
  return el;
}

function stepText(s) {
  const [doing] = DID[s.kind] || DID.other;
  if (s.kind === "think") return s.text || "";
  if (!doing) return s.text || "";
  if (s.kind === "web" && s.text) return `${doing}: ${s.text}`;
  return s.text ? `${doing} ${s.text}` : doing;
}

function stepSummary(rows) {
  const order = [];
  const by = {};
  for (const s of rows) {
    const k = DID[s.kind] ? s.kind : "other";
    if (!by[k]) {
      by[k] = [];
      order.push(k);
    }
    by[k].push(s);
  }
  const parts = order.map((k) => {
    const list = by[k];
    if (k === "think") return `thought for ${dur(list.reduce((a, s) => a + (s.ms || 0), 0))}`;
    const n = ["read", "see", "page"].includes(k) ? new Set(list.map((s) => s.text)).size : list.length;
    return DID[k][1](n);
  });
  const t = parts.join(", ");
  return t.charAt(0).toUpperCase() + t.slice(1);
}

function drawSteps(pane, m, job) {
  const rows = (m.steps || []).filter((s) => !(s.kind === "think" && !s.text));
  const live = !!job && !isWaiting(m);
  if (!rows.length && !(live && m.status)) return null;
  const box = make("div", "steps");
  const line = make("button", "sline");
  line.type = "button";
  line.disabled = !rows.length;
  const key = m;
  const open = openSteps.has(key);
  line.setAttribute("aria-expanded", open ? "true" : "false");
  const busyStep = live ? [...(m.steps || [])].reverse().find((s) => !s.done) : null;
  const now = Date.now();
  // The clock under a live answer counts from its start: a step that began with the answer would only
  // show the same time a second time.
  if (live && busyStep) {
    line.append(inStep(make("span", "shine", stepText(busyStep) || "Thinking"), 1800));
    if ((busyStep.t0 || now) - job.t0 >= 1000) line.append(make("span", "stime", dur(now - (busyStep.t0 || now))));
  } else if (live && m.status) {
    line.append(inStep(make("span", "shine", m.status), 1800));
  } else line.append(make("span", "", stepSummary(rows)));
  const pics = rows.flatMap((s) => s.pics || []);
  if (pics.length) {
    const small = make("span", "spics");
    for (const p of pics.slice(0, 6)) small.append(thumb(p, allPics(m), "step"));
    if (pics.length > 6) small.append(make("span", "more", `+${pics.length - 6}`));
    line.append(small);
  }
  line.addEventListener("click", () => {
    if (openSteps.has(key)) openSteps.delete(key);
    else openSteps.add(key);
    swap(pane, m);
  });
  box.append(line);
  if (open) {
    const list = make("div", "slist");
    for (const s of rows) {
      const r = make("div", "srow");
      const t = make("span", s === busyStep ? "shine" : "", stepText(s));
      if (s === busyStep) inStep(t, 1800);
      r.append(t);
      if (s.kind === "think" && s.text) {
        r.replaceChildren(make("span", "", "Thinking"));
        const th = make("div", "thought");
        th.append(thoughts(s.text));
        r.append(th);
      }
      if (s.out) r.append(make("pre", "sout", s.out));
      if (s.links && s.links.length && s !== busyStep) {
        const ls = make("div", "slinks");
        for (const l of s.links) {
          const href = safeHref(l.url);
          if (!href) continue;
          let host = "";
          try {
            host = new URL(href).hostname.replace(/^www\./, "");
          } catch {}
          const a = mdLink(host || l.url, href);
          a.title = l.title || l.url;
          ls.append(a);
        }
        r.append(ls);
      }
      list.append(r);
    }
    box.append(list);
  } else if (live && busyStep && busyStep.out) {
    box.append(make("pre", "sout", busyStep.out));
  } else if (live && m.status) {
    const th = [...(m.steps || [])].reverse().find((s) => s.kind === "think" && s.text);
    if (th) {
      const peek = make("div", "peek" + (th.text.length > 420 ? " faded" : ""));
      peek.append(thoughts(th.text));
      box.append(peek);
    }
  }
  return box;
}

function allPics(m) {
  const out = [...(m.made || [])];
  for (const s of m.steps || []) out.push(...(s.pics || []));
  for (const p of Object.values(m.pics || {})) if (p) out.push(p);
  for (const f of m.files || []) if (f.image) out.push(f);
  return out;
}

function bytesOf(path) {
  if (!picCache.has(path)) {
    picCache.set(path, S.picture(path).then((buf) => URL.createObjectURL(new Blob([buf]))));
    picCache.get(path).catch(() => {});
  }
  return picCache.get(path);
}

function thumb(pic, list, cls) {
  const name = pic.name || "";
  const b = make("button", "thumb " + (cls || ""));
  b.type = "button";
  b.title = name || "Picture";
  b.setAttribute("aria-label", name ? `Open ${name}` : "Open picture");
  const img = make("img");
  img.alt = name;
  img.className = "loading";
  b.append(img);
  bytesOf(pic.path).then((url) => {
    img.addEventListener("load", () => {
      img.className = "";
      const v = all().find((x) => x.log.contains(b));
      if (v && v.held) {
        const t = pinTop(v);
        if (t !== null) v.log.scrollTop = t;
      }
    }, { once: true });
    img.src = url;
  }, () => {
    b.replaceChildren(make("span", "gone", "Picture is gone"));
    b.disabled = true;
  });
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    openViewer(list && list.length ? list : [pic], Math.max(0, (list || []).indexOf(pic)));
  });
  return b;
}

function openViewer(list, at) {
  const d = make("dialog", "viewer");
  const stage = make("div", "stage");
  const bar = make("div", "vbar");
  const x = make("button", "vclose", "×");
  x.type = "button";
  x.setAttribute("aria-label", "Close");
  x.addEventListener("click", () => d.close());
  const drawAt = () => {
    const p = list[at];
    const img = make("img");
    img.alt = p.name || "";
    stage.replaceChildren(img);
    bytesOf(p.path).then((url) => (img.src = url), () => stage.replaceChildren(make("p", "", "That picture is not there any more")));
    const name = make("span", "vname", p.name || "Picture");
    bar.replaceChildren(name);
    const page = safeHref(p.page);
    if (page) bar.append(mdLink(new URL(page).hostname.replace(/^www\./, ""), page));
    if (list.length > 1) {
      const prev = make("button", "", "‹");
      prev.type = "button";
      prev.setAttribute("aria-label", "Previous picture");
      prev.addEventListener("click", () => step(-1));
      const next = make("button", "", "›");
      next.type = "button";
      next.setAttribute("aria-label", "Next picture");
      next.addEventListener("click", () => step(1));
      bar.append(prev, make("span", "", `${at + 1} of ${list.length}`), next);
    }
    const keep = make("button", "", "Save");
    keep.type = "button";
    keep.setAttribute("aria-label", "Save to Downloads");
    keep.addEventListener("click", async () => {
      try {
        const file = await S.savePicture(p.path, p.name || "Picture");
        name.textContent = `Saved in Downloads as ${file}`;
      } catch (e) {
        name.textContent = plain(e);
      }
    });
    bar.append(keep);
  };
  const step = (n) => {
    at = (at + n + list.length) % list.length;
    drawAt();
  };
  d.addEventListener("keydown", (e) => {
    if (e.key === "ArrowLeft") step(-1);
    if (e.key === "ArrowRight") step(1);
  });
  d.addEventListener("click", (e) => {
    if (e.target === d || e.target === stage) d.close();
  });
  d.addEventListener("close", () => d.remove());
  d.append(x, stage, bar);
  document.body.append(d);
  drawAt();
  d.showModal();
}

function isCareful(chat) {
  if (!chat) return true;
  return !!(chat.private || chat.folder || chat.from ||
    paneOf(chat).messages.some((m) => m.role === "user" && (m.files || []).some((f) => typeof f.text === "string")));
}

function hostOf(address) {
  try {
    return new URL(address).hostname.replace(/^www\./, "");
  } catch {
    return "";
  }
}

function webAddress(address) {
  try {
    return /^https?:$/.test(new URL(address).protocol);
  } catch {
    return false;
  }
}

// An address on this computer or its own network is never looked up for an answer: a model must not be
// able to make the program reach those.
function nearHost(address) {
  let h;
  try {
    h = new URL(address).hostname.toLowerCase().replace(/^\[|\]$/g, "");
  } catch {
    return true;
  }
  if (!h || h === "localhost" || h.endsWith(".localhost") || h.endsWith(".local") || h === "0.0.0.0") return true;
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(h);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    return a === 127 || a === 10 || a === 0 || (a === 169 && b === 254) || (a === 172 && b >= 16 && b <= 31) ||
      (a === 192 && b === 168) || (a === 100 && b >= 64 && b <= 127) || a >= 224;
  }
  if (h.includes(":")) return h === "::1" || h === "::" || /^f[cd]/.test(h) || /^fe[89ab]/.test(h) || h.startsWith("::ffff:");
  if (/^\d+$/.test(h) || /^0x/i.test(h)) return true;
  return false;
}

function findPic(m, address, chat) {
  const key = `${chat?.folder || ""}|${address}`;
  if (lookups.has(key)) return;
  lookups.add(key);
  S.findPicture(address, chat?.folder).then((r) => r, () => null).then((r) => {
    lookups.delete(key);
    m.pics = m.pics || {};
    if (!(address in m.pics)) {
      m.pics[address] = r && r.path ? { path: r.path, name: "" } : null;
      if (m.pics[address]) m.pics[address].name = picName(m, address);
      save();
    }
    const c = chat || null;
    if (c) swap(paneOf(c), m);
  });
}

// The names the answer's text gives its pictures, kept beside the message so that they are never saved.
const picNames = new WeakMap();
function picName(m, address) {
  return (picNames.get(m) || {})[address] || "";
}

function fillPics(el, pane, m, ctx, chat, live, seen = new Set()) {
  const names = {};
  for (const [name, address] of ctx.pics) if (!(address in names)) names[address] = name;
  picNames.set(m, names);
  for (const slot of el.querySelectorAll("span.pic")) {
    const address = slot.dataset.address || "";
    const name = slot.dataset.name || "";
    seen.add(address);
    const pics = m.pics || {};
    const web = webAddress(address);
    let state;
    if (pics[address]) state = "in";
    else if (address in pics) state = "no";
    else if (web && nearHost(address)) state = "no";
    else if (web && isCareful(chat) && !m.look) state = "ask";
    else if (seen.size > 12) state = "no";
    else state = "wait";
    slot.className = "pic " + state;
    if (state === "in") {
      const p = pics[address];
      slot.append(thumb({ ...p, name: p.name || name }, allPics(m), "text"));
    } else if (state === "no") {
      const what = name || "Picture";
      const href = web ? safeHref(address) : null;
      if (href) slot.append(mdLink(`${what} (no picture, open ${hostOf(address)})`, href));
      else slot.append(`${what} (no picture)`);
    } else if (state === "ask") {
      const b = make("button", "askpic", `Show picture from ${hostOf(address)}`);
      b.type = "button";
      b.addEventListener("click", () => {
        m.look = true;
        save();
        swap(pane, m);
      });
      slot.append(b);
    } else {
      slot.append(inStep(make("span", "square"), 1400));
      findPic(m, address, chat);
    }
    delete slot.dataset.n;
  }
}

function nameLine(m, job) {
  if (isWaiting(m)) return `${m.who || ""} · Waiting for you`;
  const parts = [];
  if (m.who) parts.push(m.who);
  if (m.level) parts.push(levelName(m.level));
  if (m.why) parts.push(`Auto: ${m.why}`);
  if (m.secs) parts.push(dur(m.secs * 1000));
  if (m.secs && m.tokens) parts.push(tokensText(typeof m.tokens === "number" ? m.tokens : m.tokens.out || 0));
  if (m.paid) parts.push(typeof m.usd === "number" ? `API key, $${m.usd.toFixed(4)}` : "API key");
  else if (m.secs && m.used && m.used.kind !== "local" && m.used.kind) parts.push("Plan");
  return parts.join(" · ");
}

function drawClock(m, job) {
  const c = make("div", "clock");
  c.append(inStep(make("span", "dots"), 1600));
  let t = dur(Date.now() - job.t0);
  const n = Math.round(job.tok + job.extra);
  if (n >= 1) t += ` · ${tokensText(n)}`;
  c.append(make("span", "", t));
  return c;
}

// While an answer is written, a picture still being written at its very end is not drawn yet.
function shownText(m, job) {
  const text = m.text || "";
  if (!job) return text;
  // A picture never spans lines, so only the last line is looked at, however long the answer.
  const at = text.lastIndexOf("\n") + 1;
  const tail = text.slice(at).replace(/!\[[^\]\n]*(\]\([^)\n]*)?$/, "");
  return tail.length === text.length - at ? text : text.slice(0, at) + tail;
}

// keepText: the caller keeps the answer's live text element as it is and grows it itself.
function bubble(pane, m, keepText) {
  const job = busy[pane.id] && busy[pane.id].m === m ? busy[pane.id] : null;
  const chat = chatOfPane(pane.id);
  if (m.learn && typeof learnCard === "function") return learnCard(pane, m);
  if (m.role === "user") {
    const el = make("div", "msg user" + (m.goal ? ` goal-${m.goal}` : ""));
    const files = m.files || [];
    const pics = files.filter((f) => f.image);
    if (pics.length) {
      const row = make("div", "qpics");
      for (const p of pics) row.append(thumb(p, pics, "q"));
      el.append(row);
    }
    const others = files.filter((f) => !f.image);
    if (others.length) {
      const row = make("div", "qfiles");
      for (const f of others) row.append(make("span", "chip", f.name));
      el.append(row);
    }
    const said = make("div", "utext");
    drawCut(said, m.text || "", (piece, into) => into.append(piece), false, m.rest);
    el.append(said);
    if (typeof forkButton === "function") {
      const f = forkButton(pane, m);
      if (f) el.append(f);
    }
    if (typeof rememberButton === "function") {
      const r = rememberButton(pane, m);
      if (r) el.append(r);
    }
    return el;
  }
  const el = make("div", "msg answer" + (m.goal ? ` goal-${m.goal}` : ""));
  el.append(make("div", "who", nameLine(m, job)));
  if (m.note) el.append(make("div", "mnote", m.note));
  if (m.ctx) el.append(make("div", "mctx", m.ctx));
  const steps = drawSteps(pane, m, job);
  if (steps) el.append(steps);
  if (m.read && m.read.length) {
    const names = m.read.slice(0, 4).join(", ");
    el.append(make("div", "read", `Read ${names}${m.read.length > 4 ? ` and ${m.read.length - 4} more` : ""}`));
  }
  const text = shownText(m, job);
  if (text) {
    const body = make("div", "mtext");
    if (keepText) patch.keep.add(body);
    else if (job) liveText(body, pane, m, chat, text);
    else {
      const ctx = { pics: [] };
      drawCut(body, text, (piece, into) => {
        into.append(md(piece, ctx));
        fillPics(into, pane, m, ctx, chat, false);
      }, true, text === m.text ? m.rest : null);
    }
    el.append(body);
  }
  const making = !!job && (m.steps || []).some((s) => s.kind === "make" && !s.done);
  if ((m.made && m.made.length) || making) {
    const row = make("div", "made");
    for (const p of m.made || []) row.append(thumb(p, allPics(m), "made"));
    if (making) row.append(inStep(make("span", "square big"), 1400));
    el.append(row);
  }
  for (const c of m.changes || []) el.append(card(pane, m, c));
  if (m.plan && m.plan.length) {
    const list = make("ul", "plan");
    list.setAttribute("aria-label", "Checklist");
    for (const p of m.plan) {
      const li = make("li", p.state || "pending");
      const dot = make("span", "pdot");
      const lab = p.state === "completed" ? "Done" : p.state === "in_progress" && job ? "Working on it" : "Not done";
      dot.setAttribute("aria-label", lab);
      dot.setAttribute("role", "img");
      li.append(dot, make("span", "", p.text || ""));
      list.append(li);
    }
    el.append(list);
  }
  if (job && !isWaiting(m)) el.append(drawClock(m, job));
  if (m.error) {
    const err = make("div", "error");
    err.append(make("span", "", m.error));
    const lastOne = pane.messages[pane.messages.length - 1] === m;
    if (lastOne && m.error !== "Stopped" && !job) {
      const row = make("div", "retry");
      if (m.canPay) {
        const k = make("button", "", "Use my API key for this one");
        k.type = "button";
        k.addEventListener("click", () => again(pane, m, true));
        row.append(k);
      }
      const t = make("button", "", "Try again");
      t.type = "button";
      t.addEventListener("click", () => again(pane, m, false));
      row.append(t);
      err.append(row);
    }
    el.append(err);
  }
  if (!job && typeof forkButton === "function") {
    const f = forkButton(pane, m);
    if (f) el.append(f);
  }
  return el;
}

// ---- change cards ----
function drawDiff(lines) {
  const box = make("div", "diff");
  box.tabIndex = 0;
  if (!lines || !lines.length) {
    box.append(make("div", "dl same", "An empty file"));
    return box;
  }
  for (const [mark, text] of lines) {
    if (mark === "+") box.append(make("div", "dl add", `+ ${text}`));
    else if (mark === "-") box.append(make("div", "dl del", `- ${text}`));
    else if (mark === "@") box.append(make("div", "dl at", text));
    else box.append(make("div", "dl same", `${mark} ${text}`));
  }
  return box;
}

function askCard(pane, m, c) {
  if (asking.has(c.id) || diffs.has(c.id)) return;
  asking.add(c.id);
  const later = () => setTimeout(() => {
    if (c.state === "waiting" && !diffs.has(c.id)) askCard(pane, m, c);
  }, 3000);
  S.card(c.id).then((got) => {
    asking.delete(c.id);
    if (got && typeof got === "object") {
      diffs.set(c.id, Array.isArray(got.diff) ? got.diff : []);
      swap(pane, m);
    } else later();
  }, () => {
    asking.delete(c.id);
    later();
  });
}

function cardWord(c) {
  if (c.state === "waiting") return (ACT[c.act] || [""])[0];
  if (c.state === "done") return (ACT[c.act] || ["", "Done"])[1];
  return STATE[c.state] || c.state || "";
}

function card(pane, m, c) {
  const waiting = c.state === "waiting";
  const el = make("div", "card" + (waiting ? " waiting" : ""));
  el.dataset.id = c.id;
  el.dataset.state = c.state || "";
  const top = make("div", "ctop");
  const word = cardWord(c);
  if (word) top.append(make("span", "cword", word));
  top.append(make("b", "cfile", c.file || ""));
  if (c.add) top.append(make("span", "plus", `+${c.add}`));
  if (c.del) top.append(make("span", "minus", `-${c.del}`));
  el.append(top);
  if (c.who) el.append(make("div", "cwho", c.who));
  const lines = diffs.get(c.id);
  if (waiting) {
    if (lines) el.append(drawDiff(lines));
    else {
      const wait = make("div", "cwait");
      wait.append(inStep(make("span", "dots"), 1600), make("span", "", "Getting the change. You can allow it when it shows here."));
      el.append(wait);
      askCard(pane, m, c);
    }
    if (c.act === "run") {
      el.append(make("p", "cnote", (c.again ? "This command, or a script it uses, changed since you allowed it. " : "") +
        "This runs code in this folder, also code the AI changed. Corvella remembers your yes until the command or its script changes."));
    }
    if (c.act === "screen" && c.note) el.append(make("p", "cnote", c.note));
    if (c.act === "note") el.append(make("p", "cnote", "The AI suggests adding this line to the project notes. Nothing is saved unless you press Allow."));
    if (c.voice) el.append(make("p", "cvoice", c.voice));
    if (c.act === "tool") {
      el.append(make("p", "cnote", "The AI wants to use this tool of another app, with what is shown above." +
        (c.always ? " The app says this one only reads." : "")));
    }
    const row = make("div", "cbtns");
    const add = (text, answerWord, cls) => {
      const b = make("button", cls || "", text);
      b.type = "button";
      b.dataset.answer = answerWord;
      b.disabled = !lines && answerWord !== "no";
      // Redraws patch the row, so the buttons on screen may be older than this closure: find them there.
      const shown = () => [...(b.closest(".cbtns") || row).querySelectorAll("button")];
      b.addEventListener("click", () => {
        for (const x of shown()) x.disabled = true;
        S.decide(c.id, answerWord).catch((e) => {
          for (const x of shown()) x.disabled = !diffs.has(c.id) && x.dataset.answer !== "no";
          const v = viewOf(chatOfPane(pane.id));
          note(plain(e), v);
        });
      });
      row.append(b);
    };
    add("Allow", "yes", "allow");
    if (c.always) add("Always allow this tool", "always");
    add("Don't allow", "no");
    if (!["delete", "run", "tool", "site", "screen", "note"].includes(c.act)) add("Allow the rest of this answer", "all");
    el.append(row);
    return el;
  }
  const showable = !["run", "tool", "screen", "note"].includes(c.act) && (c.state === "done" || c.state === "undone");
  if (showable) {
    const right = make("span", "cright");
    const open = unfolded.has(c.id);
    const sh = make("button", "small", open ? "Hide" : "Show");
    sh.type = "button";
    sh.addEventListener("click", async () => {
      if (unfolded.has(c.id)) unfolded.delete(c.id);
      else {
        if (!diffs.has(c.id)) {
          try {
            const got = await S.diff(c.id);
            diffs.set(c.id, Array.isArray(got) ? got : got && Array.isArray(got.diff) ? got.diff : []);
            delete c.why;
          } catch (e) {
            c.why = plain(e);
            swap(pane, m);
            return;
          }
        }
        unfolded.add(c.id);
      }
      swap(pane, m);
    });
    right.append(sh);
    if (c.state === "done") {
      const un = make("button", "small", "Undo");
      un.type = "button";
      un.addEventListener("click", async () => {
        try {
          await S.undo(c.id);
          c.state = "undone";
          delete c.why;
          if (typeof copyNews === "function") copyNews(pane.id, { change: c });
          pane.undone = pane.undone || [];
          if (!pane.undone.includes(c.file)) pane.undone.push(c.file);
          save();
        } catch (e) {
          c.why = plain(e);
        }
        swap(pane, m);
      });
      right.append(un);
    }
    top.append(right);
    if (open && diffs.has(c.id)) el.append(drawDiff(diffs.get(c.id)));
  }
  if (c.why) el.append(make("div", "cwhy", c.why));
  return el;
}
