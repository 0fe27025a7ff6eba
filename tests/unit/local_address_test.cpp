/*
 * Runs a table of typed server addresses through check_server_address and compares each result, a
 * normal form or a refusal sentence, with the expected text. The same table then goes to Node's
 * URL class and to parse_web_address, so the parser's reading of hosts, ports and paths is held
 * against a second implementation. A row added to the table therefore takes part in both tests.
 * The last test skips the parsing and hands bare hosts to is_own_network.
 */
#include <gtest/gtest.h>

#include <thread>

#include "local/address.h"
#include "local/web_address.h"
#include "test_support.h"
#include "util/json.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::local;
using corvella::test::Helper;
using corvella::test::TempDir;

namespace {

// These sentences are compared whole, so a change of wording in the rule has to be made here too.
// The tests of the stored servers spell some of them out again.
constexpr const char* plain_http =
    "Plain http is only allowed on your own network (like 192.168.x.x, 10.x.x.x or a Tailscale name). Use https "
    "for an address on the internet.";
constexpr const char* not_address = "That is not an address. It looks like http://192.168.1.50:8000/v1";
constexpr const char* bad_scheme = "The address has to start with http:// or https://";
constexpr const char* key_in_address = "Put the key in the key box, not in the address";
constexpr const char* query = "The address cannot have ? or # in it";

// A row does not say whether it expects success. The test compares the value or the error,
// whichever it got, with the same string.
struct Row {
  const char* typed;
  const char* verdict;  // the normal form, or the failure sentence
};

// What the user may type, and what the rule makes of it. Hosts must come out as a browser reads them.
const Row table[] = {
    {"192.168.1.50:8000", "http://192.168.1.50:8000/v1"},
    {"ollama", "http://ollama/v1"},
    {"x.local", "http://x.local/v1"},
    {"http://box.tail1234.ts.net:11434", "http://box.tail1234.ts.net:11434/v1"},
    {"http://bücher.local", "http://xn--bcher-kva.local/v1"},
    {"http://example.com/v1", plain_http},
    {"https://Example.COM/api/", "https://example.com/api"},
    {"http://localhost.", plain_http},
    // IPv4 in the forms that are not dotted decimal: an address, never a dotless name.
    {"http://134744072/v1", plain_http},
    {"https://134744072/v1", "https://8.8.8.8/v1"},
    {"http://0x8080808", plain_http},
    {"http://0x8.0x8.0x8.0x8", plain_http},
    {"http://010.8.8.8", plain_http},
    {"http://012.1:8000", "http://10.0.0.1:8000/v1"},
    {"http://167772161", "http://10.0.0.1/v1"},
    {"http://0300.0250.1.50/v1", "http://192.168.1.50/v1"},
    {"http://0x7f.1", "http://127.0.0.1/v1"},
    {"http://10.0.0.1.", "http://10.0.0.1/v1"},
    {"http://%31%30.0.0.1", "http://10.0.0.1/v1"},
    {"http://0", plain_http},
    {"http://1.2.3.256", not_address},
    {"http://1.2.3.4.5", not_address},
    {"http://99999999999999999999", not_address},
    {"http://08.1.1.1", not_address},
    // The shared-address range that Tailscale uses ends at 100.127.
    {"http://100.101.102.103", "http://100.101.102.103/v1"},
    {"http://100.128.0.1", plain_http},
    {"https://100.128.0.1", "https://100.128.0.1/v1"},
    {"http://172.32.0.1", plain_http},
    {"http://169.254.3.4", "http://169.254.3.4/v1"},
    {"http://[fd00::1]:8000", "http://[fd00::1]:8000/v1"},
    {"http://[FD00:0:0::1]", "http://[fd00::1]/v1"},
    {"http://[fe80::1:2]", "http://[fe80::1:2]/v1"},
    {"http://[febf::1]", "http://[febf::1]/v1"},
    {"http://[fec0::1]", plain_http},
    {"http://[::1]", "http://[::1]/v1"},
    {"http://[2001:db8::1]", plain_http},
    {"http://[::ffff:192.168.1.1]", plain_http},
    {"http://[::1", not_address},
    // Ports, paths and the parts that are refused.
    {"http://192.168.1.50:80/v1", "http://192.168.1.50/v1"},
    {"https://h.example:443", "https://h.example/v1"},
    {"https://h.example:80", "https://h.example:80/v1"},
    {"http://10.0.0.1:99999", not_address},
    {"http://10.0.0.1:8000/api/v1/", "http://10.0.0.1:8000/api/v1"},
    {"http://10.0.0.1/a/../v2", "http://10.0.0.1/v2"},
    {"http://10.0.0.1/a%2e%2E/b c", "http://10.0.0.1/a%2e%2E/b%20c"},
    {"http://\\10.0.0.1\\v1", "http://10.0.0.1/v1"},
    {"http://exa mple.com", not_address},
    {"http://user:pw@10.0.0.1", key_in_address},
    {"http://:pw@10.0.0.1", key_in_address},
    {"http://@10.0.0.1", "http://10.0.0.1/v1"},
    {"http://10.0.0.1/v1?x=1", query},
    {"http://10.0.0.1/#top", query},
    {"ftp://10.0.0.1", bad_scheme},
    {"file:///etc/passwd", bad_scheme},
    {"1http://10.0.0.1", not_address},
    {"  \t", "Give the server's address"},
    {"///", "Give the server's address"},
};

// The text that the rule hands to the URL parser.
std::string as_parsed(std::string_view typed) {
  std::string_view t = trim_white_space(typed);
  while (t.ends_with('/')) t.remove_suffix(1);
  std::string s(t);
  return s.find("://") == std::string::npos ? "http://" + s : s;
}

// Node's own URL class on each text: one JSON line per text, then "end".
std::vector<json::value> node_reads(const std::vector<std::string>& texts) {
  // A text that Node cannot parse prints null, so the lines stay in step with the texts. The slice
  // drops the colon that Node keeps in the protocol: "http:" becomes "http".
  const char* script = R"(
    for (const t of JSON.parse(process.argv[1])) {
      let u = null;
      try { u = new URL(t); } catch {}
      console.log(JSON.stringify(u && { scheme: u.protocol.slice(0, -1), username: u.username,
        password: u.password, host: u.hostname, port: u.port, path: u.pathname, query: u.search !== "",
        fragment: u.hash !== "" }));
    }
    console.log('"end"');)";
  return test::node_json_lines(script, texts);
}

}  // namespace

TEST(ServerAddress, EachTypedTextGetsItsVerdict) {
  for (const auto& row : table) {
    auto got = check_server_address(row.typed);
    EXPECT_EQ(got ? *got : got.error(), row.verdict) << row.typed;
  }
}

TEST(ServerAddress, HostsAreReadAsNodesUrlReadsThem) {
  // Without Node the test fails; it does not pass by comparing nothing.
  ASSERT_FALSE(test::node_program().empty());
  std::vector<std::string> texts;
  for (const auto& row : table) texts.push_back(as_parsed(row.typed));
  auto node = node_reads(texts);
  // The loop indexes both lists with i, so a short answer from Node has to stop the test here. The
  // sizes match when the closing "end" line is not among the results.
  ASSERT_EQ(node.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    auto ours = parse_web_address(texts[i]);
    if (node[i].is_null()) {
      EXPECT_FALSE(ours);
      continue;
    }
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->scheme, node[i].at("scheme").as_string());
    // For a scheme that the parser does not mark as special, the comparison ends with the scheme.
    if (!ours->special) continue;
    EXPECT_EQ(ours->username, node[i].at("username").as_string());
    EXPECT_EQ(ours->password, node[i].at("password").as_string());
    EXPECT_EQ(ours->host, node[i].at("host").as_string());
    // Node gives an empty port when it is the scheme's default: 443 under https must come out
    // empty, 80 under https as "80".
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", node[i].at("port").as_string());
    EXPECT_EQ(ours->path, node[i].at("path").as_string());
    EXPECT_EQ(ours->has_query, node[i].at("query").as_bool());
    EXPECT_EQ(ours->has_fragment, node[i].at("fragment").as_bool());
  }
}

TEST(ServerAddress, OwnNetworkReadsRawHostsAsAddressesToo) {
  struct Case {
    const char* host;
    bool own;
  };
  const Case cases[] = {
      {"10.1.2.3", true},       {"167772161", true},  {"134744072", false},  {"0x7f000001", true},
      {"[FD12::1]", true},      {"fc00::", true},     {"fe80::1", true},     {"[2001:db8::1]", false},
      {"OLLAMA", true},         {"localhost", true},  {"a.LOCALHOST", true}, {"gpu.home.arpa", true},
      {"x.lan", true},          {"x.internal", true}, {"box.ts.net", true},  {"example.com", false},
      {"1.2.3.999", false},     {"100.63.0.1", false}, {"192.169.0.1", false}, {"notlocal", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_network(c.host), c.own) << c.host;
}
