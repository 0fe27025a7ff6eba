#include <gtest/gtest.h>

#include "servers/codex_toml.h"
#include "servers/tool_servers.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::hub;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

// name kind command [args] {env} url {headers} why-or-nothing, one line per record.
std::string summary(std::string_view toml) {
  std::string out;
  for (const auto& s : codex_tool_servers_of(toml)) {
    out += s.name + " " + s.kind + " " + s.command + " [";
    for (const auto& a : s.args) out += a + ";";
    out += "] {";
    for (const auto& [n, v] : s.env) out += n + "=" + v + ";";
    out += "} " + s.url + " {";
    for (const auto& [n, v] : s.headers) out += n + "=" + v + ";";
    out += "}";
    if (!s.who.empty()) out += " who=" + s.who[0];
    out += "\n";
  }
  return out;
}

}  // namespace

TEST(CodexToml, WhatEachTableGives) {
  ScopedEnv token{"CORVELLA_T_TOKEN", "tok"}, unset{"CORVELLA_T_UNSET", nullptr}, bin{"CORVELLA_T_BIN", "/opt/srv"},
      header{"CORVELLA_T_HEADER", "hv"};
  struct Case {
    const char* toml;
    const char* expected;
  } cases[] = {
      // Both command and url: a program; neither: nothing; only url without headers: Codex's own sign-in.
      {"[mcp_servers.a]\ncommand = \"run\"\nurl = \"http://h\"\n[mcp_servers.b]\nenabled = true\n[mcp_servers.c]\nurl = 'http://h/c'\n",
       "a stdio run [] {}  {}\nc sign-in  [] {} http://h/c {} who=codex\n"},
      // A bearer variable that is not set still makes a header.
      {"[mcp_servers.t]\nurl = \"http://h\"\nbearer_token_env_var = \"CORVELLA_T_UNSET\"\n", "t http  [] {} http://h {Authorization=Bearer ;}\n"},
      {"[mcp_servers.t]\nurl = \"http://h/${CORVELLA_T_TOKEN}\"\nbearer_token_env_var = \"CORVELLA_T_TOKEN\"\n"
       "[mcp_servers.t.http_headers]\nX-A = \"${CORVELLA_T_TOKEN}\"\n[mcp_servers.t.env_http_headers]\nX-B = \"CORVELLA_T_HEADER\"\nX-C = \"CORVELLA_T_UNSET\"\n",
       "t http  [] {} http://h/${CORVELLA_T_TOKEN} {X-A=tok;X-B=hv;X-C=;Authorization=Bearer tok;}\n"},
      // Lists over several lines and inline tables are outside the subset; a sub-table keeps its line order.
      {"[mcp_servers.s]\ncommand = \"${CORVELLA_T_BIN}\"\nargs = [\n  \"a\",\n]\nenv = { A = \"1\" }\n", "s stdio /opt/srv [] {}  {}\n"},
      {"[mcp_servers.s]\ncommand = \"x\"\nargs = [\"${CORVELLA_T_BIN}\", 'b', 3, \"q\\\"q\"]\n[mcp_servers.s.env]\nZ = \"${CORVELLA_T_BIN}\"\nA = '2'\n",
       "s stdio x [${CORVELLA_T_BIN};b;q\"q;] {Z=/opt/srv;A=2;}  {}\n"},
      // A quoted name may hold dots; two tables of one name are one server and a later key wins.
      {"[mcp_servers.\"my.server\"]\ncommand = \"one\"\n[other]\n[mcp_servers.'my.server']\ncommand = \"two\"\n", "my.server stdio two [] {}  {}\n"},
      // Codex's own programs, and a command that expands to nothing, which is still a program.
      {"[mcp_servers.app]\ncommand = \"C:/Program Files/OpenAI.Codex/x.exe\"\n[mcp_servers.mac]\ncommand = \"/Applications/Codex.app/helper\"\n"
       "[mcp_servers.low]\ncommand = \"openai.codex\"\n[mcp_servers.gone]\ncommand = \"${CORVELLA_T_UNSET}\"\n",
       "app app C:/Program Files/OpenAI.Codex/x.exe [] {}  {} who=codex\nmac app /Applications/Codex.app/helper [] {}  {} who=codex\n"
       "low stdio openai.codex [] {}  {}\ngone stdio  [] {}  {}\n"},
      // Key lines before the first header and under other tables are not a server's.
      {"command = \"stray\"\n[mcp_servers]\ncommand = \"stray\"\n[model_providers.fake]\nurl = \"http://x\"\n[mcp_servers.k]\nurl = \"http://k\"\n"
       "[mcp_servers.k.http_headers]\nA = \"1\"\n",
       "k http  [] {} http://k {A=1;}\n"},
      // Escapes: a backslash pair is one backslash; a comment behind a value stays in it with its quotes.
      {"[mcp_servers.e]\ncommand = \"C:\\\\tools\\\\srv\" # the server\nargs = [\"C:\\\\a\", \"b\\\\\"]\n", "e stdio \"C:\\\\tools\\\\srv\" # the server [C:\\a;b\\;] {}  {}\n"},
      {"[mcp_servers.e]\ncommand = \"C:\\\\tools\\\\srv\"\n", "e stdio C:\\tools\\srv [] {}  {}\n"},
      // A header with a comment behind it is a key line: what follows stays in the table before.
      {"[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b] # second\ncommand = \"b\"\n", "a stdio b [] {}  {}\n"},
      // Blank and comment lines, carriage returns and indentation.
      {"# top\r\n\r\n  [ mcp_servers . w ]  \r\n\t# inside\r\n  url = \"http://w\"  \r\n  [mcp_servers.w.http_headers]\r\n  \"K\" = \"v\"\r\n",
       "w http  [] {} http://w {K=v;}\n"},
      // A plain member followed by a sub-table of its name, and a sub-table followed by a plain member.
      {"[mcp_servers.p]\ncommand = \"p\"\nenv = \"text\"\n[mcp_servers.p.env]\nA = \"1\"\n", "p stdio p [] {A=1;}  {}\n"},
      {"[mcp_servers.p]\ncommand = \"p\"\n[mcp_servers.p.env]\nA = \"1\"\n[mcp_servers.p]\nenv = \"text\"\n", "p stdio p [] {}  {}\n"},
      {"[mcp_servers.n]\ncommand =\nurl\n= \"x\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.toml), c.expected) << c.toml;
}

TEST(CodexToml, AFileThatIsNotThereOrNotUtf8GivesNone) {
  TempDir folder;
  EXPECT_TRUE(codex_tool_servers(folder.path).empty());
  EXPECT_TRUE(codex_tool_servers({}).empty());
  write_file(folder.path / "config.toml", "[mcp_servers.a]\ncommand = \"a\xff\"\n");
  EXPECT_TRUE(codex_tool_servers(folder.path).empty());
  write_file(folder.path / "config.toml", "\xEF\xBB\xBF[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b]\ncommand = \"b\"\n");
  // The byte-order mark stays, so the first header is not one.
  ASSERT_EQ(codex_tool_servers(folder.path).size(), 1u);
  EXPECT_EQ(codex_tool_servers(folder.path)[0].name, "b");
}
