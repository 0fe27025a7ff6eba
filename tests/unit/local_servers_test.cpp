/*
 * Adds, lists and removes model servers through a Store on a test folder, then looks both at the
 * answers and at the files left on disk. The list goes to servers.json and the keys to keys.json,
 * while the two built-in servers appear in answers without being written to either. Several tests
 * damage or block those files first, to pin down what survives.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local/servers.h"
#include "store/keys.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::local;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

// Compared as text, so the order of the fields matters. The built-ins come first in every list
// checked here, which puts the first added server at index 2.
constexpr const char* built_ins =
    R"([{"id":"http://127.0.0.1:11434/v1","name":"Ollama","url":"http://127.0.0.1:11434/v1","builtIn":true,"key":null},)"
    R"({"id":"http://127.0.0.1:1234/v1","name":"LM Studio","url":"http://127.0.0.1:1234/v1","builtIn":true,"key":null}])";

// GoogleTest makes a new fixture object for each test, so each one begins with its own store.
class Servers : public ::testing::Test, protected corvella::test::KeyHome {
 protected:
  // Base classes are built before members, so data.path from KeyHome is ready when the store takes
  // it.
  Store store{data.path};

  // A new server is appended, so it is the last one in the answer. After a failure the caller gets
  // an empty object, and the error is already reported.
  json::object added(std::string_view name, std::string_view url, std::string_view key) {
    auto answer = add_server(store, name, url, key);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->as_array().back().as_object() : json::object{};
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data.path)) out.push_back(e.path().filename());
    // A directory is read in no fixed order; the tests that index into the names need them sorted.
    std::ranges::sort(out);
    return out;
  }
};

}  // namespace

TEST_F(Servers, AFreshStoreListsTheBuiltInsAlone) { EXPECT_EQ(to_json(servers_answer(store)), built_ins); }

TEST_F(Servers, AnAddedServerIsListedWithItsKeysEndAndTheKeyLocked) {
  // The name, the address and the key all arrive untidy: the spaces are trimmed, and the address
  // gets its scheme and "/v1" and loses its last slash.
  json::object server = added("  GPU box ", "gpu.lan:8000/", "  sk-local-123456789 ");
  std::string id(server.at("id").as_string());
  EXPECT_EQ(id.size(), 11u);
  // The search starts at position 1 because the first character is a prefix; the ten after it must
  // be lowercase hexadecimal digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  EXPECT_EQ(to_json(server), R"({"id":")" + id + R"(","name":"GPU box","url":"http://gpu.lan:8000/v1","builtIn":false,"key":"6789"})");
  // The stored entry has neither the key nor the builtIn field; both are put in when the list is
  // answered.
  EXPECT_EQ(read_file(data.path / "servers.json"),
            R"({"list":[{"id":")" + id + R"(","name":"GPU box","url":"http://gpu.lan:8000/v1"}]})");
  EXPECT_EQ(read_file(data.path / "keys.json").find("sk-local"), std::string::npos);
  auto servers = model_servers(store);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(server_key(store, servers[2]), "sk-local-123456789");
  EXPECT_EQ(server_key(store, servers[0]), std::nullopt);
  EXPECT_EQ(servers_answer(store).size(), 3u);
}

TEST_F(Servers, AShortKeyShowsNoEnd) {
  // Eight characters: the end would be half the key. Nine: the usual four.
  EXPECT_EQ(added("a", "10.0.0.1", "abcd1234").at("key"), "");
  EXPECT_EQ(added("b", "10.0.0.2", "abcd12345").at("key"), "2345");
  // The whole key: a part as short as "abcd" can turn up in a server's random id.
  for (const char* key : {"abcd1234", "abcd12345"}) EXPECT_EQ(read_file(data.path / "keys.json").find(key), std::string::npos);
  auto servers = model_servers(store);
  // Hiding the end changes the display alone: the short key is still stored and read back whole.
  EXPECT_EQ(server_key(store, servers[2]), "abcd1234");
}

TEST_F(Servers, ServersWithoutAKeyShowNull) {
  // A blank key is no key and shows null, while an empty string stands for a key that is too short
  // to show its end.
  EXPECT_EQ(added("blank", "10.0.0.1", "   ").at("key"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(data.path / "keys.json"));
}

TEST_F(Servers, BadInputIsRefusedAndNothingIsStored) {
  std::string long_key(2001, 'k');
  // The two last rows repeat built-in addresses. The second is written with a slash at the end, so
  // duplicates are found by the normal form. The first brings a good key, which must not be stored
  // when its server is refused.
  struct Case {
    std::string name, url, key, text;
  } cases[] = {
      {"", "10.0.0.1", "", "Give the server a short name"},
      {"   ", "10.0.0.1", "", "Give the server a short name"},
      {std::string(61, 'n'), "10.0.0.1", "", "Give the server a short name"},
      {"n", "", "", "Give the server's address"},
      {"n", "http://example.com", "k", "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or "
                                       "a Tailscale name). Use https for an address on the internet."},
      {"n", "http://a:b@10.0.0.1", "", "Put the key in the key box, not in the address"},
      {"n", "10.0.0.1", "sk key", "That does not look like an API key"},
      {"n", "10.0.0.1", long_key, "That does not look like an API key"},
      {"n", "10.0.0.1", "sk-\xc3\xa9", "That does not look like an API key"},
      {"n", "127.0.0.1:11434", "sk-12345678901", "That server is already in the list"},
      {"n", "http://127.0.0.1:1234/v1/", "", "That server is already in the list"},
  };
  for (const auto& c : cases) {
    auto answer = add_server(store, c.name, c.url, c.key);
    // If a bad row is accepted, the whole list is compared instead of an error and shows up in the
    // failure.
    EXPECT_EQ(answer ? to_json(*answer) : answer.error(), c.text) << c.name << " " << c.url;
  }
  // One check after the loop covers all the rows, so it has to stand before the first server that
  // is accepted.
  EXPECT_TRUE(files().empty());
  // Sixty characters is short enough, and names may repeat.
  added(std::string(60, 'n'), "10.0.0.1", "");
  auto again = add_server(store, std::string(60, 'n'), "10.0.0.1", "");
  EXPECT_EQ(again ? "" : again.error(), "That server is already in the list");
  added(std::string(60, 'n'), "10.0.0.2", "");
}

TEST_F(Servers, RemovingTakesTheServerAndItsKey) {
  std::string id(added("a", "10.0.0.1", "sk-123456789").at("id").as_string());
  std::string other(added("b", "10.0.0.2", "").at("id").as_string());
  auto answer = remove_server(store, id);
  ASSERT_TRUE(answer) << answer.error();
  // Two built-ins and the server that stays.
  EXPECT_EQ(answer->as_array().size(), 3u);
  EXPECT_EQ(answer->as_array()[2].at("id").as_string(), other);
  // The file remains, with the removed server's entry gone; the other server had no key.
  EXPECT_EQ(read_file(data.path / "keys.json"), "{}");
}

TEST_F(Servers, BuiltInAndUnknownIdsAreNotRemoved) {
  added("a", "10.0.0.1", "");
  std::string before = read_file(data.path / "servers.json");
  // A built-in id, an id of the right form that no server has, and an empty one all get the same
  // refusal.
  for (const char* id : {"http://127.0.0.1:11434/v1", "s0000000000", ""}) {
    auto answer = remove_server(store, id);
    EXPECT_EQ(answer ? "" : answer.error(), "That server cannot be removed") << id;
  }
  EXPECT_EQ(read_file(data.path / "servers.json"), before);
}

TEST_F(Servers, AKeyThatCannotBeRemovedStillAnswersTheNewList) {
  std::string id(added("a", "10.0.0.1", "sk-123456789").at("id").as_string());
  // A folder where the keys file should be: the keys section cannot be written.
  std::filesystem::remove(data.path / "keys.json");
  std::filesystem::create_directory(data.path / "keys.json");
  auto answer = remove_server(store, id);
  // The server is already off the list when its key cannot be removed, so the answer is the new
  // list and not an error.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(to_json(*answer), built_ins);
}

TEST_F(Servers, AHandEditedSectionKeepsWhatItCannotRead) {
  write_file(data.path / "servers.json",
             R"({"note":1,"list":[{"id":"s1","name":"no url"},7,{"id":"s2","name":"ok","url":"http://x.lan/v1"}]})");
  auto servers = model_servers(store);
  // The entry without an address and the number 7 are left out of the list, but they stay in the
  // file.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[2].id, "s2");
  std::string id(added("new", "10.0.0.9", "").at("id").as_string());
  // Adding a server must write back the unknown "note" and the unreadable entries, in their old
  // order, with the new entry at the end.
  EXPECT_EQ(read_file(data.path / "servers.json"),
            R"({"note":1,"list":[{"id":"s1","name":"no url"},7,{"id":"s2","name":"ok","url":"http://x.lan/v1"},)"
            R"({"id":")" + id + R"(","name":"new","url":"http://10.0.0.9/v1"}]})");
}

TEST_F(Servers, ADamagedSectionGivesTheBuiltInsAndIsCopiedAside) {
  // The first text is broken JSON; the second is valid JSON whose list has the wrong type. Both
  // count as damaged.
  for (const char* damaged : {R"({"list":[)", R"({"list":"not a list"})"}) {
    SCOPED_TRACE(damaged);
    // Clears what the round before left behind, or the count of files below would be wrong.
    // files() returns a finished list, so deleting does not disturb the walk through the folder.
    for (const auto& f : files()) std::filesystem::remove(data.path / f);
    Store fresh{data.path};
    write_file(data.path / "servers.json", damaged);
    EXPECT_EQ(to_json(servers_answer(fresh)), built_ins);
    auto answer = add_server(fresh, "a", "10.0.0.1", "");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->as_array().size(), 3u);
    auto names = files();
    // The copy and the new servers.json. The copy sorts first because a space comes before a dot.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("servers damaged ")) << names[0];
    // The copy must hold the damaged text byte for byte, so that it can still be mended by hand.
    EXPECT_EQ(read_file(data.path / names[0]), damaged);
  }
}
