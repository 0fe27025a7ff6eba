// The floor for tool_servers_bench: reading the same settings files and parsing the JSON ones, in Node.
// Arguments: the number of passes, then the files. Prints the median milliseconds of one pass.
import { readFileSync } from "node:fs";

const [passes, ...files] = process.argv.slice(2);
const times = [];
let kept = 0;
for (let i = 0; i < Number(passes); i++) {
  const start = process.hrtime.bigint();
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    kept += file.endsWith(".json") ? Object.keys(JSON.parse(text)).length : text.length;
  }
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ ms: times[times.length >> 1], kept }));
