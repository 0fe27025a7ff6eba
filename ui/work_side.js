// The Work panel's side questions: a quick question to the same AI about the chat, whose answer stays in
// the panel and is not added to the chat. It may read files but never changes one.
(() => {
  const { icon, dots, empty, paneOfChat, draw } = W.kit;
  const SIDE_NOTE = "[A side question about this chat. Answer it short, in plain words. You may read files, but never change a file or run a command.]";
  const asking = new Map();

  const sideId = (pane) => `${pane.id}-side`;

  function sideBox(v) {
    const el = make("div", "wask");
    const t = make("textarea");
    t.rows = 2;
    t.placeholder = "Ask on the side";
    t.setAttribute("aria-label", "Side question");
    const mic = make("button", "wmic");
    mic.type = "button";
    mic.title = "Voice typing";
    mic.setAttribute("aria-label", "Voice typing");
    mic.append(icon("side"));
    let talking = false;
    mic.addEventListener("click", async () => {
      try {
        if (!talking) {
          talking = true;
          mic.classList.add("on");
          await S.voice.start();
        } else {
          talking = false;
          mic.classList.remove("on");
          const words = await S.voice.end();
          if (typeof words === "string" && words) t.value = (t.value ? t.value + " " : "") + words;
        }
      } catch (e) {
        talking = false;
        mic.classList.remove("on");
        note(plain(e), v);
      }
    });
    const go = make("button", "wgo", "Ask");
    go.type = "button";
    go.addEventListener("click", () => askSide(v, t));
    t.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        askSide(v, t);
      }
    });
    el.append(t, mic, go);
    return el;
  }

  function sidePick(pane) {
    let pick = pane.pick;
    if (!pick || pick.kind === "auto") {
      const m = [...(pane.messages || [])].reverse().find((x) => x.used && x.used.kind);
      pick = m ? m.used : FIRST;
    }
    const { why, ...rest } = pick;
    return rest;
  }

  function sideMessages(pane, q) {
    const out = [];
    for (const m of pane.messages || []) {
      const changes = Array.isArray(m.changes) && m.changes.length;
      if (!(m.role === "user" || (m.text && !m.error) || changes)) continue;
      const text = m.role === "user" ? m.text || "" : told(m);
      if (!String(text).trim()) continue;
      out.push({ role: m.role === "user" ? "user" : "assistant", text });
    }
    out.push({ role: "user", text: `${SIDE_NOTE}\n\n${q}` });
    return out;
  }

  async function askSide(v, t) {
    const q = t.value.trim();
    const pane = paneOfChat(v.chat);
    const id = sideId(pane);
    if (!q || asking.has(id)) return;
    t.value = "";
    const pick = sidePick(pane);
    const messages = sideMessages(pane, q);
    pane.side = pane.side || [];
    const entry = { q, a: "", live: true };
    pane.side.push(entry);
    asking.set(id, { v, entry });
    draw(v);
    let end;
    try {
      end = await S.ask(id, pick, messages, false, v.chat.folder);
    } catch (e) {
      end = { error: plain(e) };
    }
    asking.delete(id);
    entry.live = false;
    const error = end && typeof end === "object" ? end.error : null;
    if (error && error !== "Stopped") entry.error = String(error);
    if (!entry.a && !entry.error) entry.error = "No answer came back";
    save();
    draw(v);
  }

  // News of the side panes being answered; every other pane is the main page's.
  function sideNews(pane, n) {
    const on = asking.get(pane);
    if (!on || !n || typeof n !== "object") return;
    if (typeof n.text === "string") on.entry.a += n.text;
    // A side question may look, never touch: every change it proposes is refused on the spot.
    if (n.change && n.change.id != null && n.change.state === "waiting") S.decide(n.change.id, "no").catch(() => {});
    draw(on.v);
  }

  function dropSide(v) {
    const pane = paneOfChat(v.chat);
    const id = sideId(pane);
    if (asking.has(id) || !Array.isArray(pane.side) || !pane.side.length) return;
    S.drop(id).catch(() => {});
  }

  function sideTab(v, L) {
    const list = L.pane.side || [];
    if (!list.length) return [empty("Ask the same AI a quick question about this chat. The answer stays here and is not added to the chat.")];
    const out = [];
    for (const s of list) {
      const one = make("div", "wside");
      one.append(make("div", "wq", s.q || ""));
      if (s.a) {
        const a = make("div", "wa");
        a.append(md(s.a, { pics: [] }));
        one.append(a);
      } else if (s.live) one.append(dots());
      if (s.error) one.append(make("div", "wfail", s.error));
      out.push(one);
    }
    return out;
  }


  W.kit.tabs.set("side", sideTab);
  W.kit.side = { box: sideBox, news: sideNews, drop: dropSide };
})();
