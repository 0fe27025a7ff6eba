#pragma once
// A project's local development server, run for one chat pane and shown in the pane's browser: one run
// at a time per pane, in a process group of its own, from its argument list; its output goes to the
// main page as it comes, and Stop (or a new start, or the pane's browser closing) ends the whole tree.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "browser/browser.h"
#include "browser/dev_launch.h"

namespace corvella::browser {

// The last 60 lines of a text, without the white space at its end, joined by line feeds.
std::string last_output_lines(std::string_view text);

// What one run keeps while it handles its output lines.
struct DevRun {
  std::string pane;
  std::weak_ptr<Browser> browser;
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::mutex send_lock;  // the line reader and the held output's sender
  bool held = false;     // output came that the page has not been sent
  bool over = false;     // the run has ended: nothing more is sent as running
};

// One line of the server's output: kept, written to the pane's record, searched for the page's address
// until it is shown, and sent to the main page at most every 300 ms.
void on_dev_output_line(std::string& output, DevRun& run, std::string_view line);

// Sends what output the last 300 ms held back, once the 300 ms since the last send are over: a server
// that prints its lines in a burst and falls silent still shows them all.
void send_held_dev_output(DevRun& run);

// The run: starts the server, follows it until it ends or the stop is cancelled, and tells the main page.
asio::awaitable<void> open_dev_server(std::string pane, DevLaunch launch, std::weak_ptr<Browser> browser,
                                      StopToken stop);

asio::awaitable<Result<json::value>> browser_dev(Context& ctx);
asio::awaitable<Result<json::value>> browser_dev_start(Context& ctx);
asio::awaitable<Result<json::value>> browser_dev_stop(Context& ctx);

}  // namespace corvella::browser
