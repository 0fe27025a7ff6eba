// The window and a second computer on the test network of tailnet.mjs, for the Work on tests and bench:
// computer A is the real window (build/corvella under a private X server, driven through WebKitWebDriver)
// in a namespace of its own, computer B a corvella-cmd --session in another. Each has real Claude Code
// against a loopback model fake on 127.0.0.1:18080 of its own namespace, scripted with its own turns.
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { binary, inPage, startApp, waitFor } from "../pages/harness.mjs";
import { claudeInstalled, claudeMissing, startSession } from "./session.mjs";
import { startTailnet, tailnetMissing, tools } from "./tailnet.mjs";

const fakeProgram = fileURLToPath(new URL("../fakes/model_server.mjs", import.meta.url));
const FAKE = "http://127.0.0.1:18080";
// Why these cannot run here, or false.
export const workOnMissing = tailnetMissing || claudeMissing || (!existsSync(binary) && "the window is not built");

// `files` go into A's data folder before the window starts; `turns` are each fake's script by node name.
// The window shows the chat `chatId` once it is open.
export async function startWorkOn(label, { files = {}, turns = {}, chatId }) {
  const net = await startTailnet(label, ["pc-a", "pc-b"], {
    bare: ["pc-a"],
    bins: { claude: claudeInstalled },
    env: { ANTHROPIC_BASE_URL: FAKE, ANTHROPIC_AUTH_TOKEN: "dummy", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1" },
    files: { "pc-a": files },
  });
  const [a, b] = net.nodes;
  const fakes = [];
  const it = { net, a, b, app: null };
  // Everything is torn down; then the first unclean end (the window's, a session's) fails the test.
  const end = async () => {
    const failed = [];
    if (it.app) await it.app.stop().catch((e) => failed.push(e));
    for (const fake of fakes) try { process.kill(-fake.pid, "SIGKILL"); } catch { /* ended */ }
    await net.end().catch((e) => failed.push(e));
    if (failed.length) throw failed[0];
  };
  try {
    for (const node of [a, b]) {
      const script = path.join(node.dirs.root, "script.json");
      writeFileSync(script, JSON.stringify({ turns: turns[node.name] ?? [] }));
      const fake = startSession({ program: [tools.nsenter, `--net=/proc/${node.session.pid}/ns/net`, process.execPath,
        fakeProgram, "--script", script, "--port", "18080"], env: { PATH: "/usr/bin:/bin" }, ms: 15000 });
      fakes.push(fake);
      await fake.find((l) => l.port === 18080, "the fake's start");
    }
    it.page = (fn, ...args) => inPage(it.app.client, fn, ...args);
    it.until = (fn, what, timeout = 30000, ...args) => waitFor(() => it.page(fn, ...args), { timeout, interval: 50, what });
    // Starts the window on A's folders, in A's namespace, and shows the chat once its messages are there.
    it.open = async () => {
      it.app = await startApp({
        dirs: { root: a.dirs.root, home: a.dirs.home, data: a.dirs.data, runtime: a.dirs.run },
        netns: { pid: a.session.pid, nsenter: tools.nsenter },
        // A's own environment of the test network, less the folders that the window's run sets itself.
        env: { ...Object.fromEntries(Object.entries(a.env).filter(([k]) => !["HOME", "CORVELLA_HOME", "XDG_RUNTIME_DIR"].includes(k))),
          ANTHROPIC_API_KEY: undefined },
      });
      await waitFor(() => it.app.client.executeScript("return !!(window.WorkOn && typeof all === 'function' && " +
        "all().length && chats.some((c) => c.id === arguments[0] && !c.loading))", [chatId]),
      { timeout: 30000, what: "the page" });
      await it.page((id) => { show(chats.find((c) => c.id === id)); }, chatId);
    };
    // The window pairs with B by B's code, and B lets A work on it: {aAtB, bAtA}, the devices' records.
    it.pair = async () => {
      const { digits } = (await b.session.call("remote_code")).ok;
      const paired = await it.page((code) => window.__CORVELLA_INTERNALS__.invoke("sync_pair", { addr: "pc-b", code }), digits);
      if (paired !== "pc-b") throw new Error(`sync_pair answered ${JSON.stringify(paired)}`);
      const [aAtB] = b.devices().peers;
      const [bAtA] = a.devices().peers;
      const may = await b.session.call("remote_may", { id: aAtB.id, what: "work", on: true });
      if (may.ok !== null) throw new Error(`remote_may answered ${JSON.stringify(may)}`);
      return { aAtB, bAtA };
    };
    it.end = end;
    return it;
  } catch (e) {
    await end().catch(() => {});
    throw e;
  }
}
