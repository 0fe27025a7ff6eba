// The phone for the tests: headless Chromium with a fresh profile, started inside a node's network
// namespace (so that 127.0.0.1 and 100.64.0.x are that node's) and driven over its DevTools pipe. Its
// process group is the test file's: it is ended with the tests even when one fails.
import { tmpdir } from "node:os";
import { tempFolder, onPath, startGroup } from "./session.mjs";
import { tools } from "./tailnet.mjs";

export const chromium = onPath("chromium");

// `pid`: a process in the namespace; `secure`: origins that count as secure although they are plain http.
export async function startPhone(pid, { secure = [], width = 390, height = 844 } = {}) {
  const profile = tempFolder("phone-profile");
  const args = [`--net=/proc/${pid}/ns/net`, chromium, "--headless", "--no-sandbox", "--disable-gpu",
    "--remote-debugging-pipe", `--user-data-dir=${profile}`, "--no-first-run", "--no-default-browser-check",
    `--window-size=${width},${height}`, "--disable-background-networking", "--disable-component-update"];
  if (secure.length) args.push(`--unsafely-treat-insecure-origin-as-secure=${secure.join(",")}`);
  args.push("about:blank");
  const child = startGroup(tools.nsenter, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
    env: { HOME: profile, PATH: "/usr/bin:/bin", TMPDIR: tmpdir() } });
  let stderr = "";
  child.stdio[2].setEncoding("utf8").on("data", (t) => { stderr = (stderr + t).slice(-4000); });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let next = 1;
  const pending = new Map();
  const events = [];
  let buffer = Buffer.alloc(0);
  fromBrowser.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
      const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
      buffer = buffer.subarray(end + 1);
      const waiting = message.id && pending.get(message.id);
      if (waiting) {
        pending.delete(message.id);
        if (message.error) waiting.failed(new Error(`${waiting.method}: ${message.error.message}`));
        else waiting.done(message.result);
      } else if (message.method) {
        events.push(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const send = (method, params = {}, sessionId) => new Promise((done, failed) => {
    const id = next++;
    pending.set(id, { done, failed, method });
    toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
  });

  const { targetInfos } = await send("Target.getTargets");
  const page = targetInfos.find((t) => t.type === "page");
  const { sessionId } = await send("Target.attachToTarget", { targetId: page.targetId, flatten: true });
  const on = (method, params) => send(method, params, sessionId);
  await on("Page.enable");
  await on("Runtime.enable");
  await on("Log.enable");

  const phone = {
    events,
    stderr: () => stderr,
    // The page's uncaught exceptions and console errors, for failure messages.
    problems: () => events.flatMap((e) => {
      if (e.method === "Runtime.exceptionThrown") return [e.params.exceptionDetails.exception?.description ?? e.params.exceptionDetails.text];
      if (e.method === "Runtime.consoleAPICalled" && e.params.type === "error") return [e.params.args.map((a) => a.value ?? a.description).join(" ")];
      if (e.method === "Log.entryAdded") return [`${e.params.entry.text} ${e.params.entry.url ?? ""}`];
      return [];
    }),
    send: on,
    // The value of an expression in the page (promises awaited), or a failure with the page's exception.
    async eval(expression) {
      const r = await on("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    },
    // Waits until the expression is truthy in the page (a page between loads counts as not yet) and gives it.
    async until(expression, what, ms = 15000) {
      const end = Date.now() + ms;
      let last;
      for (;;) {
        try {
          last = await phone.eval(expression);
          if (last) return last;
        } catch (e) {
          last = e.message;
        }
        if (Date.now() > end) {
          throw new Error(`${what} did not happen within ${ms} ms; last: ${JSON.stringify(last)}; ` +
            `page problems: ${JSON.stringify(phone.problems().slice(-8))}`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    // A new document each time, even when only the fragment differs from the page's address.
    async go(url) {
      for (const address of ["about:blank", url]) {
        const from = events.length;
        await on("Page.navigate", { url: address });
        const end = Date.now() + 15000;
        while (!events.slice(from).some((e) => e.method === "Page.loadEventFired")) {
          if (Date.now() > end) throw new Error(`the load of ${address} did not end within 15 s`);
          await new Promise((r) => setTimeout(r, 20));
        }
      }
    },
    type: (text) => on("Input.insertText", { text }),
    async close() {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      await exited;
    },
  };
  return phone;
}
