// corvella-cmd NAME 'JSON': runs one backend command against the data folder in CORVELLA_HOME, without
// windows, and prints its JSON answer, or its failure sentence with exit code 1. "-" in place of the JSON
// reads the arguments from standard input (a chat list is larger than one command-line argument may be).
// The command runs as if called from the main window.
#include <future>
#include <iostream>
#include <iterator>
#include <string>

#include "shell/command.h"
#include "shell/setup.h"

using namespace corvella;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: corvella-cmd NAME ['JSON' | -]\n";
    return 2;
  }
  std::string text = argc == 3 ? argv[2] : "{}";
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
  auto args = parse_json(text);
  if (!args) {
    std::cerr << "The arguments are not JSON: " << args.error() << "\n";
    return 2;
  }

  Runtime runtime;
  HeadlessShell shell;
  auto app = std::make_shared<Application>(shell, runtime, hidden_run());
  if (auto started = setup_app(app, nullptr); !started) {
    std::cerr << "Corvella could not start: " << started.error() << "\n";
    return 101;
  }

  std::promise<Result<json::value>> answer;
  Call call{argv[1], std::move(*args), std::string("main"),
            [&answer](Result<json::value> r) { answer.set_value(std::move(r)); }};
  if (!dispatch_command(app, call)) {
    std::cout << "Command " << argv[1] << " not found\n";
    return 1;
  }
  auto result = answer.get_future().get();
  runtime.stop();
  if (!result) {
    std::cout << result.error() << "\n";
    return 1;
  }
  std::cout << json::serialize(*result) << "\n";
  return 0;
}
