// find_picture through corvella-cmd with the texts that need no network: an http address, a port other
// than 443, and a shop address of the retailer without a product number, none of which is ever fetched.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { cmdDirs, cmdEnv, command, notBuilt } from "./session.mjs";

describe("find_picture through corvella-cmd", { skip: notBuilt }, () => {
  test("refuses what is not a normal https address before any request", async () => {
    const dirs = cmdDirs("picture");
    const env = cmdEnv(dirs);
    for (const [address, want] of [
      ["http://127.0.0.1:9/pic.png", "Only normal https addresses work"],
      ["https://127.0.0.1:8443/pic.png", "Only normal https addresses work"],
      ["https://user@127.0.0.1/pic.png", "Only normal https addresses work"],
      ["https://www.bestbuy.com/site/searchpage.jsp?st=phones", "Best Buy does not show its pages to programs"],
      ["http://bestbuy.com/", "Best Buy does not show its pages to programs"],
      ["https://127.0.0.1/pic.png", "That address is not on the public internet"],
      ["https://example.com/" + "a".repeat(1500), "That address is too long"],
    ]) assert.equal((await command("find_picture", { address }, env)).error, want, address);
  });
});
