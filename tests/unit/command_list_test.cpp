// The folders' command lists in commands.json and the fingerprint of a lasting yes, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/app_state.h"
#include "core/application.h"
#include "core/command.h"
#include "core/commands.h"
#include "core/shell.h"
#include "page_calls.h"
#include "rules/commands.h"
#include "store/store.h"
#include "test_support.h"
#include "tools/tool_state.h"
#include "util/process.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::rules;
using corvella::test::read_file;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

json::array list_of(std::string_view text) { return parse_json(text).value().as_array(); }

struct Lists : ::testing::Test {
  TempDir data, work_dir;
  fs::path work = fs::canonical(work_dir.path);
  CommandStore store{data.path};

  std::string page(const fs::path& folder) { return to_json(command_list_for_page(store, folder)); }
};

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a bash script with its output into a file and gives that output; the script is ended when it
// takes more than 10 seconds.
std::string bash_output(const std::string& script) {
  static const fs::path bash = find_program("bash").value_or("/bin/bash");
  TempDir out;
  const fs::path file = out.path / "out";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
    ::execl(bash.c_str(), "bash", "--noprofile", "--norc", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "bash did not end: " << script;
  }
  return read_file(file);
}

// What sha256sum says of the stream that the fingerprint is made of, put together by hand in bash: the
// line, then for each named file its word, its length in 8 little-endian bytes and its contents.
std::string sha256sum_of(std::string_view line, const std::vector<std::pair<std::string, fs::path>>& files) {
  std::string script = "{ printf %s " + shell_quoted(line) + ";";
  for (const auto& [word, path] : files) {
    std::uint64_t n = fs::file_size(path);
    std::string length;
    for (int i = 0; i < 8; ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>((n >> (8 * i)) & 0xFF));
      length += hex;
    }
    script += " printf %s " + shell_quoted(word) + "; printf '" + length + "'; cat " + shell_quoted(path.string()) + ";";
  }
  script += " } | sha256sum";
  std::string out = bash_output(script);
  return out.substr(0, out.find(' '));
}

}  // namespace

TEST_F(Lists, TheFingerprintCoversTheLineAndEveryFileItsWordsName) {
  TempDir elsewhere;
  write_file(work / "test.sh", "echo hi\n");
  write_file(work / "my script.sh", std::string("a\0b", 3));
  write_file(elsewhere.path / "check.sh", "exit 0\n");
  fs::create_directories(work / "sub");
  fs::create_symlink(elsewhere.path / "check.sh", work / "linked.sh");
  const fs::path test = work / "test.sh", spaced = work / "my script.sh", outside = elsewhere.path / "check.sh";
  const std::string up = "../" + elsewhere.path.filename().string() + "/check.sh";
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, fs::path>> files;
  };
  const Case cases[] = {
      {"", {}},
      {"make check", {}},
      {"bash test.sh", {{"test.sh", test}}},
      {"test.sh bash", {{"test.sh", test}}},  // the same file, the word moved
      {"bash 'my script.sh'", {{"my script.sh", spaced}}},
      {"bash \"my script.sh\" sub", {{"my script.sh", spaced}}},  // a folder adds nothing
      {"bash 'my script.sh", {}},                                 // an unmatched quote joins nothing
      {"(bash test.sh)&&bash test.sh", {{"test.sh", test}, {"test.sh", test}}},
      {"bash " + test.string(), {{test.string(), test}}},
      // Scripts outside the folder count as much as those in it.
      {"bash " + outside.string(), {{outside.string(), outside}}},
      {"bash " + up, {{up, outside}}},
      {"bash linked.sh", {{"linked.sh", outside}}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_fingerprint(work, c.line), sha256sum_of(c.line, c.files)) << c.line;
  EXPECT_NE(command_fingerprint(work, "test.sh bash"), command_fingerprint(work, "bash test.sh"));

  std::string before = command_fingerprint(work, "bash test.sh"), linked = command_fingerprint(work, "bash linked.sh");
  EXPECT_EQ(command_fingerprint(work, "bash test.sh"), before);
  write_file(test, "echo hI\n");
  write_file(outside, "exit 1\n");
  EXPECT_NE(command_fingerprint(work, "bash test.sh"), before);
  EXPECT_NE(command_fingerprint(work, "bash linked.sh"), linked);
}

TEST_F(Lists, TheFingerprintReadsOnlyRegularFilesAndNeverWaits) {
  fs::create_symlink("/dev/zero", work / "zero");
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  for (const std::string line : {"cat zero", "cat /dev/zero", "cat pipe", "cat /dev/stdin", "cat ."}) {
    // A FIFO with no writer, or an endless device, would hang a plain read: the check has a time limit.
    auto done = std::async(std::launch::async, [&] { return command_fingerprint(work, line); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << line;
    EXPECT_EQ(done.get(), sha256_hex(line)) << line;
  }
}

TEST_F(Lists, AListIsSavedReadAndCheckedAsTheUserEditsIt) {
  auto saved = set_command_list(store, work, list_of(R"([{"name":" test ","run":" bash t.sh "},{"name":"build","run":"make","on":false}])"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(to_json(*saved), R"([{"name":"test","run":"bash t.sh","on":true,"allowed":false},)"
                             R"({"name":"build","run":"make","on":false,"allowed":false}])");
  EXPECT_EQ(allowed_commands(store, work), (std::vector<std::string>{"test"}));
  // Written for people to read: two-space indent, no line feed at the end.
  EXPECT_EQ(read_file(store.file), "{\n  \"" + work.string() +
                                       "\": [\n    {\n      \"name\": \"test\",\n      \"run\": \"bash t.sh\"\n    },\n"
                                       "    {\n      \"name\": \"build\",\n      \"run\": \"make\",\n      \"on\": false\n    }\n  ]\n}");

  EXPECT_FALSE(find_allowed_command(store, work, "build"));  // switched off
  EXPECT_FALSE(find_allowed_command(store, work, "Test"));   // letter case counts
  EXPECT_EQ(find_allowed_command(store, work, "build").error(), no_such_command_text);
  ASSERT_TRUE(find_allowed_command(store, work, "test"));

  // The yes counts while the script is unchanged, and survives a list that only switches a command.
  write_file(work / "t.sh", "echo 1");
  ASSERT_TRUE(save_command_yes(store, work, "test", command_fingerprint(work, "bash t.sh")));
  EXPECT_EQ(page(work).find(R"("name":"test","run":"bash t.sh","on":true,"allowed":true)") != std::string::npos, true);
  ASSERT_TRUE(set_command_list(store, work, list_of(R"([{"name":"test","run":"bash t.sh","on":false}])")));
  EXPECT_EQ(page(work), R"([{"name":"test","run":"bash t.sh","on":false,"allowed":true}])");
  write_file(work / "t.sh", "echo 2");
  EXPECT_EQ(page(work), R"([{"name":"test","run":"bash t.sh","on":false,"allowed":false}])");
  // A changed run line loses it.
  ASSERT_TRUE(save_command_yes(store, work, "test", command_fingerprint(work, "bash t.sh")));
  ASSERT_TRUE(set_command_list(store, work, list_of(R"([{"name":"test","run":"bash t.sh -v"}])")));
  EXPECT_EQ(read_file(store.file).find("\"ok\""), std::string::npos);
}

TEST_F(Lists, AListThatBreaksTheRulesIsRefusedAndChangesNothing) {
  ASSERT_TRUE(set_command_list(store, work, list_of(R"([{"name":"keep","run":"true"}])")));
  const std::string before = read_file(store.file);
  std::string fifty = "[";
  for (int i = 0; i < 51; ++i) fifty += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"(","run":"x"})";
  fifty += "]";
  const std::string control = "A command holds a control character (such as a zero byte). Take it out and it saves.";
  const std::pair<std::string, std::string> cases[] = {
      {fifty, "At most 50 commands"},
      {R"([{"name":"  ","run":"x"}])", "Every command needs a name and something to run"},
      {R"([{"name":"a"}])", "Every command needs a name and something to run"},
      {R"(["text"])", "Every command needs a name and something to run"},
      {R"([{"name":")" + std::string(61, 'n') + R"(","run":"x"}])", "A name can be 60 letters and a command 4,000"},
      {R"([{"name":"a","run":")" + std::string(4001, 'r') + R"("}])", "A name can be 60 letters and a command 4,000"},
      {R"([{"name":"Test","run":"x"},{"name":" tESt ","run":"y"}])", "Two commands are called tESt"},
      // A zero byte would cut the coding agent's instructions at the name, and the command line short.
      {R"([{"name":"te\u0000st","run":"x"}])", control},
      {R"([{"name":"te\u001bst","run":"x"}])", control},
      {R"([{"name":"test","run":"make\u0000; rm x"}])", control},
  };
  for (const auto& [list, error] : cases) {
    auto saved = set_command_list(store, work, list_of(list));
    ASSERT_FALSE(saved) << list;
    EXPECT_EQ(saved.error(), error);
    EXPECT_EQ(read_file(store.file), before);
  }
  // The longest allowed, in letters (not bytes).
  std::string name;
  for (int i = 0; i < 60; ++i) name += "é";
  EXPECT_TRUE(set_command_list(store, work, list_of(R"([{"name":")" + name + R"(","run":")" + std::string(4000, 'r') + R"("}])")));
}

TEST_F(Lists, AFolderIsFoundByItsExactPathAndAWorkCopyUsesItsMainFolder) {
  fs::path upper = work / "App", lower = work / "app", copy = work / "copy";
  for (const auto& p : {upper, lower, copy}) fs::create_directories(p);
  ASSERT_TRUE(set_command_list(store, upper, list_of(R"([{"name":"test","run":"bash t.sh"}])")));
  EXPECT_TRUE(allowed_commands(store, lower).empty());
  EXPECT_EQ(allowed_commands(store, upper.string() + "/"), (std::vector<std::string>{"test"}));

  write_file(data.path / "settings.json",
             R"({"copies":[{"path":")" + copy.string() + R"(/","main":")" + upper.string() + R"("}]})");
  EXPECT_EQ(allowed_commands(store, copy), (std::vector<std::string>{"test"}));
  // The yes is the main folder's entry, but whether it fits is seen in the copy's own files.
  write_file(upper / "t.sh", "main");
  write_file(copy / "t.sh", "copy");
  ASSERT_TRUE(save_command_yes(store, copy, "test", command_fingerprint(upper, "bash t.sh")));
  EXPECT_EQ(page(upper), R"([{"name":"test","run":"bash t.sh","on":true,"allowed":true}])");
  EXPECT_EQ(page(copy), R"([{"name":"test","run":"bash t.sh","on":true,"allowed":false}])");
}

TEST_F(Lists, ADamagedFileReadsAsNoCommandsAndIsKeptAsideBeforeTheNextSave) {
  const std::string damaged = R"({"/some/folder":[{"name":"keep","run":"make"}],)";
  write_file(store.file, damaged);
  EXPECT_TRUE(allowed_commands(store, work).empty());
  auto copies = [&] {
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(data.path))
      if (e.path().filename().string().starts_with("commands damaged ")) aside.push_back(read_file(e.path()));
    return aside;
  };
  // A yes finds no entry to go on, so the file is neither written nor copied.
  ASSERT_TRUE(save_command_yes(store, work, "keep", "f00d"));
  EXPECT_EQ(read_file(store.file), damaged);
  EXPECT_TRUE(copies().empty());
  ASSERT_TRUE(set_command_list(store, work, list_of(R"([{"name":"test","run":"true"}])")));
  EXPECT_EQ(copies(), (std::vector<std::string>{damaged}));
  EXPECT_EQ(allowed_commands(store, work), (std::vector<std::string>{"test"}));

  // Without a file a yes has nothing to go on and makes none.
  fs::remove(store.file);
  ASSERT_TRUE(save_command_yes(store, work, "test", "f00d"));
  EXPECT_FALSE(fs::exists(store.file));

  // A byte-order mark is read past; an entry without `on` is on, one without `run` is dropped.
  write_file(store.file, "\xEF\xBB\xBF{\"" + work.string() + R"(":[{"name":"a","run":"x"},{"name":"b"},7]})");
  EXPECT_EQ(allowed_commands(store, work), (std::vector<std::string>{"a"}));
}

namespace {

// The page's two commands through the command gateway, as the window calls them.
struct PageCommands {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path), data = root / "data", work = root / "work", other = root / "other";
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();

  PageCommands() {
    for (const auto& f : {data, work, other}) fs::create_directories(f);
    app->store = std::make_shared<Store>(data);
    app->runtime = &runtime;
    app->tools = hub::make_tool_state(data, nullptr).value();
    handle->registry.put(app);
    write_file(data / "settings.json", R"({"folders":[")" + work.string() + R"("]})");
  }
  Result<json::value> call(std::string name, json::object args) {
    return test::dispatch_call(handle, std::move(name), std::move(args), std::chrono::seconds(30));
  }
};

}  // namespace

TEST(CommandsPage, TheListGoesThroughAPickedFolderAndTheYesNeverComesFromThePage) {
  PageCommands p;
  const std::string folder = p.work.string();
  auto set = p.call("commands_set", {{"folder", folder},
                                     {"list", parse_json(R"([{"name":"Tests","run":"bash t.sh","ok":"forged"}])").value()}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(to_json(*set), R"([{"name":"Tests","run":"bash t.sh","on":true,"allowed":false}])");
  EXPECT_EQ(read_file(p.data / "commands.json").find("forged"), std::string::npos);
  auto got = p.call("commands_get", {{"folder", folder}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *set);
  const std::string saved = read_file(p.data / "commands.json");

  struct Refused {
    const char* command;
    json::object args;
    std::string text;  // empty: any refusal
  };
  const json::value list = parse_json(R"([{"name":"x","run":"y"}])").value();
  const Refused cases[] = {
      {"commands_get", {}, "Pick a folder first"},
      {"commands_get", {{"folder", nullptr}}, "Pick a folder first"},
      {"commands_set", {{"folder", nullptr}, {"list", list}}, "Pick a folder first"},
      {"commands_get", {{"folder", p.other.string()}}, ""},  // never picked
      {"commands_set", {{"folder", p.other.string()}, {"list", list}}, ""},
      {"commands_set", {{"folder", folder}, {"list", json::object{{"name", "x"}}}}, ""},  // not an array
  };
  for (const auto& c : cases) {
    auto r = p.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << json::serialize(c.args);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_NE(r.error(), "not found");
  }
  EXPECT_EQ(read_file(p.data / "commands.json"), saved);
}
