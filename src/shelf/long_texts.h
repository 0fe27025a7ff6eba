#pragma once
// Messages too long to hand to the page whole. Another app's chat can hold a message of a hundred
// megabytes; the page draws its first part and asks for the rest in parts, so that the window never
// holds or parses all of it at once. The whole text stays here, and the page fetches it whole when it
// sends the chat on.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvella::shelf {

// The page's own measure of a text: UTF-16 code units, as JavaScript counts a string's length.
inline constexpr std::size_t shown_units = 200'000;

inline constexpr const char* text_gone_text = "The rest of that message is no longer here: open the chat again";

std::size_t utf16_units(std::string_view text);

// The byte where the text starting at `from` reaches `units` code units (or its end), never inside a
// character nor between the halves of a pair.
std::size_t byte_after_units(std::string_view text, std::size_t from, std::size_t units);

// The whole texts that were cut, by reference; the newest are kept, up to a count and a total size.
class LongTexts {
 public:
  explicit LongTexts(std::size_t most_texts = 16, std::size_t most_bytes = std::size_t{1} << 30)
      : most_texts_(most_texts), most_bytes_(most_bytes) {}
  std::string keep(std::shared_ptr<const json::string> text);
  std::shared_ptr<const json::string> find(std::string_view ref) const;

 private:
  struct Kept {
    std::string ref;
    std::shared_ptr<const json::string> text;
  };
  mutable std::mutex lock_;
  std::deque<Kept> kept_;
  std::size_t bytes_ = 0;
  std::uint64_t count_ = 0;
  std::size_t most_texts_;
  std::size_t most_bytes_;
};

// The one store of the running program.
LongTexts& long_texts();

// Each message of an open_chat answer ({"messages": [...]}) whose text is longer than shown_units keeps
// its first shown_units as "text" and gets "rest": {"ref", "at" (the byte where the rest starts),
// "left" (its length in code units)}. Walks every text once: blocking for huge ones.
void cut_long_texts(json::object& answer, LongTexts& store);

// {"text", "next", "end"}: the kept text's part from byte `at`, at most shown_units long and, when
// `upto` is past `at`, ending at or before byte `upto`.
Result<json::object> text_part(const LongTexts& store, std::string_view ref, std::uint64_t at, std::uint64_t upto);

}  // namespace corvella::shelf
