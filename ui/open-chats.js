// The open chats on the screen (their columns, sizes, drags and choosing one) and sending a question.
// Reads app.js's state and helpers and views.js's views; answers.js's drawing and cut texts only when they run.

// ---- the open chats on the screen ----
function arrange() {
  const area = $("panes");
  const keep = new Map(all().map((v) => {
    const log = v.log;
    return [v, { held: v.held, top: log.scrollTop,
      nearEnd: log.scrollHeight - log.clientHeight - log.scrollTop - (parseFloat(v.tail.style.height) || 0) < 90 }];
  }));
  const boxes = [];
  cols.forEach((c, ci) => {
    if (ci > 0) boxes.push(makeGrip(ci, "col"));
    const box = make("div", "col");
    box.style.flex = `${c.w} 1 0px`;
    c.list.forEach((v, vi) => {
      if (vi > 0) box.append(makeGrip(ci, "row", vi));
      v.el.style.flex = `${v.h} 1 0px`;
      box.append(v.el);
    });
    boxes.push(box);
  });
  area.replaceChildren(...boxes);
  const n = all().length;
  area.classList.toggle("many", n > 1);
  $("one").hidden = n < 2;
  if (choosing) chooseOne(false);
  for (const [v, k] of keep) {
    v.held = k.held;
    placeLog(v, { fresh: false, top: k.top, nearEnd: k.nearEnd });
  }
}

function makeGrip(ci, dir, vi) {
  const g = make("div", "grip-" + dir);
  g.setAttribute("role", "separator");
  g.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    g.setPointerCapture(e.pointerId);
    const col = dir === "col";
    const a = col ? cols[ci - 1] : cols[ci].list[vi - 1];
    const b = col ? cols[ci] : cols[ci].list[vi];
    const elA = col ? g.previousElementSibling : a.el;
    const elB = col ? g.nextElementSibling : b.el;
    const A = col ? elA.offsetWidth : elA.offsetHeight;
    const B = col ? elB.offsetWidth : elB.offsetHeight;
    const wa = col ? a.w : a.h;
    const wb = col ? b.w : b.h;
    const least = Math.min(col ? WIDE : TALL, (A + B) / 2);
    const start = col ? e.clientX : e.clientY;
    document.body.classList.add("sizing");
    const moveTo = (ev) => {
      const n = Math.max(least, Math.min(A + B - least, A + (col ? ev.clientX : ev.clientY) - start));
      const first = ((wa + wb) * n) / (A + B);
      if (col) {
        a.w = first;
        b.w = wa + wb - first;
        elA.style.flex = `${a.w} 1 0px`;
        elB.style.flex = `${b.w} 1 0px`;
      } else {
        a.h = first;
        b.h = wa + wb - first;
        elA.style.flex = `${a.h} 1 0px`;
        elB.style.flex = `${b.h} 1 0px`;
      }
    };
    const end = () => {
      g.removeEventListener("pointermove", moveTo);
      document.body.classList.remove("sizing");
      if (typeof keepLayout === "function") keepLayout();
    };
    g.addEventListener("pointermove", moveTo);
    g.addEventListener("pointerup", end, { once: true });
    g.addEventListener("pointercancel", end, { once: true });
  });
  return g;
}

function colOf(v) {
  return cols.find((c) => c.list.includes(v));
}

function roomFor(zone, target, moving) {
  const area = $("panes");
  if (zone === "left" || zone === "right") {
    let n = cols.length + 1;
    if (moving && colOf(moving)?.list.length === 1) n -= 1;
    if (area.clientWidth / n < WIDE) return "There is no room beside it. Make the window wider, or put the chat below.";
  } else {
    const c = colOf(target);
    let n = c.list.length + 1;
    if (moving && c.list.includes(moving)) n -= 1;
    if (area.clientHeight / n < TALL) return "There is no room below it. Make the window taller, or put the chat beside it.";
  }
  return "";
}

function putAt(v, zone, target) {
  const ci = cols.indexOf(colOf(target));
  if (zone === "left" || zone === "right") {
    cols.splice(zone === "left" ? ci : ci + 1, 0, { w: 1, list: [v] });
    for (const c of cols) c.w = 1;
  } else {
    const c = cols[ci];
    const at = c.list.indexOf(target);
    c.list.splice(zone === "above" ? at : at + 1, 0, v);
    for (const x of c.list) x.h = 1;
  }
}

function addView(zone, chat, target) {
  target = target || view;
  if (!target) {
    const v = newView(chat || blank());
    cols.push({ w: 1, list: [v] });
    view = null;
    work(v);
    arrange();
    return v;
  }
  const why = roomFor(zone, target, null);
  if (why) {
    note(why, target);
    return null;
  }
  const v = newView(chat || blank());
  putAt(v, zone, target);
  arrange();
  return v;
}

function move(v, target, zone) {
  if (!v || !target || v === target) return;
  if (zone === "middle") {
    const ca = colOf(v);
    const cb = colOf(target);
    const ia = ca.list.indexOf(v);
    const ib = cb.list.indexOf(target);
    ca.list[ia] = target;
    cb.list[ib] = v;
    [v.h, target.h] = [target.h, v.h];
  } else {
    const why = roomFor(zone, target, v);
    if (why) {
      note(why, target);
      return;
    }
    const c = colOf(v);
    c.list.splice(c.list.indexOf(v), 1);
    if (!c.list.length) cols.splice(cols.indexOf(c), 1);
    v.h = 1;
    putAt(v, zone, target);
  }
  arrange();
  draw();
}

function shutView(v) {
  const list = all();
  if (list.length <= 1) {
    fresh(v);
    return;
  }
  stopTalk(v, true);
  const i = list.indexOf(v);
  const c = colOf(v);
  c.list.splice(c.list.indexOf(v), 1);
  if (!c.list.length) cols.splice(cols.indexOf(c), 1);
  if (view === v) {
    view = null;
    work(list[i - 1] || all()[0]);
  }
  arrange();
  draw();
}

function openBeside(zone) {
  const v = addView(zone, blank(), view);
  if (!v) return;
  admin = false;
  work(v);
  draw();
  ready(v.chat);
  v.text.focus();
}

// A drag of a chat by its title bar or its row in the list; a short move is still a click.
function lift(e, title, dragged, onDrop) {
  const x0 = e.clientX;
  const y0 = e.clientY;
  let tag = null;
  let shade = null;
  let target = null;
  let zone = "";
  const zoneAt = (v, ev) => {
    const r = v.el.getBoundingClientRect();
    const x = (ev.clientX - r.left) / r.width;
    const y = (ev.clientY - r.top) / r.height;
    const near = Math.min(x, 1 - x, y, 1 - y);
    if (near > 0.28) return "middle";
    return [["left", x], ["right", 1 - x], ["above", y], ["below", 1 - y]].find(([, d]) => d === near)[0];
  };
  const moveTo = (ev) => {
    if (!tag) {
      if (Math.hypot(ev.clientX - x0, ev.clientY - y0) < 7) return;
      lifted = true;
      closeMenu();
      if (admin) {
        admin = false;
        draw();
      }
      tag = make("div", "lifted", title);
      shade = make("div", "target");
      document.body.append(tag, shade);
    }
    tag.style.left = ev.clientX + 12 + "px";
    tag.style.top = ev.clientY + 10 + "px";
    target = all().find((v) => v !== dragged && v.el.contains(document.elementFromPoint(ev.clientX, ev.clientY)));
    if (!target) {
      shade.hidden = true;
      return;
    }
    zone = zoneAt(target, ev);
    const r = target.el.getBoundingClientRect();
    const s = shade.style;
    shade.hidden = false;
    s.left = (zone === "right" ? r.left + r.width / 2 : r.left) + "px";
    s.top = (zone === "below" ? r.top + r.height / 2 : r.top) + "px";
    s.width = (zone === "left" || zone === "right" ? r.width / 2 : r.width) + "px";
    s.height = (zone === "above" || zone === "below" ? r.height / 2 : r.height) + "px";
  };
  const finish = (drop) => {
    window.removeEventListener("pointermove", moveTo, true);
    window.removeEventListener("pointerup", up, true);
    window.removeEventListener("keydown", key, true);
    tag?.remove();
    shade?.remove();
    if (drop && tag && target) {
      if (dragged) move(dragged, target, zone);
      else if (onDrop) onDrop(target, zone);
    }
    setTimeout(() => (lifted = false), 0);
  };
  const up = () => finish(true);
  const key = (ev) => {
    if (ev.key === "Escape") {
      ev.stopPropagation();
      finish(false);
    }
  };
  window.addEventListener("pointermove", moveTo, true);
  window.addEventListener("pointerup", up, true);
  window.addEventListener("keydown", key, true);
}

async function chooseOne(on) {
  choosing = !!on;
  const b = $("one");
  b.textContent = choosing ? "Cancel" : "Choose one";
  for (const v of all()) {
    v.el.querySelector(":scope > .keep")?.remove();
    if (!choosing) continue;
    const k = make("button", "keep", "Keep this one");
    k.type = "button";
    k.addEventListener("click", async (e) => {
      e.stopPropagation();
      const others = all().filter((x) => x !== v);
      const unsent = others.filter((x) => x.text.value.trim() || x.files.length).length;
      if (unsent) {
        const yes = await S.confirm("Close the other chats?",
          unsent === 1 ? "One of them has a message you did not send yet. It will be lost."
            : `${unsent} of them have a message you did not send yet. It will be lost.`, "Close them");
        if (!yes) return;
      }
      for (const x of others) stopTalk(x, true);
      v.h = 1;
      cols = [{ w: 1, list: [v] }];
      choosing = false;
      view = null;
      work(v);
      arrange();
      chooseOne(false);
      draw();
    });
    v.el.append(k);
  }
}

// ---- sending ----
function send(v) {
  v = v || view;
  if (!v) return;
  if (v.talking) {
    stopTalk(v, false).then(() => {
      if (v.text.value.trim()) send(v);
    });
    return;
  }
  const text = v.text.value.trim();
  if (!text || anyBusy(v)) return;
  const chat = v.chat;
  if (/^\/goal\b/i.test(text) && typeof goalStart === "function") {
    goalStart(v, text.slice(5).trim());
    return;
  }
  if (/^\/team\s+\S/i.test(text) && typeof teamStart === "function") {
    teamStart(v, text.replace(/^\/team\s+/i, ""));
    return;
  }
  if (chat.loading) {
    note("The chat is still opening.", v);
    return;
  }
  if (/^\/learn(\s|$)/i.test(text) && typeof learn === "function") {
    learn(v, text);
    return;
  }
  // A chat set to work in its own copy sends its first message once the copy is made.
  if (typeof wantsCopy === "function" && wantsCopy(chat)) {
    if (!v.making) makeCopy(v, text).then((made) => made && v.chat === chat && send(v));
    return;
  }
  // The chat is kept and sent on whole: a message that came cut is fetched whole first.
  if (isCutChat(chat)) {
    if (!v.wholing) {
      v.wholing = wholeChat(chat).then(() => send(v), (e) => note(plain(e), v)).finally(() => (v.wholing = null));
    }
    return;
  }
  delete chat.more;
  delete chat.want;
  chats = [chat, ...chats.filter((c) => c !== chat)];
  if (!chat.title) chat.title = text.replace(/\s+/g, " ").slice(0, 60);
  const pane = paneOf(chat);
  const files = v.files.map(({ box, ...f }) => f);
  pane.messages.push(files.length ? { role: "user", text, files } : { role: "user", text });
  v.text.value = "";
  v.files = [];
  size(v);
  save();
  answer(chat);
}

function told(m) {
  if (!m.changes || !m.changes.length) return m.text || "";
  const said = m.changes.map((c) => {
    const how = c.state === "done" ? "saved" : c.state === "undone" ? "undone by the user" : "not done";
    return `${c.file} (${c.act} ${how})`;
  });
  return `${m.text || ""}\n\n[File changes in this answer: ${said.join(", ")}]`;
}

function outgoing(pane) {
  const out = [];
  for (const m of pane.messages) {
    if (m.slash || m.learn) continue;
    if (m.role === "user") {
      const one = { role: "user", text: m.text || "" };
      if (m.files && m.files.length) one.files = m.files.map(({ box, ...f }) => f);
      if (m.forked) Object.defineProperty(one, "forked", { value: true });
      out.push(one);
    } else if (m.role === "assistant") {
      const cards = m.changes && m.changes.length;
      const made = m.made && m.made.length;
      if (!cards && (m.error || (!m.text && !made))) continue;
      const one = { role: "assistant", text: told(m) };
      if (m.who) one.who = m.who;
      if (made) one.made = m.made.map((p) => ({ name: p.name || "Picture", path: p.path }));
      // Not sent: it tells the fork code which messages its summary stands for.
      if (m.forked) Object.defineProperty(one, "forked", { value: true });
      out.push(one);
    }
  }
  if (typeof forkSaid === "function" && pane.forkSum) return forkSaid(pane, out);
  if (pane.undone && pane.undone.length && out.length) {
    const lastOne = out[out.length - 1];
    lastOne.text += `\n\n[The user pressed Undo on your change to: ${pane.undone.join(", ")}. Read the file again before you use it.]`;
    pane.undone = [];
  }
  return out;
}

function chatOfPane(id) {
  return chats.find((c) => paneOf(c).id === id) || all().map((v) => v.chat).find((c) => paneOf(c).id === id);
}

async function answer(chat, useKey, quiet, withPick) {
  const pane = paneOf(chat);
  let pick = { ...(withPick || pane.pick || AUTO) };
  let messages = outgoing(pane);
  const m = { role: "assistant", text: "", who: nameOf(pick), status: "Thinking", since: Date.now() };
  const before = pane.messages[pane.messages.length - 1];
  pane.messages.push(m);
  const job = { pane: pane.id, m, t0: Date.now(), pin: before && before.role === "user" ? before : m, tok: 0, extra: 0, wait: 0, off: false };
  busy[pane.id] = job;
  const v = viewOf(chat);
  if (v && !(quiet && !v.pin)) {
    v.pin = job.pin;
    v.held = true;
  }
  if (v) drawView(v);
  drawChats();
  job.clock = setInterval(() => {
    if (!isWaiting(m)) drawSoon(job);
  }, 1000);
  let end;
  try {
    // A fork's summary may still be in the making; its messages come once it is there.
    if (messages && typeof messages.then === "function") messages = await messages;
    if (pick.kind === "auto") {
      if (typeof buzzOn === "function" && buzzOn(chat)) pick = { ...HAIKU };
      else {
        m.status = "Picking a model";
        swap(pane, m);
        const chosen = await S.choose(messages, chat.folder);
        const { why, ...rest } = chosen || {};
        pick = { fast: false, ...rest };
        m.who = nameOf(pick);
        if (why) m.why = why;
        m.status = "Thinking";
        m.since = Date.now();
        pick.why = why;
      }
    }
    m.level = pick.level;
    m.used = { ...pick };
    delete pick.why;
    if (pane.pick?.kind === "auto") {
      swap(pane, m);
      drawChats();
    }
    if (job.off) end = { error: "Stopped" };
    else {
      if (typeof Projects !== "undefined" && Projects && Projects.tell) Projects.tell(chat);
      end = await S.ask(pane.id, pick, messages, !!useKey, chat.folder, chat.approve || "ask");
    }
  } catch (e) {
    end = { error: plain(e) };
  }
  endAnswer(job, end);
}

// An answer message at its end: waiting cards refused, open steps closed with their time, the live
// status gone and the answer's whole time in seconds.
function settleMessage(m, t0) {
  const now = Date.now();
  for (const c of m.changes || []) if (c.state === "waiting") c.state = "refused";
  for (const s of m.steps || []) if (!s.done) {
    s.done = true;
    s.ms = now - (s.t0 || now);
  }
  delete m.status;
  delete m.since;
  delete m.gap;
  m.secs = Math.max(1, Math.round((now - t0) / 1000));
}

function endAnswer(job, end) {
  const m = job.m;
  clearInterval(job.clock);
  stopDraw(job);
  if (busy[job.pane] === job) delete busy[job.pane];
  settleMessage(m, job.t0);
  if (end && typeof end === "object") Object.assign(m, end);
  if (!m.text && !m.error && !(m.changes && m.changes.length) && !(m.made && m.made.length)) m.error = "No answer came back";
  const chat = chatOfPane(job.pane);
  if (chat) {
    const pane = paneOf(chat);
    swap(pane, m);
    const v = viewOf(chat);
    if (v) drawGo(v);
  }
  drawChats();
  save();
}

function stopAll(v) {
  v = v || view;
  if (!v) return;
  if (typeof goalStop === "function") goalStop(v.chat);
  const job = busy[paneOf(v.chat).id];
  if (job && !job.off) {
    job.off = true;
    S.stop(job.pane).catch(() => {});
  }
}

function again(pane, m, useKey) {
  if (busy[pane.id]) return;
  const chat = chatOfPane(pane.id);
  if (!chat) return;
  const withPick = useKey && m.used ? { ...m.used, fast: false } : null;
  if (withPick) delete withPick.why;
  if (m.changes && m.changes.length) {
    delete m.error;
    delete m.canPay;
  } else pane.messages.splice(pane.messages.indexOf(m), 1);
  answer(chat, !!useKey, false, withPick);
}
