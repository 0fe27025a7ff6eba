// The folders' command lists in commands.json and the fingerprint of a lasting yes, on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "rules/commands.h"
#include "test_support.h"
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

// The digest of the bytes the fingerprint is made of: the line, then word, 8-byte length, contents.
std::string digest_of(std::string_view line, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string bytes(line);
  for (const auto& [word, contents] : files) {
    bytes += word;
    std::uint64_t n = contents.size();
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
    bytes += contents;
  }
  return sha256_hex(bytes);
}

}  // namespace

TEST_F(Lists, TheFingerprintCoversTheLineAndEveryFileItsWordsName) {
  write_file(work / "test.sh", "echo hi\n");
  write_file(work / "my script.sh", "x");
  fs::create_directories(work / "sub");
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const Case cases[] = {
      {"", {}},
      {"make check", {}},
      {"bash test.sh", {{"test.sh", "echo hi\n"}}},
      {"bash 'my script.sh'", {{"my script.sh", "x"}}},
      {"bash \"my script.sh\" sub", {{"my script.sh", "x"}}},  // a folder adds nothing
      {"bash 'my script.sh", {}},                              // an unmatched quote joins nothing
      {"bash " + (work / "test.sh").string(), {{(work / "test.sh").string(), "echo hi\n"}}},
      {"(bash test.sh)&&true", {{"test.sh", "echo hi\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_fingerprint(work, c.line), digest_of(c.line, c.files)) << c.line;

  std::string before = command_fingerprint(work, "bash test.sh");
  EXPECT_EQ(command_fingerprint(work, "bash test.sh"), before);
  write_file(work / "test.sh", "echo hI\n");
  EXPECT_NE(command_fingerprint(work, "bash test.sh"), before);
  EXPECT_NE(command_fingerprint(work, "test.sh bash"), command_fingerprint(work, "bash test.sh"));
}

TEST_F(Lists, TheFingerprintReadsOnlyPlainFilesInsideTheFolder) {
  TempDir outside;
  write_file(outside.path / "secret.txt", "outside");
  fs::create_symlink(outside.path / "secret.txt", work / "link.txt");
  fs::create_symlink("/dev/zero", work / "zero");
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  const std::string lines[] = {
      "cat link.txt", "cat zero", "cat /dev/zero", "cat pipe", "cat ../" + outside.path.filename().string(),
      "cat " + (outside.path / "secret.txt").string(),
  };
  for (const auto& line : lines) {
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
  const std::pair<std::string, std::string> cases[] = {
      {fifty, "At most 50 commands"},
      {R"([{"name":"  ","run":"x"}])", "Every command needs a name and something to run"},
      {R"([{"name":"a"}])", "Every command needs a name and something to run"},
      {R"(["text"])", "Every command needs a name and something to run"},
      {R"([{"name":")" + std::string(61, 'n') + R"(","run":"x"}])", "A name can be 60 letters and a command 4,000"},
      {R"([{"name":"a","run":")" + std::string(4001, 'r') + R"("}])", "A name can be 60 letters and a command 4,000"},
      {R"([{"name":"Test","run":"x"},{"name":" tESt ","run":"y"}])", "Two commands are called tESt"},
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
  ASSERT_TRUE(set_command_list(store, work, list_of(R"([{"name":"test","run":"true"}])")));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(data.path))
    if (e.path().filename().string().starts_with("commands damaged ")) aside.push_back(read_file(e.path()));
  EXPECT_EQ(aside, (std::vector<std::string>{damaged}));
  EXPECT_EQ(allowed_commands(store, work), (std::vector<std::string>{"test"}));

  // A byte-order mark is read past; an entry without `on` is on, one without `run` is dropped.
  write_file(store.file, "\xEF\xBB\xBF{\"" + work.string() + R"(":[{"name":"a","run":"x"},{"name":"b"},7]})");
  EXPECT_EQ(allowed_commands(store, work), (std::vector<std::string>{"a"}));
}
