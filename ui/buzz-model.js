// The Buzz model box of the Buzz menu: which model Buzz asks for its steps ("Auto" or one entry of
// Buzz's list), the line about the choice under it, and the room below for the speed test. The box
// repaints only itself, so a click on the menu's switches above it is never lost to a redraw. Model
// names and notes only ever go into textContent.
(() => {
  const S = window.corvella;
  if (S && window.__CORVELLA_INTERNALS__) {
    const call = (cmd, args) => window.__CORVELLA_INTERNALS__.invoke(cmd, args).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
    const add = (name, fn) => {
      if (typeof S[name] !== "function") S[name] = fn;
    };
    add("buzzModels", () => call("buzz_models", {}));
    add("buzzSetModel", (id) => call("buzz_set_model", { id }));
    add("buzzTestPlan", (ids) => call("buzz_test_plan", { ids }));
    add("buzzTestRun", (ids) => call("buzz_test_run", { ids }));
    add("buzzUseBest", () => call("buzz_use_best", {}));
    add("buzzRun", (pane, task) => call("buzz_run", { pane, task }));
  }

  // st: the last state record; phase, pick and plan belong to the speed test; err: shown once.
  const BM = { st: null, phase: "idle", pick: new Set(), plan: null, err: "" };
  let asking = false;

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  const offered = () => (Array.isArray(BM.st?.offered) ? BM.st.offered : []);
  const buzzName = (id) => offered().find((o) => o.id === id)?.name ?? id;

  function noteText(st) {
    if (st.pick === "auto") {
      return st.winner
        ? `Auto uses the winner of your last speed test: ${buzzName(st.winner)}.`
        : "Auto uses Claude Haiku 5.5 until you run the speed test.";
    }
    return offered().find((o) => o.id === st.pick)?.note ?? "";
  }

  function lookUp(repaint) {
    if (asking || !S || typeof S.buzzModels !== "function") return;
    asking = true;
    S.buzzModels().then((st) => {
      BM.st = st;
      repaint();
    }, () => {}).finally(() => {
      asking = false;
    });
  }

  function buzzModelPaint(repaint) {
    const box = document.createDocumentFragment();
    const st = BM.st;
    if (!st) {
      const wait = el("div", "bm-wait");
      wait.append(el("span", "dots"), el("span", "", "Looking up Buzz models"));
      box.append(wait);
      lookUp(repaint);
      return box;
    }
    const row = el("div", "bm-row");
    const select = el("select", "bm-pick");
    select.setAttribute("aria-label", "Buzz model");
    const auto = el("option", "", `Auto (now ${st.uses?.name ?? ""})`);
    auto.value = "auto";
    select.append(auto);
    for (const o of offered()) {
      const option = el("option", "", o.confirmed ? o.name : `${o.name} (not confirmed)`);
      option.value = o.id;
      select.append(option);
    }
    select.value = st.pick;
    select.addEventListener("change", () => {
      S.buzzSetModel(select.value).then((next) => {
        BM.st = next;
      }, (e) => {
        BM.err = e?.message ?? String(e);
      }).finally(repaint);
    });
    row.append(el("b", "", "Buzz model"), select);
    const test = el("div", "bm-test");
    if (BM.err) {
      test.append(el("div", "bm-err", BM.err));
      BM.err = "";
    }
    box.append(row, el("div", "bm-note", noteText(st)), test);
    return box;
  }

  window.buzzModelBox = () => {
    const wrap = el("div", "bm");
    const repaint = () => wrap.replaceChildren(buzzModelPaint(repaint));
    repaint();
    return wrap;
  };
})();
