// The Buzz model box of the Buzz menu: which model Buzz asks for its steps ("Auto" or one entry of
// Buzz's list), the line about the choice under it, and the speed test below: the approval card, the
// running line and the results table. The box repaints only itself, so a click on the menu's switches
// above it is never lost to a redraw. Model names and notes only ever go into textContent.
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
    testArea(test, repaint);
    if (BM.err) {
      test.append(el("div", "bm-err", BM.err));
      BM.err = "";
    }
    box.append(row, el("div", "bm-note", noteText(st)), test);
    return box;
  }

  // A switch button as the page draws them, here for a model to test.
  function modelSwitch(o, repaint) {
    const b = el("button", "switch");
    b.type = "button";
    b.setAttribute("role", "switch");
    b.setAttribute("aria-checked", BM.pick.has(o.id) ? "true" : "false");
    b.append(el("span", "knob"), el("span", "swlabel", o.name));
    if (!o.confirmed) b.append(el("small", "bm-hint", "not confirmed"));
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      if (BM.pick.has(o.id)) BM.pick.delete(o.id);
      else BM.pick.add(o.id);
      BM.plan = null;
      repaint();
    });
    return b;
  }

  const seconds = (ms) => `${((Number(ms) || 0) / 1000).toFixed(1)} s`;

  function buzzTable(last, repaint) {
    const out = document.createDocumentFragment();
    const table = el("table", "bm-table");
    const head = el("tr");
    for (const h of ["Model", "Right", "First action", "Total"]) head.append(el("th", "", h));
    table.append(head);
    for (const x of Array.isArray(last.rows) ? last.rows : []) {
      const tr = el("tr");
      tr.append(el("td", "", x.name ?? ""), el("td", "", `${x.right}/5`), el("td", "", seconds(x.firstMs)),
        el("td", "", seconds(x.totalMs)));
      table.append(tr);
    }
    out.append(table);
    if (last.best) {
      const line = el("div", "bm-best");
      const words = last.perfect ? " got all 5 and was the fastest." : " got the most right, but nobody got all 5.";
      line.append(el("span", "", `${buzzName(last.best)}${words}`));
      const using = BM.st?.pick === last.best;
      const use = el("button", "small", using ? "Using the best" : "Use the best");
      use.type = "button";
      use.disabled = using;
      use.addEventListener("click", (e) => {
        e.stopPropagation();
        S.buzzUseBest().then((next) => {
          BM.st = next;
        }, (err) => {
          BM.err = err?.message ?? String(err);
        }).finally(repaint);
      });
      line.append(use);
      out.append(line);
    } else if (Array.isArray(last.rows) && last.rows.length) {
      out.append(el("div", "bm-best", "No model got any right, so Buzz keeps the model it used before."));
    }
    return out;
  }

  function askPlan(repaint) {
    const ids = [...BM.pick];
    S.buzzTestPlan(ids).then((plan) => {
      if (BM.phase === "card" && (!BM.plan || BM.plan.messages !== plan?.messages)) {
        BM.plan = plan;
        repaint();
      }
    }, () => {});
  }

  // The speed test below the picker: a button, the approval card, the running line, the results.
  function testArea(test, repaint) {
    const st = BM.st;
    if (BM.phase === "card") {
      askPlan(repaint);
      const card = el("div", "card waiting bm-card");
      const n = BM.plan?.messages ?? 0;
      card.append(el("b", "", `This sends ${n} real messages on your plans (${BM.plan?.models ?? 0} models x ${BM.plan?.tasks ?? 5} tasks).`),
        el("div", "", "The tasks use made-up screens, not yours. Allow it?"));
      const list = el("div", "bm-switches");
      for (const o of offered()) list.append(modelSwitch(o, repaint));
      const run = el("button", "small", "Run the test");
      run.type = "button";
      run.disabled = BM.pick.size === 0;
      run.addEventListener("click", (e) => {
        e.stopPropagation();
        BM.phase = "running";
        repaint();
        S.buzzTestRun([...BM.pick]).then((next) => {
          BM.st = next;
        }, (err) => {
          BM.err = err?.message ?? String(err);
        }).finally(() => {
          BM.phase = "done";
          repaint();
        });
      });
      const cancel = el("button", "small", "Cancel");
      cancel.type = "button";
      cancel.addEventListener("click", (e) => {
        e.stopPropagation();
        BM.phase = "idle";
        repaint();
      });
      const buttons = el("div", "bm-buttons");
      buttons.append(run, cancel);
      card.append(list, buttons);
      test.append(card);
      return;
    }
    if (BM.phase === "running") {
      const wait = el("div", "bm-wait");
      wait.append(el("span", "dots"), el("span", "", "Testing: each model gets the same 5 tasks"));
      test.append(wait);
      return;
    }
    const start = el("button", "small bm-start", "Test Buzz models");
    start.type = "button";
    start.addEventListener("click", (e) => {
      e.stopPropagation();
      BM.pick = new Set(offered().filter((o) => o.confirmed === true).map((o) => o.id));
      BM.plan = null;
      BM.phase = "card";
      repaint();
    });
    test.append(start);
    if (st?.last) test.append(buzzTable(st.last, repaint));
  }

  window.buzzModelBox = () => {
    const wrap = el("div", "bm");
    const repaint = () => wrap.replaceChildren(buzzModelPaint(repaint));
    repaint();
    return wrap;
  };
})();
