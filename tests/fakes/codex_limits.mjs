// A stand-in for `codex app-server` that answers the account's rate limits as a signed-in account would;
// the real one needs a real login for them. Any other request gets an empty result.
import { createInterface } from "node:readline";

const limits = {
  rateLimits: {
    primary: { usedPercent: 37.5, windowDurationMins: 300, resetsAt: 1767225600 },
    secondary: { usedPercent: 12, windowDurationMins: 10080, resetsAt: 1767830400.5 },
    credits: { hasCredits: false },
  },
  rateLimitResetCredits: { availableCount: 1, credits: [{ status: "available", grantedAt: 1767000000, expiresAt: 1769000000 }] },
};

createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.id === undefined || !m.method) return;
  const result = m.method === "account/rateLimits/read" ? limits : {};
  process.stdout.write(JSON.stringify({ id: m.id, result }) + "\n");
});
