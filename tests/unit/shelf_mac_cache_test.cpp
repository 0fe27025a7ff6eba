// The Macs' cache and its merge into this computer's Claude list, and run_on_mac through a stand-in ssh.
#include "shelf/mac_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shelf/mac_run.h"
#include "shelf/macs.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::shelf;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

json::value parsed(std::string_view text) { return json::parse(text); }

// The text must hold a JSON array, since as_array throws on anything else. With online left out,
// the Mac's chats come out of the merge marked offline.
MacGroups mac(std::string host, std::string name, std::string_view groups, bool online = false) {
  return {std::move(host), std::move(name), parsed(groups).as_array(), online};
}

// The ids of each group's chats, "group:id,id|group:…".
std::string shape(const json::array& groups) {
  // A group or chat without an id shows as "?", so a lost id stays visible in the compared string.
  std::string out;
  for (const auto& g : groups) {
    if (!out.empty()) out += "|";
    out += std::string(text_member(g, "id").value_or("?")) + ":";
    bool first = true;
    for (const auto& c : g.at("chats").as_array()) {
      out += (first ? "" : ",") + std::string(text_member(c, "id").value_or("?"));
      first = false;
    }
  }
  return out;
}

TEST(MacMerge, GroupsMatchByIdThenNameAndMacsGetTheirOwn) {
  const auto local = parsed(R"([
    {"id":"s1","name":"Work","closed":false,"by_hand":false,"hand":[],"chats":[{"id":"l1","at":50}]},
    {"id":"sessions","name":"Recents","closed":false,"by_hand":false,"hand":[],"chats":[{"id":"l2","at":10}]}])");
  // "other" has no local id to match and joins s1 by its name, Work. "x" is named Recents like the
  // local "sessions" group, yet its chat n1 lands in the Mac's own group, so that name alone does
  // not match there. The empty group and the plain string add nothing.
  const auto one = mac("m1", "Mac mini", R"([
    {"id":"pinned","name":"Pinned","closed":true,"chats":[{"id":"p1","at":5}]},
    {"id":"other","name":"Work","chats":[{"id":"w1","at":70},{"id":"w2"}]},
    {"id":"sessions","name":"Recents","chats":[{"id":"r1","at":20}]},
    {"id":"x","name":"Recents","chats":[{"id":"n1","at":1}]},
    {"id":"empty","name":"Nothing","chats":[]},
    "not a group",
    {"id":"y","name":"Own","chats":[{"title":"no id","at":3}]}])");
  const auto two = mac("m2", "iMac", R"([{"id":"pinned","name":"Pinned","chats":[{"id":"p2","at":9}]}])", true);
  const auto merged = merge_mac_groups(local.as_array(), {one, two});
  // Times decide the order across Macs: p2 at 9 precedes p1 at 5 although its Mac is passed
  // second. w2 has no time and comes last. The chat without an id keeps the bare prefix "mac:m1:"
  // and, at 3, stands before n1 at 1.
  EXPECT_EQ(shape(merged),
            "pinned:mac:m2:p2,mac:m1:p1|s1:mac:m1:w1,l1,mac:m1:w2|sessions:mac:m1:r1,l2|mac:m1:mac:m1:,mac:m1:n1");
  // The new Pinned group keeps the Mac's folding; the Mac's own group carries its name.
  EXPECT_EQ(merged[0].at("closed"), json::value(true));
  EXPECT_EQ(merged[0].at("name"), json::value("Pinned"));
  // rfind with position 0 can match only at the start, so this compares the opening members of the
  // group and leaves its chats out.
  EXPECT_EQ(json::serialize(merged[3]).rfind(
                R"({"id":"mac:m1","name":"Mac mini","closed":false,"by_hand":false,"hand":[],"mac":"Mac mini",)", 0),
            0U);
  // A member the Mac did not send is written as null, not left out, so title and folder are
  // present in each merged chat of this kind.
  EXPECT_EQ(json::serialize(merged[1].at("chats").at(0)),
            R"({"id":"mac:m1:w1","title":null,"at":70,"folder":null,"mac":"Mac mini","host":"m1","offline":true})");
  EXPECT_EQ(merged[0].at("chats").at(0).at("offline"), json::value(false));
}

TEST(MacMerge, SortsByTimeThenByHandOnlyWhereMacChatsAre) {
  // In "h" the times alone would give c, a, b (40, 30, 10); the expected c, b, a shows the hand
  // order overriding them. The 7 in "hand" is not an id and must be passed over. "u" gets no Mac
  // chats, so it keeps k before j although j is newer.
  const auto local = parsed(R"([
    {"id":"h","name":"Hand","by_hand":true,"hand":["b",7,"a"],"chats":[{"id":"a","at":30}]},
    {"id":"t","name":"Times","by_hand":false,"chats":[{"id":"z","at":1},{"id":"y","at":2}]},
    {"id":"u","name":"Untouched","chats":[{"id":"k","at":1},{"id":"j","at":2}]}])");
  // Only whole, non-negative numbers that fit count as times. Otherwise 2.5 would stand between 3
  // and 2, and 18446744073709551615 would lead the group. Instead f, big and neg follow z, the
  // chat with time 1, in the order they were sent.
  const auto m = mac("m", "Mac", R"([
    {"id":"h","chats":[{"id":"c","at":40},{"id":"b","at":10}]},
    {"id":"t","chats":[{"id":"f","at":2.5},{"id":"big","at":18446744073709551615},{"id":"neg","at":-1},
                        {"id":"late","at":3}]}])");
  EXPECT_EQ(shape(merge_mac_groups(local.as_array(), {m})),
            "h:mac:m:c,mac:m:b,a|t:mac:m:late,y,z,mac:m:f,mac:m:big,mac:m:neg|u:k,j");
}

TEST(MacScript, ListingScriptAndItsLines) {
  // The Mac runs exactly these bytes.
  EXPECT_EQ(mac_listing_script.size(), 609U);
  // The hash changes with a single space, so an intended edit of the script has to update both the
  // size and this value.
  EXPECT_EQ(sha256_hex(mac_listing_script), "35f37bcc7e7bbadeeb94de6f5a49e085ccd1de461cd3de4046046c1bb38bfbb9");
  // Of these seven lines only the three objects whose scope is a string are kept, and the carriage
  // return before a line end does no harm. A missing chat becomes null and a chat of 1 is passed
  // on as it is, so callers must check the type themselves.
  const auto lines = read_mac_script_lines(
      "{\"dframe-group-scopes\":null}\njunk\n{\"scope\":\"a/b\",\"chat\":{\"sessionId\":\"s\"}}\r\n"
      "{\"scope\":7}\n[1]\n{\"scope\":\"c/d\"}\n{\"scope\":\"e/f\",\"chat\":1}");
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].first, "a/b");
  EXPECT_EQ(json::serialize(lines[0].second), R"({"sessionId":"s"})");
  EXPECT_TRUE(lines[1].second.is_null());
  EXPECT_EQ(lines[2].second, json::value(1));
  // The result has a fixed order of id, title, at whatever the order of the input; a missing title
  // becomes null, and other members are dropped.
  EXPECT_EQ(json::serialize(trim_chat(parsed(R"({"at":1,"folder":"/x","id":"i","more":2})"))),
            R"({"id":"i","title":null,"at":1})");
}

TEST(MacChatIds, OnlyAMacAndAUuidSessionSplit) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  using Split = std::optional<std::pair<std::string, std::string>>;
  // The session part is returned in the spelling it came in: without hyphens, in braces or with
  // the urn prefix. An empty host is accepted here, so a successful split does not mean that the
  // host is a listed Mac. The refused rows have text after the UUID, no UUID, no "local_" or no
  // host part.
  for (const auto& [id, want] : std::vector<std::pair<std::string, Split>>{
           {"mac:mini:local_" + u, Split({"mini", "local_" + u})},
           {"mac::local_0F8FAD5BD9CB469FA16570867728950E", Split({"", "local_0F8FAD5BD9CB469FA16570867728950E"})},
           {"mac:mini:local_{" + u + "}", Split({"mini", "local_{" + u + "}"})},
           {"mac:mini:local_urn:uuid:" + u, Split({"mini", "local_urn:uuid:" + u})},
           {"mac:mini:local_" + u + ";rm", std::nullopt},
           {"mac:mini:local_x", std::nullopt},
           {"mac:mini:" + u, std::nullopt},
           {"mac:local_" + u, std::nullopt},
           {"local_" + u, std::nullopt}})
    EXPECT_EQ(split_mac_chat_id(id), want) << id;
}

struct MacCacheFile : ::testing::Test {
  // The directory is declared first because the members below build their paths from it while they
  // are being constructed.
  TempDir tmp;
  fs::path data = tmp.path / "data";
  ScopedEnv home{"HOME", tmp.path.c_str()};
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  MacCacheFile() {
    // The loaded cache outlives a single test, so it is dropped here and again in the destructor;
    // otherwise a test would see the groups of the one before it.
    forget_mac_cache();
    fs::create_directories(data);
    fs::create_directories(tmp.path / ".ssh");
    // Tests rely on exactly these three hosts being listed: cache entries for other names are left
    // out, and "mac-four" counts as unknown.
    test::write_file(tmp.path / ".ssh/config", "Host mac-one\nHost mac-two\nHost mac-three\n");
  }
  ~MacCacheFile() override { forget_mac_cache(); }
  std::string answer() {
    std::string out;
    for (const auto& m : cached_mac_groups(data))
      out += m.host + "=" + m.name + ":" + std::to_string(m.groups.size()) + (m.online ? " online" : "") + ";";
    return out;
  }
};

TEST_F(MacCacheFile, LoadedOncePerRunWhateverItHolds) {
  // Text that is not JSON, or whose root is not an object, gives no Macs at all. In the last row
  // the order and names come from the ssh configuration, so "Old" is not used and "gone" is
  // dropped, while a Mac whose entry has no usable groups is still listed with 0.
  for (auto [bytes, want] : std::vector<std::pair<std::string, std::string>>{
           {"not json", ""},
           {"[{\"mac-one\":{}}]", ""},
           {R"({"mac-two":{"name":"Old","groups":[1,2]},"mac-one":{"name":3},"gone":{"groups":[1]},"mac-three":[]})",
            "mac-one=Mac one:0;mac-two=Mac two:2;mac-three=Mac three:0;"}}) {
    // Without this the second row would be answered from what the first one loaded.
    forget_mac_cache();
    test::write_file(data / mac_cache_file, bytes);
    EXPECT_EQ(answer(), want) << bytes;
  }
  // Not read again in the same run, even when it changed.
  test::write_file(data / mac_cache_file, "{}");
  // An empty object would have changed the answer, so getting the previous row's result again
  // shows that the file was not reopened.
  EXPECT_EQ(answer(), "mac-one=Mac one:0;mac-two=Mac two:2;mac-three=Mac three:0;");
}

TEST_F(MacCacheFile, NoPlainFileInItsPlaceIsWaitedOnOrRead) {
  const fs::path file = data / mac_cache_file;
  // Opening a FIFO to read waits for a writer, and a directory cannot be read as a file. The third
  // is valid JSON with a group for mac-one, so only its size of over 33 million bytes can explain
  // an empty answer.
  const std::function<void()> stands[] = {
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [&] { fs::create_directories(file / "inside"); },
      [&] { test::write_file(file, R"({"mac-one":{"groups":[1]},"x":")" + std::string(33'000'000, 'x') + "\"}"); },
  };
  for (const auto& make : stands) {
    forget_mac_cache();
    // The previous stand has to go first: mkfifo fails on an existing path, and the directory is
    // not empty, which a plain remove would refuse.
    fs::remove_all(file);
    make();
    EXPECT_EQ(test::within_seconds([&] { return answer(); }), "");
  }
}

// A stand-in ssh first on PATH: prints $FAKE_ERR to standard error, or sleeps, and exits with $FAKE_CODE.
struct StandInSsh : MacCacheFile {
  fs::path bin = tmp.path / "bin";
  // The string is declared before the ScopedEnv that takes its characters. The system directories
  // stay on PATH because the script itself needs cat and sleep.
  std::string path_value = bin.string() + ":/usr/bin:/bin";
  ScopedEnv path{"PATH", path_value.c_str()};
  StandInSsh() {
    fs::create_directories(bin);
    // Each start adds one line to the log, which is what runs() counts. Standard input is read to
    // its end before anything else, so the sender can finish writing. Tests must set FAKE_CODE, as
    // exit needs a number.
    test::write_file(bin / "ssh",
                     "#!/bin/sh\necho run >> \"$FAKE_LOG\"\ncat > /dev/null\n"
                     "[ -n \"$FAKE_SLEEP\" ] && sleep \"$FAKE_SLEEP\"\n"
                     "printf '%s' \"$FAKE_OUT\"\nprintf '%s' \"$FAKE_ERR\" >&2\nexit \"$FAKE_CODE\"\n");
    fs::permissions(bin / "ssh", fs::perms::owner_all);
  }
  int runs() const {
    // The log appears with the first run, so a missing file means that ssh was not started.
    if (!fs::exists(tmp.path / "log")) return 0;
    const std::string log = test::read_file(tmp.path / "log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  std::string log_path = (tmp.path / "log").string();
  ScopedEnv log{"FAKE_LOG", log_path.c_str()};
};

TEST_F(StandInSsh, AnswersFailuresAndTheFreshnessRule) {
  ScopedEnv code{"FAKE_CODE", "3"};
  ScopedEnv err{"FAKE_ERR", "jq is missing\n"};
  // A Mac that could not be read is still a value, with online false and the reason inside. Only a
  // Mac that is not listed gives an error, as the two calls below show, and those do not reach
  // ssh: the count stays at 1.
  EXPECT_EQ(json::serialize(*list_mac_chats(data, "mac-one")),
            R"({"online":false,"error":"Your Mac one needs a newer macOS before its chats can be read."})");
  EXPECT_EQ(test::read_file(data / mac_cache_file), "{}");  // nothing to keep yet
  EXPECT_EQ(list_mac_chats(data, "mac-four").error(), unknown_mac_text);
  EXPECT_EQ(list_mac_chats(data, "mac-one; touch x").error(), unknown_mac_text);
  EXPECT_EQ(runs(), 1);

  // FAKE_ERR still holds the jq line from above, so this also shows that text on standard error
  // does not matter when the exit code is 0.
  ScopedEnv ok{"FAKE_CODE", "0"};
  ScopedEnv out{"FAKE_OUT",
                "junk\n{}\n{\"scope\":\"a/o\",\"chat\":{\"sessionId\":\"local_1\",\"title\":\"One\",\"cwd\":\"/w\","
                "\"lastActivityAt\":5}}\nnot json\n"};
  auto clock = std::chrono::steady_clock::now();
  // The clock is captured by reference, so moving it forward below ages the last answer without
  // any waiting.
  const MacClock now = [&] { return clock; };
  EXPECT_EQ(json::serialize(*list_mac_chats(data, "mac-one", now)), R"({"online":true,"error":null})");
  // Of the chat's members only id, title and at reach the file; the folder "/w" is not stored.
  EXPECT_EQ(test::read_file(data / mac_cache_file),
            R"({"mac-one":{"name":"Mac one","groups":[{"id":"sessions","name":"Recents","closed":false,"by_hand":false,)"
            R"("hand":[],"chats":[{"id":"local_1","title":"One","at":5}]}]}})");
  // One millisecond short of two minutes the last answer still stands and the count stays at 2.
  // One more makes it 120000, and the next call asks again.
  clock += std::chrono::milliseconds(119999);
  EXPECT_EQ(json::serialize(*list_mac_chats(data, "mac-one", now)), R"({"online":true,"error":null})");
  EXPECT_EQ(runs(), 2);
  clock += std::chrono::milliseconds(1);
  list_mac_chats(data, "mac-one", now);
  EXPECT_EQ(runs(), 3);

  // A failed asking keeps the groups, shown offline, and is asked again at the next call.
  clock += std::chrono::seconds(120);
  // ssh itself exits with 255 when the connection fails, so the message has to be chosen from the
  // error text.
  ScopedEnv down{"FAKE_CODE", "255"};
  ScopedEnv why{"FAKE_ERR", "ssh: connect to host x port 22: Connection refused\n"};
  EXPECT_EQ(json::serialize(*list_mac_chats(data, "mac-one", now)),
            R"({"online":false,"error":"Your Mac one is on, but Remote Login is off on it."})");
  list_mac_chats(data, "mac-one", now);
  // Both calls started ssh at the same clock time, 3 + 2 = 5, so a failure does not count as a
  // fresh answer.
  EXPECT_EQ(runs(), 5);
  EXPECT_EQ(answer(), "mac-one=Mac one:1;");
  EXPECT_NE(test::read_file(data / mac_cache_file).find("local_1"), std::string::npos);
}

TEST_F(StandInSsh, NoSshAndTheTimeLimit) {
  {
    // This directory is not created, so no ssh can be found through PATH.
    ScopedEnv none{"PATH", (tmp.path / "empty").c_str()};
    EXPECT_EQ(run_on_mac("mac-one", "exit 0\n", "", std::chrono::seconds(1)).error(), no_ssh_text);
  }
  // What reaches the remote command line is plain words; anything else never starts ssh.
  for (const char* args : {"a;b", "a  b", " a", "$(x)", "a\nb", "local_{x}"})
    EXPECT_EQ(run_on_mac("mac-one", "exit 0\n", args, std::chrono::seconds(1)).error(),
              "Your Mac one could not be read: the request was not plain words")
        << args;
  EXPECT_EQ(runs(), 0);
  ScopedEnv slow{"FAKE_SLEEP", "30"};
  ScopedEnv code{"FAKE_CODE", "0"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_mac("mac-one", "exit 0\n", "", std::chrono::seconds(1)).error(),
            "Your Mac one is not answering. It may be asleep, or Tailscale may be off on it or on this computer.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A Mac that sends more than the caller reads is cut off at that size, not read on until the time limit.
TEST_F(StandInSsh, OutputPastWhatTheCallerReadsEndsTheRun) {
  // exec puts yes in the shell's place, so the endless output comes from the very process that was
  // started and ends with it.
  test::write_file(bin / "ssh", "#!/bin/sh\ncat > /dev/null\nexec yes line\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_mac("mac-one", "exit 0\n", "", std::chrono::seconds(60), 100'000).error(),
            "Your Mac one sent more than Corvella asked for, so it stopped reading.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The text is exactly nine bytes, the same as the limit: output that just fills it is complete,
  // and only more than that is an error.
  test::write_file(bin / "ssh", "#!/bin/sh\ncat > /dev/null\nprintf 'just this'\n");
  EXPECT_EQ(run_on_mac("mac-one", "exit 0\n", "", std::chrono::seconds(60), 9).value(), "just this");
}

}  // namespace
