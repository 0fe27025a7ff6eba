// Loaded last: each feature that is present gets its item in the message box's composer, and the open
// chats are drawn once more, because the page's start (the end of start.js) may have drawn them before the
// scripts after it had loaded.
(() => {
  const C = window.Composer;
  const has = (name) => typeof window[name] === "function";
  if (C) {
    const there = new Set(C.items().map((x) => x.id));
    const put = (item) => {
      if (!there.has(item.id)) C.add(item);
    };
    if (has("openModes")) {
      put({ section: "mode", id: "approve", slash: "approvals", pops: true, label: "Approvals",
        about: (chat) => C.modeOf(chat).name, icon: "shield", row: (chat) => C.modeOf(chat).name,
        run: (chat, v, anchor) => openModes(v, anchor) });
    }
    if (has("openGoal")) {
      put({ section: "goal", id: "goal", label: "Goal", about: "Keep working until a check says it is done", icon: "target",
        run: (chat, v, anchor) => openGoal(chat, v, anchor) });
    }
    if (has("drawWhere")) {
      // Offered where the choice under the message box shows: a git folder that can have copies.
      const choosing = (v) => !!v?.where && !v.where.hidden;
      put({ section: "copy", id: "copy", slash: false,
        label: (chat) => (chat?.where === "copy" ? "Own copy" : "Local"),
        about: "Work in a separate copy of the folder (git worktree)", icon: "copy",
        when: (chat, v) => !!chat?.folder && !chat?.copy && !(chat?.panes || []).some((p) => (p.messages || []).length) &&
          choosing(v),
        on: (chat) => chat?.where === "copy",
        chip: (chat) => (chat?.where === "copy" && !chat?.copy ? "Own copy" : ""),
        run: (chat, v) => {
          chat.where = chat.where === "copy" ? "local" : "copy";
          drawWhere(v);
        } });
    }
    if (has("learn")) {
      put({ section: "chat", id: "learn", slash: "learn", fill: true, label: "Learn from this chat",
        about: "Turn a correction into a saved rule", icon: "skill", run: (chat, v) => learn(v, "") });
    }
    if (has("showSkills") && window.__CORVELLA_INTERNALS__) {
      put({ section: "plugins", id: "plugins", slash: false, label: "Skills and plugins",
        about: "Turn skills and MCP servers on or off", icon: "plug", run: () => showSkills() });
    }
  }
  try {
    if (typeof all === "function" && typeof drawView === "function") for (const v of all()) drawView(v);
    if (C) C.redraw();
  } catch {
    // the views are drawn again on the next change anyway
  }
})();
