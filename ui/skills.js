// The Skills and plugins page: every skill found in the three apps' folders with its switch, the user's
// tool servers with theirs, and the notes on browser control. Also the message box's "/" names of the
// skills that are on, and the words for the skill and app steps and the tool cards. Desktop only: the
// phone's gateway has none of these commands.
(() => {
  if (!S.skillNames || !S.skillsPage) return;

  // ---- the "/" names: loaded at the start and whenever the window gets the focus ----
  let names = [];
  let asking = null;
  function loadNames() {
    if (asking) return asking;
    asking = S.skillNames().then((got) => {
      names = Array.isArray(got) ? got.filter((s) => s && s.name) : [];
    }, () => {
      names = [];
    }).finally(() => {
      asking = null;
    });
    return asking;
  }
  // After a switch or a new scan the cached names no longer hold.
  function forgetNames() {
    loadNames();
  }
  if (window.Composer) {
    Composer.skills = () => names.map((s) => ({ name: s.name, about: s.about || "" }));
    Composer.add({ section: "add", id: "skills-page", slash: false, label: "Skills and plugins",
      about: "Turn skills and MCP servers on or off", icon: "plug", run: () => skillsPage(false) });
  }
  loadNames();
  window.addEventListener("focus", () => loadNames());

  // ---- work words ----
  if (typeof DID === "object") {
    DID.skill = ["Opening the skill", (n) => `opened ${n} skill${n > 1 ? "s" : ""}`];
    DID.app = ["Using", (n) => (n > 1 ? `used another app ${n} times` : "used another app")];
  }
  if (typeof ACT === "object") ACT.tool = ["Use", "Allowed"];

  // ---- the page ----
  const APPS = [["claude", "Claude"], ["codex", "ChatGPT"], ["gemini", "Gemini"]];

  // A switch that is disabled while its change runs and shows the old state when the change fails, with
  // the reason in `problem`.
  function switchFor(on, label, problem, change) {
    const sw = toggle(on, null, async (next, b) => {
      b.disabled = true;
      problem.textContent = "";
      try {
        await change(next);
        return true;
      } catch (e) {
        problem.textContent = plain(e);
        return false;
      } finally {
        b.disabled = false;
      }
    });
    sw.setAttribute("aria-label", label);
    return sw;
  }

  function switchRow(title, small, on, label, problem, change) {
    const row = make("div", "skrow");
    const words = make("div", "skwords");
    words.append(make("b", "skname", title));
    if (small) words.append(make("small", "", small));
    row.append(words, switchFor(on, label, problem, change));
    return row;
  }

  function skillSmall(s) {
    return [s.about, `From ${s.from}.`,
      s.also && s.also.length ? `Also in ${s.also.join(", ")}, where it is not used.` : "",
      s.claudeOnly ? "It uses a tool only Claude's own apps have, so it starts off." : ""].filter(Boolean).join(" ");
  }

  async function skillsPage(again) {
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    closeMenu();
    const page = make("div", "page skills");
    page.append(make("h2", "", "Skills and plugins"),
      make("p", "", "Claude, ChatGPT and Gemini all get these. A chat gets only each name and one line, and opens the whole skill when it needs it. Type / and the name at the start of a message to load one yourself."));
    const wait = Array.from({ length: 7 }, (_, i) => make("div", "lwait" + (i % 2 ? " short" : "")));
    page.append(...wait);
    showAdmin(page);
    let got;
    try {
      got = again ? await S.skillsRescan() : await S.skillsPage();
    } catch (e) {
      for (const w of wait) w.remove();
      page.append(make("p", "problem", plain(e)));
      return;
    }
    for (const w of wait) w.remove();
    forgetNames();
    if (!got) got = { skills: [], servers: [], chrome: [] };

    const skills = got.skills || [];
    const head = make("h3", "", "Skills ");
    const count = make("span", "dim");
    const recount = () => {
      count.textContent = `${skills.length} found, ${skills.filter((s) => s.on).length} on`;
    };
    recount();
    head.append(count);
    const find = make("input", "skfind");
    find.type = "search";
    find.placeholder = "Find a skill";
    find.setAttribute("aria-label", "Find a skill");
    const look = make("button", "", "Look again");
    look.type = "button";
    look.title = "Reads the skill folders again";
    look.addEventListener("click", () => skillsPage(true));
    const tools = make("div", "sktools");
    tools.append(find, look);
    const list = make("div", "sklist");
    const skillProblem = make("p", "problem");
    const rows = skills.map((s) => {
      const row = switchRow(s.name, skillSmall(s), !!s.on, s.name, skillProblem, async (next) => {
        await S.skillSet(s.name, next);
        s.on = next;
        recount();
        forgetNames();
      });
      row.dataset.find = [s.name, s.about, s.from].join(" ").toLowerCase();
      return row;
    });
    if (rows.length) list.append(...rows);
    else list.append(make("p", "none", "No skills were found."));
    find.addEventListener("input", () => {
      const q = find.value.trim().toLowerCase();
      for (const r of rows) r.hidden = !!q && !r.dataset.find.includes(q);
    });
    page.append(head, tools, skillProblem, list);

    page.append(make("h3", "", "Plugins (MCP servers)"),
      make("p", "", "Corvella starts each one itself the first time a model asks for it. Its passwords and keys go only to that server, never to a model. Every tool that changes something asks you first."));
    const servers = got.servers || [];
    const serverProblem = make("p", "problem");
    page.append(serverProblem);
    if (!servers.length) page.append(make("p", "none", "No MCP servers were found in Claude, Codex or Gemini."));
    else {
      const wrap = make("div", "tablewrap");
      const table = make("table", "servers");
      const top = make("tr");
      for (const h of ["Server", "From", "Claude", "ChatGPT", "Gemini", "On"]) top.append(make("th", "", h));
      table.append(top);
      for (const s of servers) {
        const tr = make("tr");
        const name = make("td");
        name.append(make("b", "", s.name));
        if (s.why) name.append(make("small", "", s.why));
        tr.append(name, make("td", "", s.from));
        const who = s.who || [];
        for (const [id] of APPS) tr.append(make("td", "", who.includes(id) ? (s.shared ? "Yes" : "Only in its app") : "No"));
        const last = make("td");
        if (s.shared) {
          last.append(switchFor(!!s.on, `Use ${s.name}`, serverProblem, (next) => S.serverSet(s.name, next)));
        }
        tr.append(last);
        table.append(tr);
      }
      wrap.append(table);
      page.append(wrap);
    }

    page.append(make("h3", "", "Chrome"));
    const ul = make("ul", "chrome");
    for (const c of got.chrome || []) {
      const li = make("li");
      li.append(make("b", "", c.who), ": " + c.what);
      ul.append(li);
    }
    page.append(ul);
  }

  window.skillsPage = skillsPage;
  document.getElementById("skills")?.addEventListener("click", () => skillsPage(false));
})();
