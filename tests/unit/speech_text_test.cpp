// Markdown made speakable, and speakable text cut into sentences, for finished and growing text.
#include "voice/speech_text.h"

#include <gtest/gtest.h>

namespace corvella::voice {
namespace {

// A line break becomes a space when the line above ends in punctuation, as after "First." or
// "Why?", and stays a break when it does not, as after "Title", so a title can still be cut off as
// a piece of its own. Several blank lines shrink to one break.
TEST(SpeechText, MarkdownBecomesWhatIsReadAloud) {
  struct Case {
    const char* markdown;
    bool done;
    const char* spoken;
  } cases[] = {
      {"## Result", true, "Result"},
      {"> quoted", true, "quoted"},
      {"- item", true, "item"},
      {"* item", true, "item"},
      {"+ item", true, "item"},
      {"1. item", true, "1. item"},
      {"-", true, "-"},
      {"See [the docs](https://x.example/a?b=(c) now", true, "See the docs now"},
      {"![](pic.png)", true, ""},
      {"A ![a cat](cat.png) sat", true, "A a cat sat"},
      {"before https://x.example/path?q=1 after", true, "before after"},
      {"a <b>bold</b> <br/> word", true, "a bold word"},
      {"**bold** and `code`", true, "bold and code"},
      {"snake_case and #tag", true, "snakecase and tag"},
      {"Intro:\n```js\nlet a = 1;\nlet b = 2;\nlet c = 3;\n```\nAfter it.", true, "Intro: After it."},
      {"Intro\n~~~\ncode\n~~~\nAfter", true, "Intro\nAfter"},
      {"Run ```rm -rf x``` now", true, "Run now"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", true, ""},
      {"a | b", true, "a | b"},
      {"---|---", true, ""},
      {"First.\nSecond", true, "First. Second"},
      {"Title\nBody text.", true, "Title\nBody text."},
      {"Why?\nBecause; then\n\n\nmore", true, "Why? Because; then\nmore"},
      {"  spaced   out\twords  ", true, "spaced out words"},
      // Growing text: a last line that may be a fence or a table row waits for the rest.
      {"Here:\n```py", false, "Here:"},
      {"Say\n`x` now", false, "Say"},
      {"Say\n`x` now", true, "Say\nx now"},
      {"Rows\n| a |", false, "Rows"},
      {"Rows\n  ~~~", false, "Rows"},
      {"Rows\nmore", false, "Rows\nmore"},
      {"", false, ""},
  };
  // The failure text names done as well, since the same Markdown stands in the table twice with
  // different results.
  for (const auto& c : cases)
    EXPECT_EQ(speech_text(c.markdown, c.done), c.spoken) << c.markdown << " done " << c.done;
}

// In growing text a sentence is given out once something follows its end mark: "Wait..." may still
// go on, so it yields no piece and covers 0 bytes until done. A line of mere punctuation such as
// "... -" yields no piece but still counts as covered.
TEST(SpeechPieces, SentencesWithWhatTheyCover) {
  struct Case {
    const char* text;
    bool done;
    std::vector<std::string> pieces;
    // Counted in UTF-8 bytes, not characters: ç takes two bytes and 日 three, which brings the
    // façade row to 42.
    std::size_t consumed;
  } cases[] = {
      {"Hello there. How are", false, {"Hello there."}, 12},
      {"Hello there. How are", true, {"Hello there.", "How are"}, 20},
      {"3.14 is pi", true, {"3.14 is pi"}, 10},
      {"Wait...", true, {"Wait..."}, 7},
      {"Wait...", false, {}, 0},
      {"Really?! Yes!\nNext line\n", false, {"Really?!", "Yes!", "Next line"}, 24},
      {"... - \nok.", true, {"ok."}, 10},
      {"Ünïcode façade. 日本語です。 Done", true, {"Ünïcode façade.", "日本語です。 Done"}, 42},
      {"", true, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = speech_pieces(c.text, c.done);
    EXPECT_EQ(got.pieces, c.pieces) << c.text;
    EXPECT_EQ(got.consumed, c.consumed) << c.text;
  }
}

TEST(SpeechPieces, AGrowingAnswerIsSpokenOnceEach) {
  // The way a reader uses both: speech text of the whole answer so far, pieces of what is not spoken yet.
  const std::string answer = "## Plan\nFirst we read. Then we *write* the file.\n```\ncode\n```\nDone.";
  std::vector<std::string> spoken;
  std::size_t said = 0;
  // The answer grows by one byte a round, so every possible cut is tried, also those inside "##"
  // and inside the fence marks.
  for (std::size_t end = 1; end <= answer.size(); ++end) {
    bool done = end == answer.size();
    // The whole prefix is converted again each round; said is an offset into this text, not into
    // the Markdown.
    std::string text = speech_text(std::string_view(answer).substr(0, end), done);
    // substr throws std::out_of_range for a start past the end, so a text shorter than said has to
    // be skipped here.
    if (text.size() < said) continue;  // a line that may still grow went away again
    auto got = speech_pieces(std::string_view(text).substr(said), done);
    for (auto& p : got.pieces) spoken.push_back(p);
    // Moving on by the covered bytes also passes the break after a piece: "Plan" has 4 bytes, but
    // 5 are covered.
    said += got.consumed;
  }
  EXPECT_EQ(spoken, (std::vector<std::string>{"Plan", "First we read.", "Then we write the file.", "Done."}));
}

}  // namespace
}  // namespace corvella::voice
