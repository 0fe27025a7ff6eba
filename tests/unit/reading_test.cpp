/*
 * Runs the reading, listing and searching tools against real files in a temporary folder and
 * compares the exact text the agent would get. Each test fills a Chat with files, passes JSON
 * arguments through its call helper, and checks the result, where a failure shows as a "failed: "
 * prefix. The tools also report to the page through a callback that gathers messages in the Chat,
 * so a test that checks them empties that list before each call. Tool state lives as long as the
 * Chat, which makes step ids run on from one call to the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"
#include "tools/reading.h"

using namespace corvella;
namespace fs = std::filesystem;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

constexpr const char* secret = "That file usually holds passwords or keys, so Corvella keeps it closed";
constexpr const char* outside = "That is outside the folder the user picked";

using Tool = tools::ToolResult (*)(const json::value&, const fs::path&, const hub::RunningTurn&, hub::ToolState&);

// A chat folder with a running answer whose news is kept.
struct Chat {
  // Must stay above folder: members are built in this order, and canonical needs the directory to
  // exist already.
  TempDir dir;
  fs::path folder = fs::canonical(dir.path);
  // Shared by the calls made through one Chat, so step ids keep counting up across different
  // tools.
  hub::ToolState tools;
  hub::RunningTurn turn;
  std::mutex lock;
  std::vector<std::string> news;

  Chat() {
    turn.folder = folder;
    // The callback keeps a pointer to this Chat. The mutex member rules out copying and moving, so
    // the pointer cannot be left aimed at an old object.
    turn.news = [this](const json::value& v) {
      std::lock_guard hold(lock);
      news.push_back(to_json(v));
    };
  }
  // Parent folders are made first, so a name such as src/lib/x.rs works alone. The bytes may hold
  // zeros, since the view carries its own length.
  void put(const std::string& name, std::string_view bytes) {
    fs::create_directories((folder / name).parent_path());
    write_file(folder / name, bytes);
  }
  // The text the agent gets, with "failed: " before a failure.
  std::string call(Tool tool, const char* arguments) {
    // Arguments that are not valid JSON throw here, so a typo in a case stops the test before the
    // tool runs.
    auto r = tool(parse_json(arguments).value(), folder, turn, tools);
    return (r.is_error ? "failed: " : "") + r.text;
  }
};

// Puts a newline before each number but the first: 1 to 3 gives "1\n2\n3". With no newline at the
// end, the line count equals the count of numbers.
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + std::to_string(i);
  return out;
}

}  // namespace

TEST(ReadFile, WindowsAndRefusals) {
  Chat c;
  c.put("abc.txt", "a\nb\nc");
  c.put("lf.txt", "a\n");
  // Pairs of \r\n come back as \n, while a \r alone stays in its line and does not split it.
  c.put("crlf.txt", "x\r\ny\r\nlone\rcr");
  c.put("empty.txt", "");
  c.put("src/main.rs", "fn main() {}\n");
  c.put("5000.txt", numbered_lines(1, 5000));
  // One line longer than the byte limit still comes back whole; otherwise no choice of start could
  // ever get past it.
  c.put("wide.txt", std::string(200'000, 'w'));
  c.put("wide2.txt", std::string(200'000, 'w') + "\nshort");
  // Two lines that make exactly 150,000 bytes, and two that make one more.
  c.put("edge.txt", std::string(149'998, 'r') + "\nx\ny");
  // 149,999 bytes, a newline and one more byte make 150,001, so the second line is left for the
  // next read.
  c.put("over.txt", std::string(149'999, 'r') + "\nx");
  c.put(".env", "KEY=1");
  c.put(".git/config", "[core]");
  // The explicit length keeps the zero byte and what follows; a plain literal would end at "a".
  c.put("bin.dat", std::string("a\0b", 3));
  // Placed beside the chat folder so that the path with ".." names a file that exists, and the
  // refusal has to come from its location.
  write_file(c.dir.path.parent_path() / "reading-outside.txt", "no");

  struct Case {
    const char* arguments;
    std::string want;
  };
  const Case cases[] = {
      {R"({"path":"abc.txt"})", "a\nb\nc"},
      {R"({"path":"abc.txt","start":2,"end":2})", "b\n\n(This is lines 2 to 2 of 3. Read on with start 3.)"},
      {R"({"path":"lf.txt","end":1})", "a\n\n(This is lines 1 to 1 of 2. Read on with start 2.)"},
      {R"({"path":"lf.txt"})", "a\n"},
      {R"({"path":"abc.txt","start":0})", "a\nb\nc"},
      {R"({"path":"abc.txt","start":-5})", "a\nb\nc"},
      {R"({"path":"abc.txt","start":1})", "a\nb\nc"},
      {R"({"path":"abc.txt","start":2.9})", "b\nc"},
      {R"({"path":"abc.txt","start":4})", ""},
      {R"({"path":"abc.txt","start":1e30})", ""},
      {R"({"path":"abc.txt","start":18446744073709551615})", ""},
      {R"({"path":"abc.txt","start":"10","end":"1"})", "a\nb\nc"},
      {R"({"path":"abc.txt","start":3,"end":1})", "c"},
      {R"({"path":"abc.txt","end":0})", "a\n\n(This is lines 1 to 1 of 3. Read on with start 2.)"},
      {R"({"path":"abc.txt","end":-3.5})", "a\n\n(This is lines 1 to 1 of 3. Read on with start 2.)"},
      {R"({"path":"abc.txt","start":2,"end":99})", "b\nc"},
      {R"({"path":"crlf.txt"})", "x\ny\nlone\rcr"},
      {R"({"path":"empty.txt"})", ""},
      {R"({"path":"./src/../src/main.rs"})", "fn main() {}\n"},
      {R"({"path":"5000.txt"})",
       numbered_lines(1, 2000) + "\n\n(This is lines 1 to 2000 of 5000. Read on with start 2001.)"},
      {R"({"path":"5000.txt","start":4990})", numbered_lines(4990, 5000)},
      {R"({"path":"wide.txt"})", std::string(200'000, 'w')},
      {R"({"path":"wide2.txt"})", std::string(200'000, 'w') + "\n\n(This is lines 1 to 1 of 2. Read on with start 2.)"},
      {R"({"path":"edge.txt"})",
       std::string(149'998, 'r') + "\nx\n\n(This is lines 1 to 2 of 3. Read on with start 3.)"},
      {R"({"path":"over.txt"})", std::string(149'999, 'r') + "\n\n(This is lines 1 to 1 of 2. Read on with start 2.)"},
      // Refusals.
      {R"({})", "failed: Give a path"},
      {R"([])", "failed: Give a path"},
      {R"(null)", "failed: Give a path"},
      {R"({"path":5})", "failed: Give a path"},
      {R"({"path":""})", "failed: That is a folder"},
      {R"({"path":"src"})", "failed: src is a folder"},
      {R"({"path":".env"})", std::string("failed: ") + secret},
      {R"({"path":".git/config"})", "failed: The .git folder is off limits"},
      {R"({"path":"../reading-outside.txt"})", std::string("failed: ") + outside},
      {R"({"path":"/etc/hostname"})", std::string("failed: ") + outside},
      {R"({"path":"nope.txt"})", "failed: There is no file called nope.txt"},
      {R"({"path":"bin.dat"})", "failed: bin.dat is not a plain text file"},
  };
  for (const auto& [arguments, want] : cases) {
    // Emptied for each case so that the count below covers this call alone.
    c.news.clear();
    EXPECT_EQ(c.call(tools::read_file, arguments), want) << arguments;
    // A refused read says nothing to the page; a read sends its status and its step.
    EXPECT_EQ(c.news.size(), want.starts_with("failed: ") ? 0u : 2u) << arguments;
  }
  // This file lies outside the temporary folder, so it is removed by hand.
  fs::remove(c.dir.path.parent_path() / "reading-outside.txt");
}

TEST(ListFiles, OrderSkipsAndLimit) {
  Chat c;
  // Capitals sort before small letters, so B.txt comes ahead of a.txt.
  c.put("B.txt", "");
  c.put("a.txt", "");
  c.put(".env", "");
  // Listed, unlike .env itself: the name must match more closely than by its beginning.
  c.put(".env.example", "");
  c.put("server.key", "");
  c.put(".git/HEAD", "");
  c.put(".Git/config", "");  // refused by every read in any letter case, so never listed
  c.put("src/.GIT", "");
  c.put("two\nlines.txt", "");  // would read as two files that do not exist
  // A line break in a folder's name hides the files below it as well.
  c.put("cr\rname/x.rs", "");
  // Left out of a walk from above, yet listed when it is the path asked for. The match minds
  // letter case, so Node_Modules is walked like any other folder.
  c.put("node_modules/p.js", "");
  c.put("Node_Modules/q.js", "");
  c.put("build/out.o", "");
  c.put("src/main.rs", "");
  c.put("src/lib/x.rs", "");
  c.put("src/.hidden", "");
  fs::create_directory(c.folder / "empty");
  // Neither link shows up in the expected lists, so a.txt and the files in src appear once, under
  // their real paths.
  fs::create_symlink(c.folder / "a.txt", c.folder / "link.txt");
  fs::create_directory_symlink(c.folder / "src", c.folder / "linked");

  struct Case {
    const char* arguments;
    const char* want;
  };
  // A folder's own files come before those of its subfolders, hence src/main.rs ahead of
  // src/lib/x.rs. Paths stay relative to the chat folder even when the listing starts lower, and a
  // path that is not a string counts as none.
  const Case cases[] = {
      {R"({})", ".env.example\nB.txt\na.txt\nNode_Modules/q.js\nsrc/.hidden\nsrc/main.rs\nsrc/lib/x.rs"},
      {R"({"path":"."})", ".env.example\nB.txt\na.txt\nNode_Modules/q.js\nsrc/.hidden\nsrc/main.rs\nsrc/lib/x.rs"},
      {R"({"path":5})", ".env.example\nB.txt\na.txt\nNode_Modules/q.js\nsrc/.hidden\nsrc/main.rs\nsrc/lib/x.rs"},
      {R"({"path":"src"})", "src/.hidden\nsrc/main.rs\nsrc/lib/x.rs"},
      {R"({"path":"src/lib/"})", "src/lib/x.rs"},
      {R"({"path":"node_modules"})", "node_modules/p.js"},
      {R"({"path":"a.txt"})", "No files here."},
      {R"({"path":"empty"})", "No files here."},
      {R"({"path":".git"})", "failed: The .git folder is off limits"},
      {R"({"path":".."})", "failed: That is outside the folder the user picked"},
      {R"({"path":"gone"})", "failed: There is no file called gone"},
  };
  for (const auto& [arguments, want] : cases) EXPECT_EQ(c.call(tools::list_files, arguments), want) << arguments;

  Chat many;
  std::string want;
  for (int i = 0; i < 805; ++i) {
    char name[24];
    // Zero padding makes name order equal number order, so the first 800 listed are f000 to f799.
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    many.put(name, "");
    if (i < 800) want += std::string(name) + "\n";
  }
  want += "(more files not shown: list a smaller folder)";
  EXPECT_EQ(many.call(tools::list_files, "{}"), want);
}

TEST(SearchFiles, HitsCaseAndLimits) {
  Chat c;
  c.put("notes.txt", "parse one\n\t  PARSE two\nnothing\nParse three\r\nlast parse");
  // Indentation is dropped before the cut: "parse" and 195 of the z's make the 200 characters
  // shown.
  c.put("long.txt", "    parse" + std::string(495, 'z'));
  // Searching for the small accented letters must find these capitals, so case folding has to
  // reach beyond ASCII.
  c.put("u.txt", "Un ÉTÉ chaud");
  c.put("src/a.rs", "x = parse;\n");
  c.put(".env", "parse");
  c.put(".GIT/config", "parse");
  c.put("sub/.Git", "gitdir: parse");
  c.put("odd\nname.txt", "parse");
  c.put("node_modules/m.js", "parse");
  // Holds the word, but at over a million bytes it is passed over and appears in no expected
  // result.
  c.put("big.txt", std::string(1'000'001, 'p') + "parse");
  c.put("bin.dat", std::string("parse\0", 6));

  struct Case {
    const char* arguments;
    std::string want;
  };
  // The text to find keeps its outer spaces: "parse " misses "last parse" and "x = parse;". Text
  // of nothing but spaces is refused.
  const Case cases[] = {
      {R"({"text":"Parse"})", "long.txt:1: parse" + std::string(195, 'z') +
                                  "\nnotes.txt:1: parse one\nnotes.txt:2: PARSE two\nnotes.txt:4: Parse three"
                                  "\nnotes.txt:5: last parse\nsrc/a.rs:1: x = parse;"},
      {R"({"text":"parse "})", "notes.txt:1: parse one\nnotes.txt:2: PARSE two\nnotes.txt:4: Parse three"},
      {R"({"text":"parse","path":"notes.txt"})",
       "notes.txt:1: parse one\nnotes.txt:2: PARSE two\nnotes.txt:4: Parse three\nnotes.txt:5: last parse"},
      {R"({"text":"PARSE","path":"src"})", "src/a.rs:1: x = parse;"},
      {R"({"text":"parse","path":"node_modules"})", "node_modules/m.js:1: parse"},
      {R"({"text":"été"})", "u.txt:1: Un ÉTÉ chaud"},
      {R"({"text":"nowhere at all"})", "No matches."},
      {R"({"text":"   "})", "failed: Give the text to find"},
      {R"({"path":"notes.txt"})", "failed: Give the text to find"},
      {R"({"text":3})", "failed: Give the text to find"},
      {R"({"text":"parse","path":".env"})", std::string("failed: ") + secret},
      {R"({"text":"parse","path":"../"})", std::string("failed: ") + outside},
  };
  for (const auto& [arguments, want] : cases) EXPECT_EQ(c.call(tools::search_files, arguments), want) << arguments;

  // The 100th hit ends the whole search, even when it is the last matching line.
  Chat hits;
  std::string hundred, want;
  for (int i = 1; i <= 100; ++i) {
    hundred += "hit\n";
    want += "a.txt:" + std::to_string(i) + ": hit\n";
  }
  hits.put("a.txt", hundred);
  // Sorts after a.txt, so its match would be the 101st and must not appear.
  hits.put("b.txt", "hit");
  EXPECT_EQ(hits.call(tools::search_files, R"({"text":"HIT"})"), want + "(more matches not shown)");

  // A walk looks at 20,000 entries at most: the 20,000th is searched, the 20,001st is not.
  Chat wide;
  for (int i = 0; i < 19'999; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    // The unnamed stream creates an empty file and closes it at once, so thousands of handles are
    // never open together.
    std::ofstream(wide.folder / name);
  }
  wide.put("zz.txt", "needle");
  EXPECT_EQ(wide.call(tools::search_files, R"({"text":"needle"})"), "zz.txt:1: needle");
  // Sorts before zz.txt and so pushes it from the 20,000th place to the 20,001st.
  std::ofstream(wide.folder / "f19999");
  EXPECT_EQ(wide.call(tools::search_files, R"({"text":"needle"})"), "No matches.");
}

TEST(ReadingTools, StepsSentToThePage) {
  Chat c;
  c.put("src/main.rs", "fn main() {}");
  struct Case {
    Tool tool;
    const char* arguments;
    std::vector<std::string> news;
  };
  // The order matters: ids run from file0 to file3 across the three tools. The failing calls
  // expect no messages at all, and the search step keeps the spaces and capitals it was given.
  const Case cases[] = {
      {tools::read_file, R"({"path":"src/main.rs"})",
       {R"({"status":"Reading src/main.rs"})",
        R"({"step":{"id":"file0","kind":"read","text":"src/main.rs","done":true}})"}},
      {tools::list_files, R"({})",
       {R"({"status":"Looking through the folder"})",
        R"({"step":{"id":"file1","kind":"list","text":"the whole folder","done":true}})"}},
      {tools::list_files, R"({"path":"src"})",
       {R"({"status":"Looking through the folder"})",
        R"({"step":{"id":"file2","kind":"list","text":"src","done":true}})"}},
      {tools::search_files, R"({"text":" Main( "})",
       {R"({"status":"Searching the files"})",
        R"({"step":{"id":"file3","kind":"find","text":" Main( ","done":true}})"}},
      {tools::search_files, R"({"text":"main","path":"gone"})", {}},
      {tools::list_files, R"({"path":"gone"})", {}},
      {tools::read_file, R"({"path":"src"})", {}},
  };
  for (const auto& [tool, arguments, news] : cases) {
    c.news.clear();
    c.call(tool, arguments);
    // Compares whole messages in order, so the status must come before the step and the JSON keys
    // must keep their places.
    EXPECT_EQ(c.news, news) << arguments;
  }
}
