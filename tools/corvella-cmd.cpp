// corvella-cmd [--events] NAME 'JSON': runs one backend command against the data folder in CORVELLA_HOME,
// without windows, and prints its JSON answer, or its failure sentence with exit code 1. "-" in place of
// the JSON reads the arguments from standard input (a chat list is larger than one command-line argument
// may be). The command runs as if called from the main window.
//
// --events also prints every event the run sends, one JSON line {"event", "payload"} each, after the
// answer; for `ask` it waits until the question's end has arrived.
#include <condition_variable>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "shell/command.h"
#include "shell/setup.h"

using namespace corvella;

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  bool events = !words.empty() && words.front() == "--events";
  if (events) words.erase(words.begin());
  if (words.empty() || words.size() > 2) {
    std::cerr << "usage: corvella-cmd [--events] NAME ['JSON' | -]\n";
    return 2;
  }
  const std::string& name = words[0];
  std::string text = words.size() == 2 ? words[1] : "{}";
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
  auto args = parse_json(text);
  if (!args) {
    std::cerr << "The arguments are not JSON: " << args.error() << "\n";
    return 2;
  }
  std::string pane;
  if (const auto* p = args->is_object() ? args->get_object().if_contains("pane") : nullptr; p && p->is_string())
    pane = p->get_string();

  // Events are held until the answer is printed, so the answer is always the first line.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool ended = false;
  Runtime runtime;
  HeadlessShell shell;
  if (events) {
    shell.listen([&](const HeadlessShell::Sent& sent) {
      std::lock_guard hold(lock);
      lines.push_back(to_json(json::object{{"event", sent.event}, {"payload", sent.payload}}));
      const json::value* end = sent.event == "reply" ? member(sent.payload, "end") : nullptr;
      if (end && text_member(sent.payload, "pane") == pane) ended = true;
      changed.notify_all();
    });
  }
  auto app = std::make_shared<Application>(shell, runtime, hidden_run());
  if (auto started = setup_app(app, nullptr); !started) {
    std::cerr << "Corvella could not start: " << started.error() << "\n";
    return 101;
  }

  std::promise<Result<json::value>> answer;
  Call call{name, std::move(*args), std::string("main"),
            [&answer](Result<json::value> r) { answer.set_value(std::move(r)); }};
  if (!dispatch_command(app, call)) {
    std::cout << "Command " << name << " not found\n";
    return 1;
  }
  auto result = answer.get_future().get();
  if (!result) {
    std::cout << result.error() << "\n";
  } else {
    std::cout << json::serialize(*result) << "\n";
  }
  if (events) {
    // Printed as they come, so a long answer can be followed live.
    bool wait = result && name == "ask";
    std::size_t printed = 0;
    std::unique_lock hold(lock);
    while (true) {
      for (; printed < lines.size(); ++printed) std::cout << lines[printed] << std::endl;
      if (!wait || ended) break;
      changed.wait(hold, [&] { return ended || printed < lines.size(); });
    }
  }
  std::cout.flush();
  runtime.stop();
  return result ? 0 : 1;
}
