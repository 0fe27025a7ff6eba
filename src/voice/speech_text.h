#pragma once
// Markdown answers made speakable: code, tables, links and marks left off (speech_text), and the
// speakable text cut into sentences (speech_pieces). Both take text that may still be growing and hold
// back what may not be finished yet. Pure functions: no state, no locks, no failures.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::voice {

// The speakable text of a Markdown text: lines joined by a space after a sentence's end, else by a
// newline. With `done` false, a last line that may be a growing code fence or table row is left out.
std::string speech_text(std::string_view text, bool done);

struct SpeechPieces {
  std::vector<std::string> pieces;  // trimmed sentences or lines, each with a letter or digit
  std::size_t consumed = 0;         // bytes of the text the pieces cover; the caller keeps the rest
};

// The sentences of speakable text. With `done` false the unfinished rest is held back.
SpeechPieces speech_pieces(std::string_view text, bool done);

}  // namespace corvella::voice
