#include "shelf/long_texts.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvella::shelf {

namespace {

bool continues(unsigned char c) { return (c & 0xC0U) == 0x80U; }

// A character's length in code units, from its first byte.
std::size_t units_of(unsigned char first) { return first >= 0xF0U ? 2 : 1; }

}  // namespace

std::size_t utf16_units(std::string_view text) {
  const auto unit = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return static_cast<std::size_t>((c & 0xC0U) != 0x80U) + static_cast<std::size_t>(c >= 0xF0U);
  };
  std::size_t n = 0;
  std::size_t i = 0;
  // Plain ASCII, one code unit a byte, eight bytes at a time: a huge text is mostly that.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) == 0) {
      n += 8;
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) n += unit(text[k]);
  }
  for (; i < text.size(); ++i) n += unit(text[i]);
  return n;
}

std::size_t byte_after_units(std::string_view text, std::size_t from, std::size_t units) {
  std::size_t at = std::min(from, text.size());
  std::size_t counted = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t u = units_of(c);
    if (counted + u > units) break;
    counted += u;
    ++at;
    while (at < text.size() && continues(static_cast<unsigned char>(text[at]))) ++at;
  }
  return at;
}

std::string LongTexts::keep(std::shared_ptr<const json::string> text) {
  const std::lock_guard hold(lock_);
  std::string ref = std::to_string(++count_);
  bytes_ += text->size();
  kept_.push_back({ref, std::move(text)});
  while (kept_.size() > 1 && (kept_.size() > most_texts_ || bytes_ > most_bytes_)) {
    bytes_ -= kept_.front().text->size();
    kept_.pop_front();
  }
  return ref;
}

std::shared_ptr<const json::string> LongTexts::find(std::string_view ref) const {
  const std::lock_guard hold(lock_);
  for (const auto& k : kept_)
    if (k.ref == ref) return k.text;
  return nullptr;
}

LongTexts& long_texts() {
  static LongTexts store;
  return store;
}

void cut_long_texts(json::object& answer, LongTexts& store) {
  auto* messages = answer.if_contains("messages");
  if (!messages || !messages->is_array()) return;
  for (auto& m : messages->get_array()) {
    auto* text = m.is_object() ? m.get_object().if_contains("text") : nullptr;
    // Fewer bytes than shown_units are fewer code units too.
    if (!text || !text->is_string() || text->get_string().size() <= shown_units) continue;
    const std::string_view whole = text->get_string();
    const std::size_t at = byte_after_units(whole, 0, shown_units);
    if (at == whole.size()) continue;
    const std::size_t left = utf16_units(whole.substr(at));
    // The whole text moves into the store; the message keeps a copy of its head.
    auto kept = std::make_shared<const json::string>(std::move(text->get_string()));
    const std::string ref = store.keep(kept);
    m.get_object()["text"] = json::string(std::string_view(*kept).substr(0, at));
    m.get_object()["rest"] = json::object{{"ref", ref}, {"at", at}, {"left", left}};
  }
}

Result<json::object> text_part(const LongTexts& store, std::string_view ref, std::uint64_t at, std::uint64_t upto) {
  auto text = store.find(ref);
  if (!text) return fail(text_gone_text);
  const std::string_view whole = *text;
  if (at > whole.size() || (at < whole.size() && continues(static_cast<unsigned char>(whole[at]))))
    return fail(text_gone_text);
  const std::size_t from = at;
  std::size_t end = byte_after_units(whole, from, shown_units);
  if (upto > at && upto < end) {
    end = static_cast<std::size_t>(upto);
    while (end > from && end < whole.size() && continues(static_cast<unsigned char>(whole[end]))) --end;
  }
  return json::object{{"text", whole.substr(from, end - from)}, {"next", end}, {"end", end == whole.size()}};
}

}  // namespace corvella::shelf
