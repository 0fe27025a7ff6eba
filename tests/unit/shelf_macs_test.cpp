// The Macs list: the user's ssh configuration and the paired computers, and the ssh command line.
#include "shelf/macs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shelf/mac_run.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::shelf;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

struct Macs : ::testing::Test {
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path.c_str()};
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv hidden{"CORVELLA_HIDDEN", nullptr};
  // The paired computers are kept outside the fixture, so they are cleared here or the next test
  // would list them too.
  ~Macs() override { set_paired_macs({}); }

  void config(const std::string& text) {
    fs::create_directories(tmp.path / ".ssh");
    test::write_file(tmp.path / ".ssh/config", text);
  }
  static std::string listed() {
    std::string out;
    // The mark tells which source an entry came from, as both can give the same kind of id and
    // name.
    for (const auto& m : list_macs()) out += m.id + "=" + m.name + (m.paired ? " (paired)" : "") + ";";
    return out;
  }
};

TEST(MacNames, SafeHostNamesAndDisplayNames) {
  const std::string a99(99, 'a'), a100(100, 'a');
  // The longest name accepted has 99 characters. A leading "-" could be taken by ssh for an
  // option, and "*" and "!" are patterns in its configuration, not hosts. The refused ":" also
  // shuts out IPv6 addresses, which the pairing test below depends on.
  for (auto [text, safe] : std::vector<std::pair<std::string, bool>>{
           {"mac-mini", true}, {"10.0.0.5", true}, {"a_b", true}, {a99, true}, {"", false}, {a100, false},
           {"-mac", false}, {".mac", false}, {"*mac*", false}, {"!mac", false}, {"mac mini", false},
           {"fe80::1", false}, {"mac;rm", false}, {"m\xc3\xa4" "c", false}})
    EXPECT_EQ(is_safe_host_name(text), safe) << text;
  // A model name is used only when the whole alias stands for it, whatever its case and
  // separators. "Mac-Mini-2" has more to it, so it merely gets spaces for its hyphens and keeps
  // its own capitals.
  for (auto [alias, name] : std::vector<std::pair<std::string, std::string>>{
           {"imac", "iMac"}, {"MacBook", "MacBook Pro"}, {"mac-book-air", "MacBook Air"}, {"Mac_Mini", "Mac mini"},
           {"work-mac", "Work mac"}, {"mac.local", "Mac local"}, {"Mac-Mini-2", "Mac Mini 2"}, {"-mac-", "Mac"}})
    EXPECT_EQ(mac_display_name(alias), name) << alias;
  // Spaces, hyphens and letters outside ASCII are dropped and the rest is put in lower case.
  EXPECT_EQ(fold_name("Office MacBook-Pro \xc3\x84"), "officemacbookpro");
}

TEST_F(Macs, ConfigLinesMakeOneMacPerHostLine) {
  config(
      "HOSTNAME 10.0.0.9\n"
      "Host mac-mini macmini\r\n"
      "  HostName 10.0.0.1\n"
      "Host studio mac-studio\n"
      "Host *mac* !mac -mac\n"
      "  HostName 10.0.0.2\n"
      "host=\"macbook-air\"\n"
      "  Match all\n"
      "  hostname = \"10.0.0.3\"\n"
      "  HostName 10.0.0.5\n"
      "Host mac-mini\n"
      "  HostName 10.0.0.4\n"
      "# Host mac-comment\n"
      "Host " + std::string(99, 'm').replace(0, 3, "mac") + "\n"
      "Host " + std::string(100, 'm').replace(0, 3, "mac") + "\n");
  const auto macs = config_macs(test::read_file(tmp.path / ".ssh/config"));
  std::string got;
  // Cutting to 12 characters keeps the long name readable, and the other values here are short
  // enough to stay whole.
  for (const auto& m : macs) got += m.alias.substr(0, 12) + "@" + m.host.substr(0, 12) + "=" + m.name.substr(0, 12) + ";";
  EXPECT_EQ(got,
            "mac-mini@10.0.0.1=Mac mini;mac-studio@mac-studio=Mac Studio;macbook-air@10.0.0.5=MacBook Air;"
            "macmmmmmmmmm@macmmmmmmmmm=Macmmmmmmmmm;");
}

TEST_F(Macs, HiddenOrUnreadableConfigurations) {
  config("Host mac-mini\n");
  {
    // The variable is set but empty: being present is enough to hide both kinds of Macs.
    ScopedEnv on{"CORVELLA_HIDDEN", ""};
    set_paired_macs({{"desktop", "mac", "Studio", "10.0.0.7"}});
    EXPECT_EQ(listed(), "");
  }
  // The pairing made while hidden was stored all the same and shows once the variable is gone.
  EXPECT_EQ(listed(), "mac-mini=Mac mini;10.0.0.7=Studio (paired);");
  // Bytes that are not UTF-8 make the whole file unusable, even inside a comment, so mac-mini
  // disappears while the paired Mac stays.
  config("Host mac-mini\n# \xff\xfe\n");
  EXPECT_EQ(listed(), "10.0.0.7=Studio (paired);");
  {
    ScopedEnv other{"USERPROFILE", (tmp.path / "nowhere").c_str()};
    EXPECT_EQ(listed(), "10.0.0.7=Studio (paired);");
  }
  // A FIFO is not waited on: the ssh callers see the paired Macs only, the `macs` answer says why.
  fs::remove(tmp.path / ".ssh/config");
  ASSERT_EQ(::mkfifo((tmp.path / ".ssh/config").c_str(), 0600), 0);
  // Opening a FIFO with no writer would block, so the time limit turns a hang into a failed test.
  EXPECT_EQ(test::within_seconds(listed), "10.0.0.7=Studio (paired);");
  auto answer = test::within_seconds(macs_answer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Your ssh settings file " + (tmp.path / ".ssh/config").native() + " is not a plain file");
}

TEST_F(Macs, PairedComputersThatAreMacsAndNotListedTwice) {
  config("Host macbook-air\n  HostName 10.0.0.5\nHost macbook-pro\n");
  set_paired_macs({
      {"desktop", "mac", "Air again", "10.0.0.5:8797"},        // the HostName of an entry
      {"desktop", "mac", "Pro by alias", "macbook-pro"},       // an entry's alias
      {"desktop", "mac", "Office MacBook Pro", "10.0.0.6"},    // folds onto an entry's name
      {"desktop", "windows", "Mac-like PC", "10.0.0.8"},       // not a Mac
      {"browser", "mac", "Phone", "10.0.0.9"},                 // a page, not a computer
      {"desktop", "", "  Studio Mac ", "10.0.0.10:+80"},       // a Mac by its name
      {"desktop", "", "Studio", "10.0.0.11"},                  // no os and no "mac"
      {"desktop", "mac", "Six", "[fe80::1]:8797"},            // IPv6 fails the host check
      {"desktop", "mac", "Odd port", "10.0.0.12:99999"},       // not a port: the host keeps ":"
      {"desktop", "mac", "No address", ""},
      {"desktop", "mac", "Studio Mac", "10.0.0.10"},           // the same id and name again
      {"desktop", "mac", "Second", "10.0.0.10"},               // the same id, another name
  });
  EXPECT_EQ(listed(),
            "macbook-air=MacBook Air;macbook-pro=MacBook Pro;10.0.0.10=Studio Mac (paired);"
            "10.0.0.10=Second (paired);");
  // Setting the list replaces it, so an empty one removes the earlier pairings.
  set_paired_macs({});
  EXPECT_EQ(listed(), "macbook-air=MacBook Air;macbook-pro=MacBook Pro;");
}

TEST_F(Macs, SshCommandLine) {
  config("Host mac-mini\n");
  const Mac own{"mac-mini", "Mac mini", false}, paired{"10.0.0.7", "Studio", true};
  // BatchMode keeps ssh from stopping to ask for a password nobody could type. Three unanswered
  // checks, five seconds apart, end a dead connection after about 15 seconds.
  const std::string fixed =
      "-T -C -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=3 ";
  // sh -s reads the script from standard input and takes the words after "--" as its arguments.
  const std::string remote = "PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin sh -s -- ";
  auto joined = [](const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += x + " ";
    return s;
  };
  // $HOME is not the account's home here, so the listed file is named to ssh.
  const std::string file = "-F " + (tmp.path / ".ssh/config").string() + " ";
  // Without arguments the command still ends in the space after "--", and joined adds its own,
  // hence two at the end.
  EXPECT_EQ(joined(ssh_arguments(own, "")), fixed + file + "mac-mini " + remote + " ");
  // The options stand before the host, because ssh takes what follows it as the remote command. A
  // paired Mac must already have a known host key and gets neither the agent nor any forwarding;
  // the user's own entry has no such additions.
  EXPECT_EQ(joined(ssh_arguments(paired, "abc 5")),
            fixed + file +
                "-o StrictHostKeyChecking=yes -o ForwardAgent=no -o ClearAllForwardings=yes 10.0.0.7 " + remote +
                "abc 5 ");
  // ssh fails when -F names a file that does not exist, so the option must go together with the
  // file.
  fs::remove(tmp.path / ".ssh/config");
  EXPECT_EQ(joined(ssh_arguments(own, "")), fixed + "mac-mini " + remote + " ");
}

TEST(MacFailures, ExitCodesAndErrorLines) {
  const std::string asleep = "Your Mac mini is not answering. It may be asleep, or Tailscale may be off on it or on this computer.";
  struct Case {
    int code;
    std::string err, want;
  };
  // Codes 3, 4 and 5 decide the message alone, whatever the error text. For 255 all lines are
  // searched, and "Permission denied" wins over a later "Connection refused". The match minds
  // case: "REFUSED" falls through to the general message, which quotes the first line that is not
  // blank, trimmed. With only blank lines the Mac counts as not answering.
  for (const auto& c : std::vector<Case>{
           {3, "jq is missing\n", "Your Mac mini needs a newer macOS before its chats can be read."},
           {4, "", "That chat is not on your Mac mini any more"},
           {5, "", "This chat has no messages yet"},
           {255, "", asleep},
           {255, " \r\n\t\n", asleep},
           {255, "\n root@h: Permission denied (publickey).\r\nConnection refused\n",
            "Your Mac mini did not let this computer in. Its Remote Login needs this computer's key."},
           {255, "ssh: connect to host h port 22: Connection refused\n", "Your Mac mini is on, but Remote Login is off on it."},
           {255, "kex_exchange_identification: x\nssh: Could not resolve hostname h\n", asleep},
           {255, "Connection REFUSED\n", "Your Mac mini could not be read: Connection REFUSED"},
           {1, "  sh: 1: bad thing  \nmore\n", "Your Mac mini could not be read: sh: 1: bad thing"},
       })
    EXPECT_EQ(mac_failure("Mac mini", c.code, c.err), c.want) << c.code << " " << c.err;
}

}  // namespace
