#pragma once
// How the agent's browser tools see and work a pane's page: small scripts run in a script world of our
// own (the page's scripts can neither see nor replace what they call), the numbered list of what can
// be clicked or typed in, and the report the agent reads, with addresses shown without their secrets.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "browser/browser.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::browser {

// The script world our page scripts run in.
inline constexpr std::string_view script_world = "corvella";

// What the agent is told on a sign-in page.
inline constexpr std::string_view signin_text =
    "This is a sign-in page. You may not type in it or press its buttons, and never type a password. Stop here: "
    "tell the user to sign in themselves in the Browser panel, and to tell you when to go on.";

// The body wrapped with the prelude and the catch that turns a throw into {bad: message}.
std::string wrap_page_script(std::string_view body);
std::string snapshot_script();
std::string click_script(std::uint64_t n);
std::string type_script(std::uint64_t n, std::string_view text, bool enter);

// The page's answer as the scripts give it: a JSON text, read once more when it is a JSON string.
// "bad" answers become "The page said: ..."; nothing usable becomes the still-loading text.
Result<json::value> read_script_answer(std::string_view answer);

// Runs the wrapped script in the view of that label, in our world, waiting at most 10 seconds.
asio::awaitable<Result<json::value>> run_page_script(std::shared_ptr<Browser> browser, std::string label, std::string script);
// Runs the script in the page's own world, where the page can answer anything: only for reading what
// the page itself keeps, such as its logged errors.
asio::awaitable<Result<json::value>> run_page_world_script(std::shared_ptr<Browser> browser, std::string label,
                                                           std::string script);

struct Snapshot {
  std::string window;
  json::value page;  // the snapshot object
};
// The pane's window and a fresh snapshot, in up to three tries 500 ms apart.
asio::awaitable<Result<Snapshot>> page_snapshot(std::shared_ptr<Browser> browser, std::string pane);

// The text the agent reads. Takes the pane's blocked address, and on a sign-in page tells the main page.
std::string page_report(Browser& browser, std::string_view pane, const json::value& snapshot);

// The address without user name, password and fragment, with the values of secret-looking query
// parameters masked; text that is no address is cut before its first "?" or "#".
std::string address_for_agent(std::string_view address);

// The page's logged errors as kept for the report: at most 20 strings of at most 300 characters.
json::array page_errors(const json::value& read);

// The "ref" argument as an element number of 1 or more.
Result<std::uint64_t> read_ref(const json::value& arguments);

}  // namespace corvella::browser
