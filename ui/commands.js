// The commands page: the names the AI may run in a chat's folder, each asking the user before it runs.
// The list lives in the backend, out of the AI's reach; every change sends the whole list and draws the
// answer. Only the desktop window has it: the phone's gateway has no such commands.
(() => {
  const MAX_NAME = 60;

  function stateText(c) {
    if (!c.on) return "Off: the AI does not see it";
    return c.allowed ? "You allowed it" : "Asks you before it first runs";
  }

  // What the backend is sent: never `ok`, which only the user's lasting yes on a run card sets.
  const sent = (list) => list.map((c) => ({ name: c.name, run: c.run, on: c.on }));

  async function commandsPage(folder) {
    if (!folder || !S.commandsGet || !S.commandsSet) return;
    closeMenu();
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    const page = make("div", "page commands");
    const back = make("button", "", "Back to the chat");
    back.type = "button";
    back.addEventListener("click", () => {
      admin = false;
      draw();
    });
    page.append(make("h2", "", "Commands the AI may run"),
      make("p", "", `The AI can run only these, by name, in ${leaf(folder)}. Each one asks you before it runs. If a command, or a script it runs, changes, it asks you again. Switch one off and the AI no longer sees it. Only you can change this list: it is kept on this computer, out of the AI's reach.`),
      back);
    const wait = [make("div", "lwait"), make("div", "lwait"), make("div", "lwait")];
    page.append(...wait);
    showAdmin(page);

    let list;
    try {
      list = await S.commandsGet(folder);
    } catch (e) {
      for (const w of wait) w.remove();
      page.append(make("p", "problem", plain(e)));
      return;
    }
    for (const w of wait) w.remove();

    let editing = null; // the index of the row being edited, "new" for a new one at the end, or null
    const rows = make("div", "cmdlist");
    const problem = make("p", "problem cproblem");
    problem.hidden = true;
    const add = make("button", "", "Add a command");
    add.type = "button";
    add.addEventListener("click", () => {
      editing = "new";
      redraw();
    });
    page.append(rows, problem, add);

    const showProblem = (text) => {
      problem.textContent = text;
      problem.hidden = !text;
    };

    // Saves the whole list; true when the backend took it, and then its answer is the list.
    async function saveList(next) {
      showProblem("");
      try {
        list = await S.commandsSet(folder, sent(next));
        return true;
      } catch (e) {
        showProblem(plain(e));
        return false;
      }
    }

    function row(c, i) {
      const box = make("div", "cmd");
      const head = make("div", "chead");
      const state = make("span", "cstate", stateText(c));
      const edit = make("button", "", "Edit");
      const remove = make("button", "", "Remove");
      edit.type = remove.type = "button";
      edit.setAttribute("aria-label", "Edit " + c.name);
      remove.setAttribute("aria-label", "Remove " + c.name);
      edit.addEventListener("click", () => {
        editing = i;
        redraw();
      });
      remove.addEventListener("click", async () => {
        if (await saveList(list.filter((_, j) => j !== i))) {
          editing = null;
          redraw();
        }
      });
      const sw = toggle(c.on, null, async (next, b) => {
        b.disabled = true;
        const ok = await saveList(list.map((x, j) => (j === i ? { ...x, on: next } : x)));
        b.disabled = false;
        if (ok) state.textContent = stateText(list[i] || { ...c, on: next });
        return ok;
      });
      sw.setAttribute("aria-label", "Allow the AI to run " + c.name);
      head.append(make("b", "cname", c.name), state, edit, remove, sw);
      box.append(head, make("div", "crun", c.run));
      return box;
    }

    function editor(old, at) {
      const box = make("div", "cmd editing");
      const name = make("input", "cname");
      name.placeholder = "Name, like Tests";
      name.maxLength = MAX_NAME;
      name.value = old ? old.name : "";
      name.setAttribute("aria-label", "Name of the command");
      const run = make("textarea", "crunbox");
      run.rows = 3;
      run.placeholder = "What to run, like npm test";
      run.spellcheck = false;
      run.value = old ? old.run : "";
      run.setAttribute("aria-label", "What the command runs");
      const yes = make("button", "solid", "Save");
      const no = make("button", "", "Cancel");
      yes.type = no.type = "button";
      yes.addEventListener("click", async () => {
        const made = { name: name.value.trim(), run: run.value.trim(), on: old ? old.on : true };
        const next = at === "new" ? [...list, made] : list.map((x, j) => (j === at ? made : x));
        yes.disabled = no.disabled = true;
        const ok = await saveList(next);
        yes.disabled = no.disabled = false;
        if (ok) {
          editing = null;
          redraw();
        }
      });
      no.addEventListener("click", () => {
        editing = null;
        showProblem("");
        redraw();
      });
      const buttons = make("div", "cbuttons");
      buttons.append(yes, no);
      box.append(name, run, buttons);
      setTimeout(() => name.focus(), 0);
      return box;
    }

    function redraw() {
      rows.replaceChildren();
      if (!list.length && editing !== "new") rows.append(make("p", "none", "No commands yet. Add one, like Tests, and the AI can ask to run it."));
      list.forEach((c, i) => rows.append(editing === i ? editor(c, i) : row(c, i)));
      if (editing === "new") rows.append(editor(null, "new"));
      add.disabled = editing !== null;
    }
    redraw();
  }

  window.commandsPage = commandsPage;
  // The folder menu's item, for a chat in a folder or in its own work copy.
  window.commandsItem = (v) => {
    const folder = v && v.chat && v.chat.folder;
    if (!folder || !S.commandsGet) return null;
    return menuItem("Commands the AI may run", "The names it can run, each needing your yes", () => commandsPage(folder));
  };
})();
