// The model servers section of the Usage and keys page, and the one-line memory note under a local
// model's first answer in a chat. Server names, addresses and model names are shown as text only.
(() => {
  const S = window.corvella;
  if (S && window.__CORVELLA_INTERNALS__ && typeof S.servers !== "function") {
    const call = (cmd, args) => window.__CORVELLA_INTERNALS__.invoke(cmd, args).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
    S.servers = () => call("servers", {});
    S.serverAdd = (name, url, key) => call("server_add", { name, url, key });
    S.serverRemove = (id) => call("server_remove", { id });
    S.serverTest = (o) => call("server_test", o);
  }

  const loading = () => {
    const g = make("div", "limit ghost");
    g.append(make("i", "w60"));
    return g;
  };

  function testText(got) {
    const models = Array.isArray(got?.models) ? got.models : [];
    const memory = got && typeof got.memory === "object" && got.memory ? got.memory : {};
    const n = models.length;
    let text = `Answered in ${got?.ms ?? 0} ms. `;
    if (!n) return text + "It has no models loaded.";
    const names = models.slice(0, 8).map((m) => {
      const id = typeof m === "string" ? m : m?.id ?? m?.name ?? "";
      const mem = memory[id] ?? (typeof m === "object" ? m?.memory : undefined);
      return mem ? `${id} (${mem})` : String(id);
    });
    text += `${n} model${n > 1 ? "s" : ""}: ${names.join(", ")}`;
    if (n > 8) text += ` and ${n - 8} more`;
    return text;
  }

  async function runTest(line, what) {
    line.setAttribute("aria-busy", "true");
    line.replaceChildren(loading());
    try {
      line.replaceChildren(make("span", "", testText(await S.serverTest(what))));
    } catch (e) {
      line.replaceChildren(make("p", "bad", plain(e)));
    }
    line.removeAttribute("aria-busy");
  }

  // The model menu learns of the change in the background; the section never waits for it.
  function reloadModels() {
    S.models().then((list) => {
      if (!Array.isArray(list)) return;
      groups = list;
      if (typeof menuOf !== "undefined" && menuOf && menuTab && typeof drawModelMenu === "function") drawModelMenu(menuOf, menuTab);
      if (typeof all === "function" && typeof drawPicks === "function") for (const v of all()) drawPicks(v);
    }, () => {});
  }

  const button = (text) => {
    const b = make("button", "solid", text);
    b.type = "button";
    return b;
  };

  const input = (label, hint, type) => {
    const f = make("input", "");
    f.type = type || "text";
    f.setAttribute("aria-label", label);
    f.placeholder = hint;
    f.setAttribute("autocomplete", "off");
    f.spellcheck = false;
    return f;
  };

  function fill(box, list) {
    box.replaceChildren();
    for (const s of Array.isArray(list) ? list : []) {
      if (!s || typeof s !== "object") continue;
      const row = make("div", "server");
      const head = make("div", "key");
      const out = make("div", "server-out");
      head.append(make("b", "", s.name), make("span", "server-url", s.url));
      if (s.key) head.append(make("small", "", `Key ends in ${s.key}`));
      head.append(make("span", "gap"));
      const test = button("Test");
      test.addEventListener("click", () => runTest(out, { id: s.id }));
      head.append(test);
      if (!s.builtIn) {
        const remove = button("Remove");
        remove.addEventListener("click", async () => {
          const sure = await S.confirm(`Remove ${s.name}?`, "Corvella forgets this server and its key. Chats that used it stay in your list.", "Remove");
          if (!sure) return;
          try {
            fill(box, await S.serverRemove(s.id));
            reloadModels();
          } catch (e) {
            out.replaceChildren(make("p", "bad", plain(e)));
          }
        });
        head.append(remove);
      }
      row.append(head, out);
      box.append(row);
    }
    const row = make("div", "server add");
    const head = make("div", "key");
    const out = make("div", "server-out");
    const name = input("Server name", "Name, like Spark 1");
    const url = input("Server address", "http://192.168.1.50:8000/v1");
    url.classList.add("server-address");
    const key = input("Server API key, if it has one", "Key, if it has one", "password");
    const test = button("Test");
    const add = button("Add");
    test.addEventListener("click", () => runTest(out, { url: url.value, key: key.value }));
    add.addEventListener("click", async () => {
      add.disabled = true;
      try {
        const list = await S.serverAdd(name.value, url.value, key.value);
        fill(box, list);
        reloadModels();
      } catch (e) {
        out.replaceChildren(make("p", "bad", plain(e)));
        add.disabled = false;
      }
    });
    head.append(make("b", "", "Add"), name, url, key, test, add);
    row.append(head, out);
    box.append(row);
  }

  window.drawServers = (A) => {
    const box = make("div", "servers");
    A.append(make("h3", "", "Model servers"),
      make("p", "", "Models on this computer or on another one on your network: Ollama, LM Studio, vLLM, SGLang, llama.cpp or NVIDIA NIM. " +
        "Their models show in the Local tab of the model menu, and they can work in a folder with the same Allow cards. Plain http " +
        "works only on your own network (192.168.x.x, 10.x.x.x, Tailscale). Anything else needs https."), box);
    box.replaceChildren(loading());
    S.servers().then((list) => fill(box, list), (e) => box.replaceChildren(make("p", "bad", plain(e))));
  };

  // Said once per chat: the flag travels with the chat when the list is saved.
  window.ctxLine = (pane, ctx) => {
    const chat = (typeof chats !== "undefined" ? chats : []).find((c) => Array.isArray(c.panes) && c.panes.some((p) => p.id === pane));
    if (!chat || chat.ctxSaid) return "";
    chat.ctxSaid = true;
    const k = Math.round(Number(ctx?.tokens || 0) / 1024);
    const a = k === 8 || k === 11 || k === 18 ? "an" : "a";
    return ctx?.ollama === true
      ? `This model has ${a} ${k}k memory. For folder work, set Context length to 64k in Ollama's settings.`
      : `This model has ${a} ${k}k memory. For folder work, raise its context length to 64k in ${ctx?.server ?? ""}.`;
  };
})();
