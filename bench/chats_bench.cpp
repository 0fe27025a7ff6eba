// The chat list's load and save end to end, from the dispatcher to the file: a list of 400 chats with
// 60 messages each (about 28 MB), saved with one message changed each time, and loaded. Beside them the
// steps that bound them: a copy of the arguments (which the dispatcher hands over without making), the
// store's write and the bare parse. It reports; it never fails because a machine is slow.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include "bench_support.h"
#include "chat_fixture.h"
#include "core/app_state.h"
#include "core/command.h"
#include "core/commands.h"
#include "root/setup.h"
#include "shell/chats.h"
#include "shell/own_window.h"
#include "store/store.h"
#include "sync/sync.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

// The table's entry once it points at the body; until then one with the same parameters.
const Command load_entry{"load", run_as_task(load), {state<App>("app"), state<sync::Sync>("sy")}};
const Command save_entry{"save",
                         run_as_task(save),
                         {state<App>("app"), state<sync::Sync>("sy"), state<own_window::Windows>("wins"),
                          calling_window, arg("chats", Kind::json), arg("last", Kind::json), arg("trio", Kind::json)}};

const Command& entry(const Command& ours) {
  const Command* wired = find_command(ours.name);
  return wired && wired->body.task != not_built_task ? *wired : ours;
}

// Milliseconds from handing the call over to its answer; the call's own arguments are made beforehand.
double timed_call(const AppHandle& app, const Command& command, json::value args) {
  std::promise<Result<json::value>> answer;
  Call call{std::string(command.name), std::move(args), std::string("main"),
            [&answer](Result<json::value> r) { answer.set_value(std::move(r)); }};
  auto start = bench::Clock::now();
  const Command& use = entry(command);
  if (&use == &command) run_command(use, app, std::move(call));
  else dispatch_command(app, call);
  auto result = answer.get_future().get();
  double ms = bench::ms_since(start);
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", std::string(command.name).c_str(), result.error().c_str());
    std::exit(0);
  }
  return ms;
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& dir = tmp.path;
  ::setenv("CORVELLA_HOME", dir.c_str(), 1);
  ::setenv("CORVELLA_HIDDEN", "1", 1);
  Runtime runtime;
  HeadlessShell shell;
  auto app = std::make_shared<Application>(shell, runtime, true);
  if (auto started = setup_app(app, nullptr); !started) {
    std::fprintf(stderr, "set-up failed: %s\n", started.error().c_str());
    return 0;
  }
  bool wired = &entry(save_entry) != &save_entry;

  json::value chats = bench::make_chats();
  std::string text = to_json(chats);
  auto args_for = [&](const json::value& list) {
    return json::value(json::object{{"chats", list}, {"last", json::object{{"kind", "auto"}}}, {"trio", nullptr}});
  };
  timed_call(app, save_entry, args_for(chats));  // the section exists from here on
  timed_call(app, load_entry, json::object());   // the one-time copy before sync

  // Each figure and its floors taken in turn, so that a load on the machine weighs on all alike. The
  // store's write goes to a section of its own, which the chat list's load never reads.
  const int runs = 10;
  Store& store = *app->state<App>()->store;
  std::vector<double> saves, loads, copies, writes, parses;
  for (int i = 0; i < runs; ++i) {
    auto& message = chats.at(i).at("panes").at(0).at("messages").at(59).as_object();
    message["text"] = "changed in run " + std::to_string(i);
    saves.push_back(timed_call(app, save_entry, args_for(chats)));
    loads.push_back(timed_call(app, load_entry, json::object()));
    auto a = bench::Clock::now();
    { json::value copy = chats; }  // NOLINT(performance-unnecessary-copy-initialization): the timed copy
    copies.push_back(bench::ms_since(a));
    a = bench::Clock::now();
    if (!store_write(store, "bench-floor", chats)) return 0;
    writes.push_back(bench::ms_since(a));
    a = bench::Clock::now();
    { auto v = parse_json(text); }
    parses.push_back(bench::ms_since(a));
  }

  std::printf("chat list: %.1f MB (400 chats x 60 messages), medians of %d runs taken in turn%s\n",
              static_cast<double>(text.size()) / 1e6, runs, wired ? "" : " (bodies run beside the table)");
  std::printf("save, one message changed   %8.1f ms\n", bench::median(saves));
  std::printf("load                        %8.1f ms\n", bench::median(loads));
  std::printf("  argument copy + free      %8.1f ms  (a copy of \"chats\"; the dispatcher moves it instead)\n",
              bench::median(copies));
  std::printf("  store write               %8.1f ms  (serialise, write, flush, rename)\n", bench::median(writes));
  std::printf("  parse                     %8.1f ms  (what load's read costs)\n", bench::median(parses));
  runtime.stop();
}
