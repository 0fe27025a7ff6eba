// The How Corvella works page: how a model gets chosen, and the table that Auto follows.
(() => {
  const S = window.corvella;
  const COMPANY = { claude: "Claude", codex: "ChatGPT", gemini: "Gemini" };
  const levelName = (l) => (typeof LEVELS === "object" && LEVELS[l]) || String(l ?? "");

  function cell(top, under) {
    const td = make("td", "");
    td.append(make("b", "", top));
    if (under) td.append(make("small", "", under));
    return td;
  }

  async function showHow() {
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    const page = make("div", "page how");
    const steps = make("ol", "");
    for (const line of ["Pick a model yourself, or pick Auto.",
      "On Auto, Claude Haiku reads your message and picks one model and one level. The answer says which one and why.",
      "Claude uses your Anthropic API key when one is saved and switched on. ChatGPT and Gemini use your plans."]) {
      steps.append(make("li", "", line));
    }
    const table = make("table", "routes");
    const cols = make("colgroup", "");
    cols.append(make("col", ""), make("col", "c2"), make("col", "c3"));
    const head = make("tr", "");
    for (const h of ["You ask for", "It goes to", "Level"]) head.append(make("th", "", h));
    const thead = make("thead", "");
    thead.append(head);
    const body = make("tbody", "");
    table.append(cols, thead, body);
    page.append(make("h2", "", "How Corvella works"), steps, make("h3", "", "Where Auto sends your message"), table);
    showAdmin(page);
    let routes;
    try {
      routes = await S.routes();
    } catch (e) {
      table.after(make("p", "problem", plain(e)));
      return;
    }
    for (const r of Array.isArray(routes) ? routes : []) {
      if (!r || typeof r !== "object") continue;
      const plan = (typeof groups !== "undefined" ? groups : []).find((g) => g.id === r.kind)?.plan;
      const tr = make("tr", "");
      const level = make("td", "", levelName(r.level));
      if (r.hard && r.hard !== r.level) level.append(make("small", "", `${levelName(r.hard)} when it is hard`));
      tr.append(cell(r.what, r.based), cell(r.name, plan || COMPANY[r.kind] || r.kind), level);
      body.append(tr);
    }
    page.append(make("p", "", "Name a model in your message and Auto uses that one. Auto never turns on Fast mode. " +
      "Corvella cannot open video or audio files yet, so for now it can only answer questions about them."));
  }

  window.showHow = showHow;
  document.getElementById("how")?.addEventListener("click", () => showHow());
})();
