// How a process of ours ended, held to a clean end: status 0 and no signal, and no sanitizer's report in
// what it printed (under the sanitizers a report may leave the status alone or make it 66).
import assert from "node:assert/strict";

const report = /SUMMARY: \w+Sanitizer/;

const tail = (said) => (said ? said.slice(-3000) : "nothing");

// Fails naming `what` and how it ended unless it ended cleanly; `anyStatus` lets a status of its own
// through (a one-shot command's refusal), never a signal, a sanitizer's status or its report.
export function assertCleanEnd(how, what, said = "", { anyStatus = false } = {}) {
  if (how.signal) assert.fail(`${what} was ended by ${how.signal}; it printed: ${tail(said)}`);
  if (how.code === 66) assert.fail(`${what} ended with status 66, a sanitizer's report; it printed: ${tail(said)}`);
  if (!anyStatus && how.code !== 0) assert.fail(`${what} ended with status ${how.code}; it printed: ${tail(said)}`);
  if (report.test(said)) assert.fail(`${what} printed a sanitizer's report: ${tail(said)}`);
  return how;
}
