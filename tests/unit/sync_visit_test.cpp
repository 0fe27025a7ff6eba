// The asking side of the sync exchange against a scripted stand-in of another computer
// (tests/fakes/sync_peer.mjs) in a second network namespace: a file fetched in parts and its part file,
// and one visit's hello and pages with what they leave in the peer's record.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <sstream>

#include "core/application.h"
#include "far/file_parts.h"
#include "far/peer_calls.h"
#include "far/sync_loop.h"
#include "sync/chat_list.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = 1048576, part = 4 * mib;

// The stand-in's file: byte i is (7i + 3) mod 256.
std::string file_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) & 255);
  return out;
}

struct Visit : ::testing::Test {
  TempDir tmp;
  std::optional<Helper> other;
  HeadlessShell shell;
  std::optional<Runtime> runtime;
  std::shared_ptr<Application> app;
  KeyHome keys;
  std::shared_ptr<sync::Sync> sync;
  sync::Peer desk;
  // What the placing step was handed: the part file's bytes, or why it was not.
  std::vector<std::string> placed;

  void SetUp() override {
    plan(json::object{});
    const std::vector<std::string> program{node_program().string(),
                                           std::string(CORVELLA_SOURCE_DIR) + "/tests/fakes/sync_peer.mjs",
                                           "100.64.0.2", (tmp.path / "plan.json").string()};
    if (!start_namespace_peer(other, program, Helper::Output{tmp.path / "out", tmp.path / "err"}))
      GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_FALSE(HasFailure());
    runtime.emplace(2, 2);
    app = std::make_shared<Application>(shell, *runtime, false);
    sync = sync::start_sync(keys.data.path, std::make_shared<Store>(keys.data.path));
    sync->app_handle = app;
    desk.id = "c1";
    desk.name = "Desk";
    desk.kind = "desktop";
    desk.addr = "100.64.0.2";
    desk.out = std::string(64, 'a');
    std::lock_guard hold(sync->device_list_lock);
    sync->device_list.peers = {desk};
  }
  void plan(const json::value& script) { write_file(tmp.path / "plan.json", to_json(script)); }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime->io(), std::move(task), asio::use_future).get();
  }
  // The stand-in's requests since the last call, each its path and body.
  std::vector<json::value> requests() {
    std::vector<json::value> out;
    std::istringstream in(read_file(tmp.path / "out"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with('{') && n++ >= taken) out.push_back(parsed(line));
    taken += out.size();
    return out;
  }
  std::size_t taken = 0;
  std::vector<std::uint64_t> froms() {
    std::vector<std::uint64_t> out;
    for (const auto& r : requests())
      out.push_back(parsed(r.at("body").as_string()).at("from").to_number<std::uint64_t>());
    return out;
  }
  Result<> fetch(std::optional<std::string> data, const std::string& key, const sync::Item& item) {
    auto place = [this](sync::Sync&, std::string_view, const sync::Item&, const fs::path& file) -> Result<> {
      placed.push_back(read_file(file));
      if (placed.back() == "refuse") return fail("the file changed while it was sent");
      return {};
    };
    return run(far::fetch_sync_file(std::move(data), key, sync, desk, item, place));
  }
  sync::Peer stored() {
    std::lock_guard hold(sync->device_list_lock);
    return sync->device_list.peers.at(0);
  }
};

sync::Item file_item(std::uint64_t size, std::string h = "h1") {
  sync::Item item;
  item.h = std::move(h), item.size = size;
  return item;
}

TEST(PartSize, OnlyPlainDigitsCount) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {"12", 12},
      {"+12", 12},
      {"12 ", 0},
      {" 12", 0},
      {"-12", 0},
      {"0x10", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {std::nullopt, 0},
  };
  for (const auto& [header, size] : cases)
    EXPECT_EQ(far::announced_size(header), size) << header.value_or("(none)");
}

TEST_F(Visit, AFileComesInPartsAndABrokenFetchGoesOnWhereItStopped) {
  const std::uint64_t size = 10 * mib;
  // The second request breaks off: the first part stays in the part file.
  plan(json::object{{"file", {{"size", size}, {"cutAt", 2}}}});
  EXPECT_FALSE(fetch(std::nullopt, "x/s/big", file_item(size)));
  EXPECT_EQ(froms(), (std::vector<std::uint64_t>{0, part}));
  const fs::path file = far::part_file(*sync, "x/s/big", "h1");
  EXPECT_EQ(file.parent_path(), keys.data.path / "sync" / "parts");
  EXPECT_EQ(fs::file_size(file), part);
  EXPECT_TRUE(placed.empty());

  plan(json::object{{"file", {{"size", size}}}});
  ASSERT_TRUE(fetch(std::nullopt, "x/s/big", file_item(size)));
  EXPECT_EQ(froms(), (std::vector<std::uint64_t>{part, 2 * part}));
  ASSERT_EQ(placed.size(), 1U);
  EXPECT_TRUE(placed[0] == file_bytes(size)) << "the part file holds the whole file in order";

  // A part file that already holds everything asks once from its end.
  ASSERT_TRUE(fetch(std::nullopt, "x/s/big", file_item(size)));
  EXPECT_EQ(froms(), std::vector<std::uint64_t>{size});
  fs::remove(file);

  // Three fresh requests from the start, a file of exactly one part in one.
  ASSERT_TRUE(fetch(std::nullopt, "x/s/big", file_item(size, "h2")));
  EXPECT_EQ(froms(), (std::vector<std::uint64_t>{0, part, 2 * part}));
  plan(json::object{{"file", {{"size", part}}}});
  ASSERT_TRUE(fetch(std::nullopt, "x/s/four", file_item(part)));
  EXPECT_EQ(froms(), std::vector<std::uint64_t>{0});
}

TEST_F(Visit, AFetchEndsOnAnEmptyPartTheAnnouncedSizeOrTheEntrysOwn) {
  struct Case {
    const char* name;
    json::object file;
    std::uint64_t item_size;
    std::vector<std::uint64_t> froms;
    std::uint64_t held;
  };
  const std::uint64_t size = 10 * mib;
  const Case cases[] = {
      // A size that grows with every part stops at the entry's size.
      {"growing", {{"size", size}, {"grow", true}}, size, {0, part, 2 * part}, 3 * part},
      {"no header", {{"size", size}, {"header", "none"}}, size, {0}, part},
      {"a header in hexadecimal", {{"size", size}, {"header", "0xA00000"}}, size, {0}, part},
      {"a signed header", {{"size", 5}, {"header", "+5"}}, 5, {0}, 5},
      {"wrong bytes", {{"size", 5}, {"wrong", true}}, 5, {0}, 5},
      {"an empty file", {{"size", 0}}, 0, {0}, 0},
  };
  for (const auto& c : cases) {
    placed.clear();
    plan(json::object{{"file", c.file}});
    const std::string key = std::string("x/s/") + c.name;
    EXPECT_TRUE(fetch(std::nullopt, key, file_item(c.item_size))) << c.name;
    EXPECT_EQ(froms(), c.froms) << c.name;
    ASSERT_EQ(placed.size(), 1U) << c.name;
    EXPECT_EQ(placed[0].size(), c.held) << c.name;
  }
}

TEST_F(Visit, SourcesInlineDataAndThePlacingStepsAnswer) {
  plan(json::object{{"file", {{"size", 6}}}});
  auto item = file_item(6, "h3");
  item.src = "x/s/original";
  ASSERT_TRUE(fetch(std::nullopt, "x/s/copy", item));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].at("body").as_string(), R"({"k":"x/s/original","h":"h3","from":0})");
  EXPECT_TRUE(fs::exists(far::part_file(*sync, "x/s/copy", "h3")));

  // Inline data is the whole file and asks nothing; data that is not base64 touches no file.
  ASSERT_TRUE(fetch("cmVmdXNl", "x/s/small", file_item(6)) == fail("the file changed while it was sent"));
  ASSERT_TRUE(fetch("", "x/s/none", file_item(0)));
  EXPECT_EQ(placed.back(), "");
  EXPECT_FALSE(fetch("not base64!", "x/s/bad", file_item(3)));
  EXPECT_FALSE(fs::exists(far::part_file(*sync, "x/s/bad", "h1")));
  EXPECT_TRUE(requests().empty());
}

// A computer that stops answering over a connection it holds open ends the call long before the
// request's own limit, so one silent computer cannot hold the passes with the others.
TEST_F(Visit, APeerThatFallsSilentEndsTheCallSoon) {
  plan(json::object{{"silent", json::array{"hello"}}});
  const auto start = std::chrono::steady_clock::now();
  auto reply = run(far::call_sync_peer(json::object{}, desk, "/sync/hello"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Desk is not answering"), std::string::npos) << reply.error();
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
}

TEST_F(Visit, HelloAndPagesLeaveTheirMarkOnThePeersRecord) {
  const std::string long_name(80, 'n');
  const json::value page_null = {{"status", 200}, {"body", "null"}};
  struct Case {
    const char* name;
    json::value hello, changes;
    const char* err;  // "" a finished visit
    std::string peer_name;
    std::uint64_t get, cursor;
    std::size_t pages;
  };
  auto page = [](json::value next, json::value more) {
    json::object body{{"items", json::array()}, {"more", std::move(more)}};
    if (!next.is_null()) body["next"] = std::move(next);
    return json::value{{"status", 200}, {"body", std::move(body)}};
  };
  const Case cases[] = {
      {"two pages",
       {{"body", {{"name", long_name}, {"waiting", -3}}}},
       json::array{page(5, true), page(9, "yes")},
       "",
       std::string(60, 'n'),
       0,
       9,
       2},
      {"no next",
       {{"body", {{"name", 7}, {"waiting", 2.5}}}},
       json::array{page(nullptr, false)},
       "",
       "Desk",
       0,
       0,
       1},
      {"a page that does not move",
       {{"body", {{"waiting", 4}}}},
       json::array{page(0, true)},
       "Desk keeps sending the same page of changes.",
       "Desk",
       4,
       0,
       1},
      {"a null page",
       {{"body", {{"waiting", 4}}}},
       json::array{page_null},
       "Desk sent changes that do not read.",
       "Desk",
       4,
       0,
       1},
      {"the third page fails",
       {{"body", {{"waiting", 4}}}},
       json::array{page(5, true), page(9, true), {{"status", 500}, {"body", {{"error", "It broke."}}}}},
       "It broke.",
       "Desk",
       4,
       9,
       3},
      {"no hello",
       {{"status", 401}, {"body", "{}"}},
       json::array{page(5, false)},
       "Desk does not know this device any more. Pair them again.",
       "Desk",
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard hold(sync->device_list_lock);
      sync->device_list.peers = {desk};
    }
    plan(json::object{{"hello", c.hello}, {"changes", c.changes}});
    EXPECT_EQ(run(far::visit_peer(sync, desk)), 0U) << c.name;
    auto p = stored();
    EXPECT_EQ(p.err, c.err) << c.name;
    EXPECT_EQ(p.last != 0, std::string_view(c.err).empty()) << c.name;
    EXPECT_EQ(p.ok, c.pages > 0) << c.name;
    EXPECT_EQ(p.name, c.peer_name) << c.name;
    EXPECT_EQ(p.get, c.get) << c.name;
    EXPECT_EQ(p.cursor, c.cursor) << c.name;
    auto seen = requests();
    ASSERT_EQ(seen.size(), c.pages + 1) << c.name;
    EXPECT_EQ(seen[0].at("body").as_string(), R"({"since":0})") << c.name;
    for (std::size_t i = 1; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].at("path").as_string(), "/sync/changes") << c.name;
  }
  // A peer removed during a visit is visited to the end, and not made again.
  {
    std::lock_guard hold(sync->device_list_lock);
    sync->device_list.peers.clear();
  }
  plan(json::object{{"hello", {{"body", json::object{}}}}, {"changes", json::array{page(3, false)}}});
  run(far::visit_peer(sync, desk));
  EXPECT_EQ(requests().size(), 2U);
  std::lock_guard hold(sync->device_list_lock);
  EXPECT_TRUE(sync->device_list.peers.empty());
}

// A page that names the next at its end, as this program's pages do, has the next asked for while it is
// read; the pages still come in order, each once, and a page that then does not read ends the visit
// without the one asked for ahead.
TEST_F(Visit, ThePageAfterOneThatNamesItAtItsEndIsAskedForWhileItIsRead) {
  auto entry = [](std::uint64_t seq) {
    return R"({"k":"s/font)" + std::to_string(seq) + R"(","it":{"at":1000,"dev":"c1","seq":)" + std::to_string(seq) +
           R"(,"h":"f","v":14}})";
  };
  auto ours = [&](std::uint64_t seq, bool more) {
    return json::value{{"status", 200},
                       {"body", R"({"items":[)" + entry(seq) + R"(],"next":)" + std::to_string(seq) +
                                    (more ? R"(,"more":true})" : R"(,"more":false})")}};
  };
  auto sinces = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& r : requests())
      if (r.at("path").as_string() == "/sync/changes")
        out.push_back(parsed(r.at("body").as_string()).at("since").to_number<std::uint64_t>());
    return out;
  };
  plan(json::object{{"hello", {{"body", json::object{}}}}, {"changes", json::array{ours(4, true), ours(7, true), ours(9, false)}}});
  run(far::visit_peer(sync, desk));
  EXPECT_EQ(stored().err, "");
  EXPECT_EQ(stored().cursor, 9u);
  EXPECT_EQ(sinces(), (std::vector<std::uint64_t>{0, 4, 7}));
  for (std::uint64_t seq : {4, 7, 9}) {
    std::lock_guard hold(sync->index_lock);
    EXPECT_TRUE(sync->index.items.contains("s/font" + std::to_string(seq))) << seq;
  }

  {
    std::lock_guard hold(sync->device_list_lock);
    sync->device_list.peers = {desk};
  }
  // The end says "more" after the next, but a key is given twice: the page does not read.
  const json::value twice{{"status", 200}, {"body", R"({"items":[],"next":3,"items":[],"next":5,"more":true})"}};
  plan(json::object{{"hello", {{"body", json::object{}}}}, {"changes", json::array{twice, ours(8, false)}}});
  run(far::visit_peer(sync, desk));
  EXPECT_EQ(stored().err, "Desk sent changes that do not read.");
  EXPECT_EQ(stored().cursor, 0u);
}

TEST_F(Visit, AHelloRenamesThePeerOnlyToANameOfItsOwnAndTellsItsPages) {
  const auto own_name = sync::this_device(*sync).second;
  sync::Peer phone;
  phone.id = "p1", phone.name = "Phone", phone.kind = "browser";
  const std::pair<json::value, std::string> cases[] = {
      {json::value(" Laptop\u0007 "), "Laptop"},
      {json::value(own_name), "Desk"},
      {json::value("Phone"), "Desk"},
      {json::value(" \u0001 "), "Desk"},
  };
  for (const auto& [said, kept] : cases) {
    {
      std::lock_guard hold(sync->device_list_lock);
      sync->device_list.peers = {desk, phone};
    }
    json::object body{{"name", said}, {"http", "http://100.64.0.2:8797"}, {"https", "https://desk.tail1.ts.net:8443"}};
    plan(json::object{{"hello", {{"body", body}}}, {"changes", json::array{}}});
    run(far::visit_peer(sync, desk));
    requests();
    EXPECT_EQ(stored().name, kept) << to_json(said);
    EXPECT_EQ(stored().pages, (std::vector<std::string>{"http://100.64.0.2:8797", "https://desk.tail1.ts.net:8443"}));
  }
  // Pages it does not serve itself are not taken.
  plan(json::object{{"hello", {{"body", {{"http", "http://100.64.0.2:3000"}}}}}, {"changes", json::array{}}});
  run(far::visit_peer(sync, desk));
  EXPECT_EQ(stored().pages, std::vector<std::string>{});
}

// The visits of a pass write the device list once, at its end; a pass after which only the visits' times
// differ writes nothing until a minute has gone, and a cursor that moved is written at once.
TEST_F(Visit, APassWritesTheDeviceListOnceAndTheTimesAloneOnceAMinute) {
  sync::Peer laptop = desk;
  laptop.id = "c2", laptop.name = "Laptop";
  {
    std::lock_guard hold(sync->device_list_lock);
    sync->device_list.peers = {desk, laptop};
  }
  std::atomic<int> writes{0};
  sync->peers_saved = [&](const std::vector<sync::Peer>&) { ++writes; };
  auto page = [](int next) {
    return json::value{{"status", 200}, {"body", {{"items", json::array()}, {"next", next}, {"more", false}}}};
  };
  auto on_disk = [&] {
    std::map<std::string, std::uint64_t> cursors;
    const auto file = parsed(read_file(keys.data.path / "sync" / "devices.json"));
    for (const auto& p : file.at("peers").as_array())
      cursors[std::string(p.at("id").as_string())] = p.at("cursor").to_number<std::uint64_t>();
    return cursors;
  };
  auto memory = std::make_shared<far::PassMemory>();
  struct Step {
    const char* name;
    int next;           // the page's next: where both cursors end
    std::int64_t aged;  // how long ago the last write was made to look
    int writes;
  };
  const Step steps[] = {
      {"the first pass", 5, 0, 1},
      {"nothing new", 5, 0, 0},
      {"nothing new, a minute after the last write", 5, 61000, 1},
      {"a page further", 8, 0, 1},
  };
  for (const auto& step : steps) {
    plan(json::object{{"hello", {{"body", {{"waiting", 3}}}}}, {"changes", json::array{page(step.next)}}, {"n", step.name}});
    memory->devices_written_ms -= step.aged;
    writes = 0;
    run(far::sync_pass(sync, memory));
    EXPECT_EQ(writes, step.writes) << step.name;
    EXPECT_EQ(on_disk(), (std::map<std::string, std::uint64_t>{{"c1", step.next}, {"c2", step.next}})) << step.name;
    std::lock_guard hold(sync->device_list_lock);
    for (const auto& p : sync->device_list.peers) {
      EXPECT_EQ(p.get, 0U) << step.name;
      EXPECT_NE(p.last, 0) << step.name;
    }
  }
}

// A setting that could not be written, because the settings section could not be read, is asked for
// again by the next visit, while the rest of this one's pages are still taken.
TEST_F(Visit, APageWhoseSettingsCouldNotBeWrittenIsAskedForAgain) {
  const json::value font = json::object{
      {"k", "s/font"}, {"it", json::object{{"at", 1000}, {"dev", "c1"}, {"seq", 1}, {"h", "f1"}, {"v", 14}}}};
  const json::value later = json::object{
      {"k", "f/abc"},
      {"it", json::object{{"at", 1000}, {"dev", "c1"}, {"seq", 6}, {"v", json::object{{"name", "Work"}}}}}};
  auto page = [](const json::value& item, int next, bool more) {
    return json::value(json::object{
        {"status", 200},
        {"body", json::object{{"items", json::array{item}}, {"next", next}, {"more", more}}}});
  };
  json::object script{{"hello", {{"body", json::object{}}}},
                      {"changes", json::array{page(font, 5, true), page(later, 9, false)}}};
  fs::create_directory(keys.data.path / "settings.json");
  plan(script);
  run(far::visit_peer(sync, desk));
  EXPECT_EQ(stored().cursor, 0U);
  EXPECT_EQ(stored().err, "");
  {
    std::lock_guard hold(sync->index_lock);
    EXPECT_TRUE(sync->index.items.contains("f/abc"));
    EXPECT_FALSE(sync->index.items.contains("s/font"));
  }
  (void)requests();

  fs::remove(keys.data.path / "settings.json");
  script["again"] = true;  // a changed script counts its requests afresh
  plan(script);
  run(far::visit_peer(sync, desk));
  auto seen = requests();
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(parsed(seen[1].at("body").as_string()).at("since"), 0);
  EXPECT_EQ(stored().cursor, 9U);
  EXPECT_EQ(parsed(read_file(keys.data.path / "settings.json")).at("font"), 14);
}

// A batch's files are put in place while the next batch is taken in: every file of the visit is in
// place when it ends, none left to fetch, and a later batch's deletion of a file of the first one stands
// whichever of the two came first.
TEST_F(Visit, ABatchsFilesLandWhileTheNextIsTakenInAndALaterDeletionStands) {
  auto file_entry = [](const std::string& name, const std::string& content, std::uint64_t seq) {
    const std::string h = sync::short_hash(content);
    return json::value{{"k", "x/s/skills/" + name},
                       {"it",
                        {{"at", 1000},
                         {"dev", "c1"},
                         {"seq", seq},
                         {"h", h},
                         {"hist", json::array{json::value(h)}},
                         {"size", content.size()}}},
                       {"data", base64_encode(content)}};
  };
  // The first batch is one page of 2,000 entries; the second deletes the first file and brings one more.
  constexpr std::uint64_t count = 2000;
  json::array first;
  for (std::uint64_t k = 0; k < count; ++k)
    first.push_back(file_entry("k" + std::to_string(k) + ".md", "text " + std::to_string(k), k + 1));
  const json::value gone{{"k", "x/s/skills/k0.md"},
                         {"it",
                          {{"at", 2000},
                           {"dev", "c1"},
                           {"seq", count + 1},
                           {"gone", true},
                           {"hist", json::array{json::value(sync::short_hash("text 0"))}}}}};
  json::array second{gone, file_entry("last.md", "the last one", count + 2)};
  auto page = [](json::array items, std::uint64_t next, bool more) {
    return json::value{{"status", 200},
                       {"body", {{"items", std::move(items)}, {"next", next}, {"more", more}}}};
  };
  plan(json::object{{"hello", {{"body", json::object{}}}},
                    {"changes", json::array{page(first, count, true), page(second, count + 2, false)}}});
  run(far::visit_peer(sync, desk));
  EXPECT_EQ(stored().err, "");
  EXPECT_EQ(stored().cursor, count + 2);
  const fs::path skills = keys.data.path / "skills";
  EXPECT_FALSE(fs::exists(skills / "k0.md"));
  for (std::uint64_t k = 1; k < count; ++k)
    ASSERT_EQ(read_file(skills / ("k" + std::to_string(k) + ".md")), "text " + std::to_string(k)) << k;
  EXPECT_EQ(read_file(skills / "last.md"), "the last one");
  EXPECT_TRUE(sync::pending_fetches(*sync).empty());
  std::lock_guard hold(sync->index_lock);
  EXPECT_TRUE(sync->index.items.at("x/s/skills/k0.md").gone);
}

}  // namespace
