// The user's rules in the window: the learn card that turns a correction into a rule (typed "/learn",
// the + menu, or "Remember this?" under a correction) and the Rules page. Nothing is saved without the
// user's press; saving goes through the backend's rule commands.
(() => {
  const MAX = 300;
  const FALLBACK = { kind: "claude", model: "claude-haiku-5-5", level: "low", fast: false };
  const CORRECTION = /^\s*(no+\b|nope\b|nah\b|wrong\b|don'?t\b|do not\b|didn'?t i\b|stop\b|never\b|not like that\b|that'?s (not|wrong)\b|i (told|asked) you\b|i said\b|you (forgot|keep|missed|ignored)\b|why did you\b|please don'?t\b|again,? )|\b(i told you|i already (said|told)|how many times|like i said)\b/i;
  const R = {
    list: () => S.rulesList(),
    where: (folder) => S.rulesWhere(folder),
    add: (rule, folder) => S.rulesAdd(rule, folder),
    change: (old, now, folder) => S.rulesChange(old, now, folder),
  };

  const waiting = new Set(); // chat panes waiting for a card
  const heard = new Map(); // learn pane -> the text so far
  const whereOf = new Map(); // folder -> agent file names, asked once per folder

  const folderOfChat = (chat) => (typeof folderOf === "function" ? folderOf(chat) : chat.folder) || null;
  const redrawChat = (chat) => {
    for (const v of all()) if (v.chat === chat) drawView(v);
  };

  // A rule as the card keeps it: single spaces, one bullet less, at most 300 characters.
  function tidy(s) {
    return String(s).replace(/\s+/g, " ").replace(/^\s*[-*\u2022]\s*/, "").trim().slice(0, MAX);
  }

  // The rules of a model's answer: the JSON array between the first "[" and the last "]".
  function proposed(text, wish) {
    let out = [];
    const a = text.indexOf("["), b = text.lastIndexOf("]");
    if (a >= 0 && b > a) {
      try {
        const got = JSON.parse(text.slice(a, b + 1));
        if (Array.isArray(got)) out = got.filter((x) => typeof x === "string").map(tidy).filter(Boolean).slice(0, 3);
      } catch {
        out = [];
      }
    }
    if (!out.length && wish) out = [wish.slice(0, MAX)];
    return out;
  }

  window.learnProposed = proposed;

  function isCard(m) {
    return !!(m && m.learn);
  }

  function isCorrection(pane, m) {
    if (!m || m.role !== "user" || m.slash || !CORRECTION.test(m.text || "")) return false;
    const at = pane.messages.indexOf(m);
    return pane.messages.slice(0, Math.max(at, 0)).some((x) => x.role === "assistant" && x.text && !isCard(x));
  }

  function chosenPick(pane) {
    if (pane.pick && pane.pick.kind !== "auto") return pane.pick;
    for (let i = pane.messages.length - 1; i >= 0; i--) {
      const u = pane.messages[i].used;
      if (pane.messages[i].role === "assistant" && u && u.kind && u.kind !== "auto" && u.model) return u;
    }
    return FALLBACK;
  }

  function request(wish, correction) {
    let s = "The user typed /learn. ";
    if (wish) s += `They want this remembered: "${wish}". `;
    else if (correction) s += `They corrected you with: "${correction}". `;
    return s + "Read the chat above and find what the user corrected or asked to be done differently. Write 1 to 3 short rules so that every AI model stops repeating that mistake in later chats. Plain words, one sentence each, under 25 words, written as an instruction. Only lasting preferences, not details of this one task. If nothing is worth keeping, answer []. Answer with only a JSON array of strings.";
  }

  async function propose(chat, { wish = "", correction = "", upTo = null } = {}) {
    const pane = paneOf(chat);
    const end = upTo === null ? pane.messages.length : upTo;
    const input = pane.messages.slice(0, end)
      .filter((m) => !m.slash && !isCard(m) && (m.role === "user" || (m.role === "assistant" && m.text)))
      .slice(-12)
      .map((m) => (m.who ? { role: m.role, text: String(m.text || "").slice(0, 4000), who: m.who } : { role: m.role, text: String(m.text || "").slice(0, 4000) }));
    input.push({ role: "user", text: request(wish, correction) });
    const pick = chosenPick(pane);
    const folder = folderOfChat(chat);
    const card = { role: "assistant", text: "", learn: { state: "thinking", folder, rules: [], who: nameOf(pick), wish: wish || undefined } };
    pane.messages.push(card);
    waiting.add(pane.id);
    redrawChat(chat);
    save();
    const lp = pane.id + ":learn";
    heard.set(lp, "");
    let ended;
    try {
      ended = await S.ask(lp, { kind: pick.kind, model: pick.model, level: pick.level, fast: !!pick.fast }, input, false, null, undefined);
    } catch (e) {
      ended = { error: plain(e) };
    }
    const text = heard.get(lp) || "";
    heard.delete(lp);
    waiting.delete(pane.id);
    S.drop(lp).catch(() => {});
    if (ended && ended.error) {
      card.learn.state = "error";
      card.learn.why = ended.error;
    } else {
      const rules = proposed(text, wish);
      const where = folder ? "folder" : "everywhere";
      card.learn.rules = rules.map((t) => ({ text: t, where, state: "open" }));
      card.learn.state = rules.length ? "open" : "none";
    }
    redrawChat(chat);
    save();
  }

  window.learn = (v, text) => {
    const chat = v.chat;
    const pane = paneOf(chat);
    if (waiting.has(pane.id) || anyBusy(v)) {
      note("Wait until the answer is finished.", v);
      return;
    }
    const wish = text.replace(/^\/learn/i, "").trim();
    pane.messages.push({ role: "user", text, slash: "learn" });
    v.text.value = "";
    v.files = [];
    if (typeof size === "function") size(v);
    chats = [chat, ...chats.filter((c) => c !== chat)];
    if (!chat.title) chat.title = text.replace(/\s+/g, " ").slice(0, 60);
    propose(chat, { wish, upTo: pane.messages.length - 1 });
  };

  function learnFromChat(chat, v) {
    const pane = paneOf(chat);
    if (waiting.has(pane.id) || anyBusy(v)) {
      note("Wait until the answer is finished.", v);
      return;
    }
    propose(chat);
  }

  window.rememberButton = (pane, m) => {
    if (!isCorrection(pane, m)) return null;
    const row = make("div", "remember");
    if (m.remembered) {
      row.append(make("span", "", "Rules proposed below"));
      return row;
    }
    const b = make("button", "", "Remember this?");
    b.type = "button";
    b.title = "The AI writes a short rule from this correction. You check it before anything is saved.";
    b.addEventListener("click", () => {
      const chat = chatOfPane(pane.id);
      const v = chat && viewOf(chat);
      if (waiting.has(pane.id) || (v && anyBusy(v))) {
        if (v) note("Wait until the answer is finished.", v);
        return;
      }
      m.remembered = true;
      propose(chat, { correction: m.text || "", upTo: pane.messages.indexOf(m) + 1 });
    });
    row.append(b);
    return row;
  };

  function ruleRow(chat, card, r) {
    const L = card.learn;
    const row = make("div", "lrule");
    const box = make("textarea", "ltext");
    box.rows = 2;
    box.maxLength = MAX;
    box.value = r.text;
    box.disabled = r.state !== "open";
    box.addEventListener("input", () => {
      r.text = box.value;
      save();
    });
    const where = make("div", "lwhere");
    const whereText = () => {
      if (r.where !== "folder" || !L.folder) return "Goes in: Corvella's rules.md. Every chat in every folder gets it.";
      let s = `Goes in: ${leaf(L.folder)}/.corvella/rules.md`;
      const files = whereOf.get(L.folder);
      if (r.state === "open" && files && files.length) s += ", " + files.join(", ");
      return s;
    };
    where.textContent = whereText();
    row.append(box);
    if (r.state === "saved") {
      row.append(make("div", "lsaved", "Saved in " + (r.saved || []).join(", ")), make("div", "lhint", "Change or delete it on the Rules page."));
      return row;
    }
    if (r.state === "skipped") {
      row.append(make("div", "lsaved", "Not saved"));
      return row;
    }
    const sw = make("div", "lswitch");
    for (const [key, name] of [["everywhere", "Everywhere"], ["folder", "This folder"]]) {
      const b = make("button", r.where === key ? "on" : "", name);
      b.type = "button";
      b.dataset.where = key;
      if (key === "folder" && !L.folder) {
        b.disabled = true;
        b.title = "This chat has no folder";
      }
      b.addEventListener("click", () => {
        r.where = key;
        save();
        redrawChat(chat);
      });
      sw.append(b);
    }
    const problem = make("div", "lproblem");
    const yes = make("button", "solid", "Save");
    const no = make("button", "", "Don't save");
    yes.type = no.type = "button";
    yes.addEventListener("click", async () => {
      yes.disabled = no.disabled = true;
      problem.textContent = "";
      try {
        const places = await R.add(box.value, r.where === "folder" ? L.folder : null);
        r.saved = places;
        r.text = box.value.replace(/\s+/g, " ").trim();
        r.state = "saved";
        save();
        redrawChat(chat);
      } catch (e) {
        problem.textContent = plain(e);
        yes.disabled = no.disabled = false;
      }
    });
    no.addEventListener("click", () => {
      r.state = "skipped";
      save();
      redrawChat(chat);
    });
    const buttons = make("div", "lbuttons");
    buttons.append(yes, no);
    row.append(where, sw, problem, buttons);
    return row;
  }

  window.learnCard = (pane, m) => {
    const L = m.learn;
    const chat = chatOfPane(pane.id);
    if (L.state === "thinking" && !waiting.has(pane.id)) {
      L.state = "error";
      L.why = "Stopped";
    }
    const el = make("article", "learn");
    el.append(make("div", "ltitle", [L.who, "Rules to remember"].filter(Boolean).join(" · ")));
    el.append(make("div", "ltop", L.state === "thinking" ? "Reading your corrections" : "Save the ones you want. Every chat, with every company, gets them."));
    if (L.state === "thinking") {
      el.append(make("div", "lwait"), make("div", "lwait"));
    } else if (L.state === "error") {
      const again = make("button", "", "Try again");
      again.type = "button";
      again.addEventListener("click", () => {
        pane.messages.splice(pane.messages.indexOf(m), 1);
        const last = pane.messages[pane.messages.length - 1];
        if (last && last.slash === "learn") propose(chat, { wish: String(last.text).replace(/^\/learn/i, "").trim(), upTo: pane.messages.length - 1 });
        else propose(chat);
      });
      el.append(make("div", "lproblem", L.why || ""), again);
    } else if (L.state === "none") {
      el.append(make("div", "lnone", "Nothing in this chat looks worth keeping as a rule. Type /learn and what to remember to make one yourself."));
    } else {
      if (L.folder && !whereOf.has(L.folder)) {
        whereOf.set(L.folder, []);
        R.where(L.folder).then((files) => {
          whereOf.set(L.folder, Array.isArray(files) ? files : []);
          if (chat) redrawChat(chat);
        }, () => {});
      }
      for (const r of L.rules) el.append(ruleRow(chat, m, r));
    }
    return el;
  };

  // Every news piece of a learn pane is collected; the chat's own answers are not touched.
  S.onReply((pane, news) => {
    if (!heard.has(pane) || !news || typeof news.text !== "string") return;
    heard.set(pane, heard.get(pane) + news.text);
  });

  if (window.Composer) {
    Composer.add({ section: "add", id: "learn", slash: "learn", fill: true, label: "Learn from this chat",
      about: "Turn a correction into a saved rule", icon: "skill", run: (chat, v) => learnFromChat(chat, v) });
  }

  // ---- the Rules page ----
  function ruleRows(list, folder) {
    if (!list.length) return [make("p", "none", "None yet.")];
    return list.map((rule) => {
      const row = make("div", "keyrow rulerow");
      const field = make("input", "");
      field.value = rule;
      field.maxLength = MAX;
      const saveB = make("button", "", "Save");
      const del = make("button", "", "Delete");
      saveB.type = del.type = "button";
      const problem = make("div", "problem rproblem");
      const fit = () => {
        saveB.disabled = field.value === rule || !field.value.trim();
      };
      fit();
      field.addEventListener("input", fit);
      saveB.addEventListener("click", async () => {
        saveB.disabled = true;
        try {
          await R.change(rule, field.value, folder);
          rulesPage();
        } catch (e) {
          problem.textContent = plain(e);
        }
      });
      del.addEventListener("click", async () => {
        const sure = await S.confirm("Delete this rule?",
          folder ? "Corvella takes it out of this folder's rule files. Chats stop getting it." : "Chats stop getting it.", "Delete");
        if (!sure) return;
        try {
          await R.change(rule, null, folder);
          rulesPage();
        } catch (e) {
          problem.textContent = plain(e);
        }
      });
      row.append(field, saveB, del);
      const wrap = make("div", "rulewrap");
      wrap.append(row, problem);
      return wrap;
    });
  }

  async function rulesPage() {
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    const page = make("div", "page rules");
    page.append(make("h2", "", "Rules"),
      make("p", "", "Every chat, with every company, gets these at the end of its instructions. Type /learn in a chat, or press Remember this? under a correction, to add one."));
    const wait = [make("div", "lwait"), make("div", "lwait"), make("div", "lwait")];
    page.append(...wait);
    showAdmin(page);
    let got;
    try {
      got = await R.list();
    } catch (e) {
      for (const w of wait) w.remove();
      page.append(make("p", "problem", plain(e)));
      return;
    }
    for (const w of wait) w.remove();
    page.append(make("p", "size", `They add about ${got.tokens} tokens to each message, out of at most ${got.budget}. Folder rules add more in that folder.`));
    page.append(make("h3", "", "Everywhere"), make("p", "", "Saved in rules.md in Corvella's own folder."));
    if (got.left_out) page.append(make("p", "", got.left_out));
    page.append(...ruleRows(got.everywhere, null));
    const add = make("div", "keyrow rulerow");
    const field = make("input", "");
    field.placeholder = "Add a rule for every chat";
    field.maxLength = got.max;
    const addB = make("button", "", "Add");
    addB.type = "button";
    const problem = make("div", "problem rproblem");
    addB.addEventListener("click", async () => {
      if (!field.value.trim()) return;
      addB.disabled = true;
      try {
        await R.add(field.value, null);
        rulesPage();
      } catch (e) {
        problem.textContent = plain(e);
        addB.disabled = false;
      }
    });
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") addB.click();
    });
    add.append(field, addB);
    page.append(add, problem);
    for (const f of got.folders) {
      let line = `${f.folder}. Saved in .corvella/rules.md`;
      if (f.files.length) line += `, and under "Rules saved by Corvella" in ${f.files.join(", ")}`;
      page.append(make("h3", "", "Folder: " + leaf(f.folder)), make("p", "", line + "."));
      if (f.left_out) page.append(make("p", "", f.left_out));
      page.append(...ruleRows(f.rules, f.folder));
    }
    if (!got.folders.length) page.append(make("p", "", "No folder has its own rules yet. On a /learn card, pick This folder."));
  }
  window.rulesPage = rulesPage;
  document.getElementById("rules")?.addEventListener("click", () => rulesPage());
})();
