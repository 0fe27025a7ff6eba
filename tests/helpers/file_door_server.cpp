// Child program for the SDK test of the agents' file tools: the real tool server with its real
// dispatcher over a small fixture folder, one door of each kind, each pane with a running answer.
// It writes one JSON line {"folder", "doors": {kind: address}, "catalogue": {kind: tools}}, then one
// line {"pane", "news"} for every news item a tool sends, and serves until its input closes.
//
// With the argument "notes" it serves the skill and note tools instead: a fixture skill folder handed to
// the tool state as its skills list, a fixture projects.json in the data folder (which is then
// CORVELLA_HOME), and claude doors of panes linked to its projects. Its first line then also holds "data"
// and "skills"; its input takes lines "decide ID ANSWER" (a card's answer), "stop PANE" (the pane's
// answer is stopped, and a new one starts) and "screen PANE" (screen help on for the pane).
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "hub/dispatch.h"
#include "hub/server.h"
#include "projects/projects.h"
#include "rules/skills.h"
#include "screen/mod.h"
#include "servers/links.h"
#include "tools/approval.h"
#include "tools/catalogue.h"
#include "tools/pane_tools.h"
#include "util/http.h"

using namespace corvella;
using namespace corvella::hub;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

std::mutex out_lock;

void print_line(const json::value& line) {
  std::lock_guard hold(out_lock);
  std::printf("%s\n", json::serialize(line).c_str());
  std::fflush(stdout);
}

// The skill "review" beside a folder that is not the skill's, and the projects of the note tests.
std::shared_ptr<rules::SkillsList> note_fixture(const fs::path& data) {
  fs::path skills = data / "skills", review = skills / "review";
  write(review / "SKILL.md", "Check every line.\n");
  write(review / "references" / "api.md", "The API, in short.\n");
  write(review / "big.md", std::string(299'999, 'a') + "\n");
  write(review / "bigger.md", std::string(300'000, 'a') + "\n");
  write(review / "utf16.md", std::string("\xff\xfeH\0i\0", 6));
  write(review / ".git" / "config", "[core]\n");
  write(review / ".env", "KEY=secret\n");
  write(skills / "other" / "notes.md", "Not the skill's.\n");
  fs::create_symlink("references/api.md", review / "inside.md");
  fs::create_symlink("../other/notes.md", review / "out.md");
  fs::create_symlink("../other", review / "away");

  auto list = std::make_shared<rules::SkillsList>();
  list->scanned = true;
  list->skills.push_back({"review", review, "Claude"});
  list->skills.push_back({"vanished", skills / "vanished", "Claude"});

  std::string words;
  for (int i = 0; i < 997; ++i) words += (i ? " w" : "w") + std::to_string(i);
  json::array projects{
      json::object{{"id", "p-notes"}, {"name", "Notes demo"}, {"folder", nullptr}, {"notes", "- Keep it short"}},
      json::object{{"id", "p-full"}, {"name", "Full"}, {"notes", words}},
      json::object{{"id", "p-bare"}, {"name", ""}, {"notes", ""}}};
  write(data / "projects.json", to_json(json::object{{"v", 1}, {"list", projects}, {"keep", "me"}}));
  projects::set_pane_project("pane-notes", "p-notes");
  projects::set_pane_project("pane-full", "p-full");
  projects::set_pane_project("pane-bare", "p-bare");
  projects::set_pane_project("pane-gone", "p-deleted");
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  // "servers NODE SCRIPT [ARGS...]": the note fixture, and the user's tool server "My Server" (SCRIPT with
  // ARGS over stdio) with a data store for its "always" answers; a line "args EXTRA" then adds EXTRA to its
  // arguments, and "web URL" adds the server "Web" at URL over HTTP.
  const bool servers = argc > 3 && std::string_view(argv[1]) == "servers";
  const bool notes = servers || (argc > 1 && std::string_view(argv[1]) == "notes");
  char made[] = "/tmp/corvella-file-doors-XXXXXX";
  if (!::mkdtemp(made)) return 1;
  fs::path data = fs::canonical(made);
  fs::path folder = data / "work";
  fs::create_directories(data / "pictures");
  write(folder / "notes.txt", "first line\nsecond line\nthird line\n");
  write(folder / "src" / "main.c", "int main(void) { return 0; }\n");
  write(folder / ".env", "KEY=secret\n");
  write(folder / ".git" / "config", "[core]\n");
  // The smallest PNG: 1x1, one grey pixel.
  write(folder / "dot.png", from_hex("89504e470d0a1a0a0000000d49484452000000010000000108000000003a7e9b55"
                                    "0000000a49444154789c636800000082008177cd72b60000000049454e44ae426082"));

  asio::io_context io;
  asio::thread_pool pool(2);
  auto state = make_tool_state(data, nullptr);
  if (!state) {
    std::fprintf(stderr, "file_door_server: %s\n", state.error().c_str());
    return 1;
  }
  (*state)->blocking = [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); };
  if (auto served = serve_tool_server(io, *state); !served) {
    std::fprintf(stderr, "file_door_server: %s\n", served.error().c_str());
    return 1;
  }

  std::shared_ptr<rules::SkillsList> skills;
  if (notes) {
    ::setenv("CORVELLA_HOME", data.c_str(), 1);
    skills = note_fixture(data);
    (*state)->skills = skills;
  }
  auto my_server = [&](std::vector<std::string> extra) {
    hub::ToolServer server;
    server.name = "My Server";
    server.kind = "stdio";
    server.command = argv[2];
    server.args.assign(argv + 3, argv + argc);
    server.args.insert(server.args.end(), extra.begin(), extra.end());
    server.env = {{"SDK_FIXTURE_VALUE", "from the settings"}};
    std::unique_lock hold(skills->servers.servers_lock);
    skills->servers.servers.erase(skills->servers.servers.begin());
    skills->servers.servers.insert(skills->servers.servers.begin(), server);
  };
  if (servers) {
    skills->store = std::make_shared<Store>(data);
    skills->servers.servers.resize(1);
    my_server({});
  }
  auto answering = [&](const std::string& pane) {
    tools::set_pane_tool_folder(**state, pane, folder, [pane](json::value news) {
      print_line(json::object{{"pane", pane}, {"news", std::move(news)}});
    });
  };
  json::object doors, catalogue;
  std::vector<std::pair<std::string, std::string>> opened;  // kind, pane
  if (notes) {
    for (std::string name : {"notes", "full", "bare", "gone", "none"}) opened.emplace_back("claude", "pane-" + name);
    opened.emplace_back("draw", "pane-draw");
    projects::set_pane_project("pane-draw", "p-notes");
  } else {
    for (std::string kind : {"claude", "gemini", "draw", "local"}) opened.emplace_back(kind, "pane-" + kind);
  }
  for (const auto& [kind, pane] : opened) {
    std::string key = notes ? pane.substr(5) : kind;
    doors[key] = open_tool_door(**state, pane, folder, kind);
    catalogue[key] = notes ? door_tool_list(**state, *find_door(**state, doors[key].as_string().subview().substr(
                                                                    doors[key].as_string().subview().rfind('/') + 1)))
                           : tools::tool_definitions(kind, {});
    answering(pane);
  }
  json::object first{{"folder", folder.string()}, {"doors", doors}, {"catalogue", catalogue}};
  if (notes) {
    first["data"] = data.string();
    first["skills"] = (data / "skills").string();
  }
  print_line(first);

  if (notes) {
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream words(line);
      std::string what, a, b;
      words >> what >> a >> b;
      if (what == "decide") tools::answer_card(**state, a, b);
      if (what == "stop") {
        tools::forget_pane_tools(**state, a);
        answering(a);
      }
      if (what == "screen") screen::set_pane_screen(a, true, screen::ScreenMode::DryRun);
      if (what == "args") my_server({a});
      if (what == "web") {  // the server "Web" at that address
        hub::ToolServer web;
        web.name = "Web";
        web.kind = "http";
        web.url = a;
        std::unique_lock hold(skills->servers.servers_lock);
        skills->servers.servers.push_back(web);
      }
      // Said once the line is taken, so a test can wait for a change of settings, for the new answer
      // after a stop or for screen help, before its next call.
      if (what == "args" || what == "web" || what == "stop" || what == "screen") print_line(json::object{{"told", what}});
    }
    if (skills) hub::stop_all_tool_servers(skills->servers);
    // A transfer's end is told from the HTTP client's own thread, which must be done with the loop first.
    corvella::http::settle(io);
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  } else {
    test::serve_until_input_closes(io);
  }
  pool.join();
  std::error_code ec;
  fs::remove_all(data, ec);
}
