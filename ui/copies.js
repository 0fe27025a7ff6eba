// Own copies: a chat that works in a git folder may work in its own copy of it instead, a worktree on a
// branch of its own beside the folder. This script gives the switch under the message box, makes the copy
// before the first message goes out, draws the bar at the top of such a chat (branch, state, Hand off,
// Open folder) and the chat's folder menu, and removes the copy from the chat list's right-click menu.
// It is loaded before the main script and only defines the hooks that the other scripts look for by name
// (drawWhere, wantsCopy, makeCopy, barOf, copyFolders, removeCopy); branch names, file names and git's
// sentences only ever go into textContent.
(() => {
  const S = window.corvella;
  const LOOK_AFTER_CHANGE = 700;
  const LOOK_STALE = 10000;
  const LIST_MOST = 6;
  const NAME_MOST = 60;

  const canOf = new Map();  // folder -> the promise of its copy_can answer, asked once per folder
  const newsOf = new Map();  // chat id -> { look, at, looking, asking, said, bad, timer }

  // The phone's gateway has no copy commands: there none of this is defined, so nothing of it shows.
  if (!S || typeof S.copyMake !== "function") return;
  const tell = (text, v) => note(text, v);
  const plural = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;
  const wantsSwitch = (chat) => !!(chat.folder && !chat.copy && !chat.from && !paneOf(chat).messages.length);

  function news(chat) {
    let n = newsOf.get(chat.id);
    if (!n) {
      n = { look: null, at: 0, looking: false, asking: "", said: "", bad: false, timer: 0 };
      newsOf.set(chat.id, n);
    }
    return n;
  }

  function forget(chat) {
    const n = newsOf.get(chat.id);
    if (n) clearTimeout(n.timer);
    newsOf.delete(chat.id);
  }

  function canCopy(folder) {
    let asked = canOf.get(folder);
    if (!asked) {
      asked = S.copyCan(folder).then((yes) => yes === true, () => false);
      canOf.set(folder, asked);
    }
    return asked;
  }

  // "a, b, c" for at most six paths, then " and 3 more".
  function listed(paths) {
    const list = Array.isArray(paths) ? paths.map(String) : [];
    const shown = list.slice(0, LIST_MOST).join(", ");
    return list.length > LIST_MOST ? `${shown} and ${list.length - LIST_MOST} more` : shown;
  }

  function warmIn(chat) {
    const pane = paneOf(chat);
    S.warm(pane.id, pane.pick, chat.folder);
  }

  // ---- the switch under the message box ----
  function whereRow(v) {
    if (!v.where) {
      v.where = make("div", "where");
      v.where.hidden = true;
    }
    if (v.where.previousElementSibling !== v.form) v.form.after(v.where);
    return v.where;
  }

  function drawWhere(v) {
    if (!v || !v.form) return;
    const row = whereRow(v);
    const chat = v.chat;
    if (!wantsSwitch(chat)) {
      row.hidden = true;
      row.replaceChildren();
      return;
    }
    const folder = chat.folder;
    canCopy(folder).then((yes) => {
      if (v.chat !== chat || chat.folder !== folder) return;
      if (!yes || !wantsSwitch(chat)) {
        if (!yes) delete chat.where;
        row.hidden = true;
        row.replaceChildren();
      } else drawSwitch(v, row);
      // The composer's Own copy item and chip go with the choice.
      if (window.Composer) Composer.draw(v);
    });
  }

  function drawSwitch(v, row) {
    const chat = v.chat;
    const own = chat.where === "copy";
    const group = make("div", "wgroup");
    group.setAttribute("role", "group");
    group.setAttribute("aria-label", "Where this chat works");
    for (const [key, name, tip] of [
      ["local", "Local", "This chat changes the files in your folder itself"],
      ["copy", "Own copy", "This chat works in its own copy of the folder, on its own branch. Hand off brings the changes into your folder."],
    ]) {
      const b = make("button", "", name);
      b.type = "button";
      b.dataset.where = key;
      b.title = tip;
      b.setAttribute("aria-pressed", (key === "copy") === own ? "true" : "false");
      b.addEventListener("click", () => {
        if (v.making || v.chat !== chat) return;
        chat.where = key;
        drawSwitch(v, row);
        if (window.Composer) Composer.draw(v);
      });
      group.append(b);
    }
    const line = make("span", "wnote");
    const place = leaf(chat.folder);
    if (v.making) line.append(inStep(make("span", "dots"), 1600), " Making its own copy");
    else if (own) line.textContent = `A copy of ${place} on its own branch, made when you send. Starts from your last commit.`;
    else line.textContent = `Works in ${place} itself`;
    row.replaceChildren(group, line);
    row.hidden = false;
  }

  // ---- making the copy on the first send ----
  // True when the chat's first message has to wait for its own copy.
  function wantsCopy(chat) {
    return !!chat && !chat.copy && chat.where === "copy" && !!chat.folder && !paneOf(chat).messages.length;
  }

  // The copy of the view's chat, named after the chat or the message `text`: true once it is there, false
  // (with a note) when it could not be made.
  async function makeCopy(v, text) {
    const chat = v.chat;
    v.making = true;
    drawGo(v);
    drawWhere(v);
    const name = chat.title || Array.from(String(text ?? "").trim()).slice(0, NAME_MOST).join("");
    try {
      const made = await S.copyMake(chat.folder, name);
      chat.copy = made;
      chat.folder = made.path;
      delete chat.where;
    } catch (e) {
      tell(plain(e), v);
    }
    v.making = false;
    // The view may show another chat by now: it is drawn all the same, for what it shows.
    drawWhere(v);
    drawPicks(v);
    drawGo(v);
    if (!chat.copy) return false;
    save();
    warmIn(chat);
    if (v.chat === chat) drawBar(v);
    return true;
  }

  // ---- the bar at the top of a chat with a copy ----
  function stateText(look) {
    const parts = [];
    if (look.changed > 0) parts.push(plural(look.changed, "changed file"));
    if (look.ahead > 0) parts.push(`${plural(look.ahead, "commit")} not in your folder`);
    if (parts.length) return parts.join(" · ");
    return look.merged ? `All in ${look.into || "your folder"}` : "No changes yet";
  }

  function copyBar(v) {
    const chat = v && v.chat;
    const copy = chat && chat.copy;
    if (!copy) return null;
    const n = news(chat);
    const look = n.look;
    const gone = !!(look && look.gone);
    const el = make("div", "copybar");
    const chip = make("span", "cbranch", copy.branch || "");
    chip.title = `Own copy in ${copy.root || ""}`;
    let state;
    if (!look) state = make("span", "cstate wait");
    else state = make("span", "cstate", gone ? "The copy's folder is not there any more" : stateText(look));
    const hand = make("button", "chand");
    hand.type = "button";
    if (n.asking === "hand") hand.append(inStep(make("span", "dots"), 1600), " Handing off");
    else hand.textContent = "Hand off";
    const into = look && !gone && look.into ? look.into : "the branch";
    hand.title = `Commits the copy's changes and merges them into ${into} of your folder. Nothing is pushed.`;
    hand.disabled = n.asking === "hand" || !look || gone || (!(look.changed > 0) && !(look.ahead > 0));
    hand.addEventListener("click", () => handOff(chat));
    const open = make("button", "copen", "Open folder");
    open.type = "button";
    open.title = copy.path || "";
    open.disabled = gone;
    open.addEventListener("click", () => {
      S.copyOpen(copy.path).catch((e) => tell(plain(e), viewOf(chat)));
    });
    el.append(make("span", "clabel", "Own copy"), chip, state, make("span", "cgap"), hand, open);
    if (n.said) el.append(make("div", "csaid" + (n.bad ? " bad" : ""), n.said));
    if (!n.looking && (!look || Date.now() - n.at > LOOK_STALE)) setTimeout(() => lookAt(chat), 0);
    return el;
  }

  // The chat's bar: the line of a chat from another app, then the own copy's.
  function barOf(v) {
    return [fromBar(v), copyBar(v)].filter(Boolean);
  }

  function redrawBar(chat) {
    const v = viewOf(chat);
    if (v) drawBar(v);
  }

  async function lookAt(chat) {
    const n = news(chat);
    if (n.looking || !chat.copy) return;
    n.looking = true;
    n.at = Date.now();
    try {
      n.look = await S.copyLook(chat.copy.path);
    } catch (e) {
      n.look = { gone: true };
      n.said = plain(e);
      n.bad = true;
    }
    n.looking = false;
    n.at = Date.now();
    redrawBar(chat);
  }

  // A change card of the chat's pane that was saved or undone changed the copy's files: one look shortly
  // after the last of them.
  function copyNews(paneId, item) {
    const card = item && item.change;
    if (!card || (card.state !== "done" && card.state !== "undone")) return;
    const chat = chatOfPane(paneId);
    if (!chat || !chat.copy) return;
    const n = news(chat);
    clearTimeout(n.timer);
    n.timer = setTimeout(() => {
      n.timer = 0;
      lookAt(chat);
    }, LOOK_AFTER_CHANGE);
  }

  function copyFocus() {
    for (const v of all()) if (v.chat && v.chat.copy) lookAt(v.chat);
  }

  // ---- handing off ----
  function saidOf(answer, chat) {
    const into = answer.into;
    if (answer.done && answer.nothing) return [`Nothing new to hand off. ${into} already has it all.`, false];
    if (answer.done) {
      const files = answer.files || [];
      return [`Handed off ${files.length} ${files.length === 1 ? "file" : "files"} into ${into}: ${listed(files)}. Nothing was pushed.`, false];
    }
    if (answer.conflict) {
      const where = answer.left === true ? "Git left the merge open in your folder." : "Nothing in your folder changed.";
      return [`Stopped: ${listed(answer.conflict)} also changed in ${into}, in a different way. ${where} The copy's work is saved on ${chat.copy.branch}.`, true];
    }
    if (answer.busy) {
      const verb = answer.busy.length > 1 ? "have" : "has";
      return [`Stopped: ${listed(answer.busy)} ${verb} changes in your folder that are not committed. Commit or undo them there, then hand off again. Nothing in your folder changed.`, true];
    }
    return ["", false];
  }

  async function handOff(chat) {
    const v = viewOf(chat);
    if (!chat.copy) return;
    if (v && anyBusy(v)) {
      tell("Wait for the answer to finish, then hand off.", v);
      return;
    }
    const n = news(chat);
    if (n.asking) return;
    n.asking = "hand";
    n.said = "";
    n.bad = false;
    redrawBar(chat);
    let said = "", bad = false;
    try {
      const answer = await S.copyHandOff(chat.copy.path, chat.title || "");
      [said, bad] = saidOf(answer || {}, chat);
    } catch (e) {
      said = plain(e);
      bad = true;
    }
    n.asking = "";
    n.said = said;
    n.bad = bad;
    n.at = 0;
    lookAt(chat);
  }

  // ---- removing the copy ----
  function workPhrase({ changed = 0, ahead = 0 }) {
    const parts = [];
    if (changed > 0) parts.push(plural(changed, "changed file"));
    if (ahead > 0) parts.push(plural(ahead, "commit"));
    return parts.length ? parts.join(" and ") : "work";
  }

  // What the removal would lose is named: files git ignores are in no commit and go with the folder.
  function removeQuestion(ask, branch) {
    const work = (ask.changed || 0) + (ask.ahead || 0);
    const parts = [];
    if (work > 0 || !(ask.ignored > 0)) {
      parts.push(`It has ${workPhrase(ask)} that ${work > 1 ? "are" : "is"} not in your folder. Corvella commits the ` +
        `changed files on the branch ${branch} first, and keeps that branch, so nothing is lost.`);
    }
    if (ask.ignored > 0) {
      const names = Array.isArray(ask.ignoredNames) ? ask.ignoredNames.map(String).slice(0, LIST_MOST) : [];
      const more = ask.ignored - names.length;
      parts.push(`The copy's folder is deleted with ${ask.ignored > 1 ? "these files" : "this file"} that git ignores, ` +
        `which no commit keeps: ${names.join(", ")}${more > 0 ? ` and ${more} more` : ""}.`);
    } else {
      parts.push("The copy's folder is deleted.");
    }
    return parts.join(" ");
  }

  async function removeCopy(chat) {
    const copy = chat.copy;
    if (!copy) return;
    if (busy[paneOf(chat).id]) {
      tell("Wait for the answer to finish, then remove the copy.", viewOf(chat));
      return;
    }
    let got;
    try {
      got = await S.copyRemove(copy.path, false);
      if (got && got.ask) {
        const yes = await S.confirm("Remove this copy?", removeQuestion(got.ask, copy.branch), "Remove copy");
        if (!yes) return;
        got = await S.copyRemove(copy.path, true);
      }
    } catch (e) {
      tell(plain(e), viewOf(chat));
      return;
    }
    forget(chat);
    delete chat.copy;
    chat.folder = copy.main;
    save();
    const v = viewOf(chat);
    if (v) {
      drawView(v);
      const kept = got && got.kept;
      tell(kept ? `The copy is removed. Its work stays on the branch ${kept}. This chat now works in your folder.`
        : "The copy is removed. This chat now works in your folder.", v);
      warmIn(chat);
    }
    drawChats();
  }

  // ---- the folder menu of a chat with a copy ----
  // True when the menu was drawn here: a chat with a copy keeps its folder.
  function copyFolders(v) {
    const copy = v.chat.copy;
    if (!copy) return false;
    const m = menuBox();
    menuOf = v;
    m.className = "folders";
    m.append(make("p", "about", `This chat works in its own copy of ${leaf(copy.main)}, on the branch ${copy.branch}. To work somewhere else, start a new chat. Right click this chat in the list to remove the copy.`));
    if (typeof commandsItem === "function") {
      const extra = commandsItem(v);
      if (extra) m.append(extra);
    }
    beside(m, v.folder);
    return true;
  }

  Object.assign(window, { drawWhere, wantsCopy, makeCopy, barOf, copyFolders, removeCopy, copyNews, copyFocus });
})();
