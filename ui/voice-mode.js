// Voice mode: each chat view's voice button, and what the words heard in it do. A question is sent,
// words said while an answer is written go into it (ChatGPT) or wait for its end, "stop" stops it, and
// a waiting change card is read out and answered by a spoken yes or no unless it needs a click. Also the
// chat's "Spoken answers" switch, which reads each answer aloud while it is written. Desktop only: the
// phone's gateway has no voice mode. Uses the shared names of the main page's parts (app.js to start.js).
(() => {
  if (!S || !S.voice || !S.voice.mode || !S.voice.onTalk) return;

  const TICK = 250;
  const ALLOW_WAIT = 2000;
  const NO_WAIT = 600;
  const READ_GAP = 150;
  const QUEUED = " (sent when this answer ends)";
  const NEEDS_CLICK = "This one needs a click.";

  const V = {
    view: null,
    pane: null,
    state: "off",
    live: "",
    queue: new Map(),
    card: null,
    done: new Set(),
    click: new Set(),
    level: 0,
    reading: new Map(),
    last: 0,
    looking: false,
    seen: 0,
    heardLast: null,
    err: "",
  };
  window.voiceMode = V;

  DID.said = ["You said:", (n) => `you said ${n} ${n > 1 ? "things" : "thing"} while it worked`];

  const say = (text) => S.voice.say(text).catch(() => {});
  const hush = () => S.voice.hush().catch(() => {});
  const paneId = (v) => (v && v.chat ? paneOf(v.chat).id : null);
  const jobOf = (pane) => busy[pane] || null;
  const viewOfPane = (pane) => all().find((v) => paneId(v) === pane) || null;
  const waitingCards = (job) => (job && job.m && Array.isArray(job.m.changes) ? job.m.changes : []).filter((c) => c.state === "waiting");
  const storedMic = () => {
    const name = kept("mic", "");
    return typeof name === "string" ? name : "";
  };

  // The page's own input device id for the stored microphone name ("" for the default one).
  window.micId = async () => {
    const name = storedMic();
    if (!name || !navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) return "";
    const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === "audioinput");
    const same = inputs.find((d) => d.label === name);
    const near = same || inputs.find((d) => d.label && (d.label.includes(name) || name.includes(d.label)));
    return near ? near.deviceId : "";
  };

  // ---- the button and the box ----
  const svgNS = "http://www.w3.org/2000/svg";
  function barsIcon() {
    const icon = document.createElementNS(svgNS, "svg");
    for (const [k, val] of Object.entries({ width: 18, height: 18, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor",
      "stroke-width": 2, "stroke-linecap": "round", "aria-hidden": "true" })) icon.setAttribute(k, val);
    [[4, 4], [8, 12], [12, 18], [16, 10], [20, 4]].forEach(([x, h]) => {
      const line = document.createElementNS(svgNS, "line");
      for (const [k, val] of Object.entries({ x1: x, x2: x, y1: 12 - h / 2, y2: 12 + h / 2 })) line.setAttribute(k, val);
      icon.append(line);
    });
    return icon;
  }

  function drawButton(v) {
    const b = v && v.voiceButton;
    if (!b) return;
    const mine = V.view === v;
    b.classList.toggle("on", mine && V.state !== "starting");
    b.classList.toggle("wait", mine && V.state === "starting");
    b.setAttribute("aria-pressed", mine ? "true" : "false");
    b.style.setProperty("--level", mine && V.state !== "starting" ? String(0.55 + 0.7 * V.level) : "1");
  }

  function placeholderOf(v) {
    if (V.view !== v) return "Ask anything";
    if (V.state === "starting") return "Starting voice mode…";
    if (V.state === "listening") return "Voice mode: talk, and it sends when you stop";
    if (V.state === "hearing") return V.live ? "…" + V.live.slice(-90) : "Hearing you…";
    if (V.state === "speaking") return "Speaking. Talk, or press Ctrl+Shift+D, to stop it";
    return "Voice mode";
  }

  // Voice mode owns the placeholder of the view it serves only; a view it lets go gets the page's own
  // back, and the page's other scripts (a chat answered on another computer, say) draw theirs again.
  function ownPlaceholder(v) {
    if (!v.voiceButton || v.talking) return;
    if (V.view === v) {
      const want = placeholderOf(v);
      if (v.text.placeholder !== want) v.text.placeholder = want;
      v.voiceHeld = true;
    } else if (v.voiceHeld) {
      v.voiceHeld = false;
      v.text.placeholder = "Ask anything";
      drawGo(v);
    }
  }

  function redraw() {
    for (const v of all()) {
      drawButton(v);
      ownPlaceholder(v);
    }
  }

  function addButton(v) {
    if (v.voiceButton || !v.mic) return;
    const b = make("button", "voice");
    b.type = "button";
    b.title = "Voice mode (Ctrl+Shift+D). Right click: microphone and spoken answers";
    b.setAttribute("aria-label", "Voice mode");
    b.setAttribute("aria-pressed", "false");
    b.append(barsIcon());
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      toggleFor(v);
    });
    const menu = (e) => {
      e.preventDefault();
      e.stopPropagation();
      openMicMenu(v, b);
    };
    b.addEventListener("contextmenu", menu);
    v.mic.addEventListener("contextmenu", menu);
    (v.bars && v.bars.parentNode === v.mic.parentNode ? v.bars : v.mic).before(b);
    v.voiceButton = b;
    drawButton(v);
  }

  // ---- on and off ----
  async function turnOn(v) {
    const on = V.view;
    if (on === v) return turnOff();
    // The old one's off goes first, so that the new on is not undone by it.
    if (on) await turnOff();
    Object.assign(V, { view: v, pane: paneId(v), state: "starting", live: "" });
    redraw();
    const mic = storedMic();
    try {
      await S.voice.mode(V.pane, true, mic || null);
    } catch (e) {
      if (V.view === v) turnOff();
      note(plain(e), v);
    }
  }
  const toggleFor = (v) => turnOn(v);

  function turnOff() {
    if (!V.view) return Promise.resolve();
    const pane = V.pane;
    dropCard();
    Object.assign(V, { view: null, pane: null, state: "off", live: "" });
    redraw();
    return S.voice.mode(pane, false, null).catch(() => {});
  }

  function stopped(why) {
    const v = V.view;
    turnOff();
    note("Voice mode stopped. " + why, v);
  }

  // ---- heard words ----
  function sendWords(v, words) {
    const typed = v.text.value;
    const go = () => {
      v.text.value = words;
      send(v);
      v.text.value = typed;
      size(v);
      drawGo(v);
    };
    if (v.talking) stopTalk(v, true).then(go);
    else go();
  }

  function saidStep(m, text) {
    addStep(m, { id: "said-" + Date.now() + "-" + Math.random().toString(36).slice(2, 6), kind: "said", text }, Date.now());
  }

  async function steer(pane, job, words) {
    const chat = chatOfPane(pane);
    const engine = (job.m.used && job.m.used.kind) || (chat && paneOf(chat).pick && paneOf(chat).pick.kind);
    let into = false;
    if (engine === "codex") into = await S.voice.steer(pane, words).then((r) => r === true, () => false);
    if (!into) V.queue.set(pane, [...(V.queue.get(pane) || []), words]);
    saidStep(job.m, into ? words : words + QUEUED);
    if (chat) swap(paneOf(chat), job.m);
  }

  function act(heard) {
    if (V.card) return answerCard(heard);
    const pane = V.pane;
    const job = jobOf(pane);
    if (heard.intent === "stop") {
      hush();
      V.queue.delete(pane);
      if (job && V.view) stopAll(V.view);
      return;
    }
    if ((heard.intent === "yes" || heard.intent === "no") && waitingCards(job).some((c) => V.click.has(c.id))) {
      say(NEEDS_CLICK);
      return;
    }
    const words = String(heard.said || "").trim();
    if (!words) return;
    if (job) return steer(pane, job, words);
    if (V.view) sendWords(V.view, words);
  }

  function onTalk(t) {
    V.seen++;
    try {
      if (!t || typeof t !== "object" || !V.view || t.pane !== V.pane) return;
      if (t.whisper) {
        if (t.whisper.ready && V.state === "starting") V.state = "listening";
        else if (t.whisper.error || t.whisper.closed) return stopped(t.whisper.error || "Whisper closed.");
        redraw();
        return;
      }
      if (t.error) return stopped(t.error);
      if (typeof t.level === "number") {
        V.level = t.level;
        drawButton(V.view);
        return;
      }
      if (t.state === "off") return;
      if (t.state && V.state !== "starting") {
        V.state = t.state;
        if (t.state === "hearing" && t.live === undefined) V.live = "";
      }
      if (typeof t.live === "string") {
        V.live = t.live;
        if (V.state !== "starting") V.state = "hearing";
      }
      if (t.said !== undefined) {
        V.live = "";
        V.heardLast = t;
        act(t);
      }
      redraw();
    } catch (e) {
      V.err = String((e && e.message) || e);
    }
  }

  // ---- cards by voice ----
  function cardPane(pane) {
    const chat = chatOfPane(pane);
    return chat ? paneOf(chat) : null;
  }

  function showOnCard(cv, text) {
    cv.c.voice = text;
    const p = cardPane(cv.pane);
    if (p) swap(p, cv.m);
  }

  function clearOnCard(cv) {
    delete cv.c.voice;
    const p = cardPane(cv.pane);
    if (p) swap(p, cv.m);
  }

  function dropCard() {
    if (V.card && V.card.allowing) clearTimeout(V.card.allowing);
    V.card = null;
  }

  function takeUpCard() {
    if (!V.view || V.card || V.looking) return;
    const pane = V.pane;
    const job = jobOf(pane);
    const c = waitingCards(job).find((x) => !V.done.has(x.id));
    if (!c) return;
    V.done.add(c.id);
    V.looking = true;
    const m = job.m;
    S.voice.card(c).then((got) => {
      V.looking = false;
      if (!V.view || V.pane !== pane || c.state !== "waiting") return;
      const title = String((got && got.title) || "");
      const cv = { c, m, pane, tries: 0, allowing: 0 };
      if (got && got.click) {
        V.click.add(c.id);
        showOnCard(cv, got.click);
        say(`${title}. ${got.click}`);
        return;
      }
      V.card = cv;
      showOnCard(cv, "Listening: say yes or no");
      say(title + ". Allow?");
    }, () => {
      V.looking = false;
    });
  }

  function decideByVoice(cv, word) {
    if (cv.c.state !== "waiting") return;
    delete cv.c.voice;
    S.voice.decide(cv.c.id, word).then(() => {
      const p = cardPane(cv.pane);
      if (p) swap(p, cv.m);
    }, (e) => showOnCard(cv, plain(e)));
  }

  function answerCard(heard) {
    const cv = V.card;
    if (cv.c.state !== "waiting") {
      dropCard();
      return act(heard);
    }
    const intent = heard.intent;
    const prefix = `Heard "${String(heard.said || "").trim()}".`;
    if (cv.allowing) {
      if (intent === "stop" || intent === "no") {
        dropCard();
        showOnCard(cv, prefix + " Not allowed. It waits for a click.");
        say("Okay, I did not allow it.");
      }
      return;
    }
    if (intent === "yes") {
      showOnCard(cv, prefix + " Allowing… say stop to cancel");
      cv.allowing = setTimeout(() => {
        if (V.card === cv) V.card = null;
        decideByVoice(cv, "yes");
      }, ALLOW_WAIT);
      return;
    }
    if (intent === "no") {
      showOnCard(cv, prefix + " Not allowing it.");
      dropCard();
      setTimeout(() => decideByVoice(cv, "no"), NO_WAIT);
      return;
    }
    if (intent === "stop") {
      dropCard();
      return act(heard);
    }
    cv.tries++;
    if (cv.tries === 1) {
      showOnCard(cv, prefix + " Say yes or no.");
      say("Sorry. Allow it? Yes or no.");
      return;
    }
    dropCard();
    showOnCard(cv, prefix + " It waits for a click.");
    say("Okay. It waits for a click.");
  }

  // ---- every 250 ms ----
  function tick() {
    if (V.view) {
      if (!all().includes(V.view)) turnOff();
      else if (V.state !== "starting" && paneId(V.view) !== V.pane) {
        V.pane = paneId(V.view);
        dropCard();
        const v = V.view;
        S.voice.mode(V.pane, true, storedMic() || null).catch((e) => {
          if (V.view === v) turnOff();
          note(plain(e), v);
        });
      }
    }
    takeUpCard();
    for (const [pane, words] of [...V.queue]) {
      if (jobOf(pane)) continue;
      V.queue.delete(pane);
      const v = viewOfPane(pane);
      if (v && words.length) sendWords(v, words.join(" "));
    }
    // Voice typing puts back the placeholder it found when it ends.
    for (const v of all()) ownPlaceholder(v);
  }
  setInterval(tick, TICK);

  // ---- the microphone menu ----
  const MIC_SERVER_WAIT = 1900;
  function openMicMenu(v, button) {
    const m = menuBox();
    if (!m) return;
    closeMenu();
    m.className = "micmenu";
    menuOf = v;
    m.append(make("p", "mnote", "Microphone for voice typing and voice mode. Nothing leaves this computer."));
    const list = make("div", "mics");
    const looking = make("div", "mlook");
    looking.append(make("span", "", "Looking for microphones"), inStep(make("span", "dots"), 1600));
    list.append(looking);
    m.append(list);
    const chat = v.chat;
    const sw = toggle(!!chat.speak, "Spoken answers", (on) => {
      if (on) chat.speak = true;
      else {
        delete chat.speak;
        hush();
      }
      if (chats.includes(chat)) save();
    });
    m.append(sw, make("small", "mswsub",
      "Reads each answer in this chat out loud with this computer's own voice. Code and tables stay on the screen. " +
      "Talk or press Ctrl+Shift+D to stop it."));
    beside(m, button);
    const asked = Date.now();
    const fill = (names) => {
      if (menuOf !== v || m.hidden) return;
      // The backend gives up on a sound server that does not answer after 2 s and lists nothing; an
      // empty list that came that late means the server, not a computer without microphones.
      const silent = !names.length && Date.now() - asked >= MIC_SERVER_WAIT;
      const chosen = storedMic();
      const pick = (name) => () => {
        keepIn("mic", name);
        closeMenu();
        if (V.view) {
          const on = V.view;
          turnOff().then(() => turnOn(on));
        }
      };
      const rows = [menuItem("System default", "The one your desktop uses", pick(""), chosen === "" ? "on" : "")];
      for (const name of names) if (typeof name === "string" && name) rows.push(menuItem(name, "", pick(name), chosen === name ? "on" : ""));
      if (silent) rows.push(make("p", "mnote", "The sound server did not answer."));
      list.replaceChildren(...rows);
    };
    S.voice.mics().then((names) => fill(Array.isArray(names) ? names : []), () => fill([]));
  }

  // ---- spoken answers ----
  function readSoon(pane, m, done, fresh) {
    V.last = Date.now();
    setTimeout(() => S.voice.read(pane, String(m.text || ""), done, fresh).catch(() => {}), 0);
  }

  S.onReply((pane, news) => {
    if (!news || typeof news !== "object" || typeof news.text !== "string" || !news.text) return;
    const job = jobOf(pane);
    const chat = chatOfPane(pane);
    if (!job || !chat || !chat.speak) return;
    const was = V.reading.get(pane);
    const fresh = !was || was.m !== job.m;
    V.reading.set(pane, { m: job.m });
    if (fresh || Date.now() - V.last > READ_GAP) readSoon(pane, job.m, false, fresh);
  });

  const endBefore = endAnswer;
  endAnswer = function (job, end) {
    const out = endBefore(job, end);
    const was = V.reading.get(job.pane);
    const chat = chatOfPane(job.pane);
    if (was && was.m === job.m && chat && chat.speak && !job.m.error) readSoon(job.pane, job.m, true, false);
    return out;
  };

  // ---- keys ----
  document.addEventListener("keydown", (e) => {
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "d" || e.key === "D")) {
      e.preventDefault();
      const focused = all().find((v) => v.el.contains(document.activeElement));
      S.voice.speaking().then((playing) => {
        if (playing) hush();
        else if (focused || view) toggleFor(focused || view);
      }, () => view && toggleFor(view));
      return;
    }
    if (e.key === "Escape") hush();
  });

  S.voice.onTalk(onTalk);
  const newViewBefore = window.onNewView;
  window.onNewView = (v) => {
    if (typeof newViewBefore === "function") newViewBefore(v);
    addButton(v);
  };
  for (const v of all()) addButton(v);
})();
