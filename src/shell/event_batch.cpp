#include "shell/event_batch.h"

#include <utility>

namespace corvella {

namespace {

// The characters that the page's patterns take for white space (JavaScript's \s).
bool page_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Whether the text holds a character that is not white space to the page. Bytes that are not UTF-8
// count as such a character.
bool holds_more_than_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > text.size()) return true;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return true;
      c = (c << 6) | (next & 0x3F);
    }
    if (!page_space(c)) return true;
    i += length;
  }
  return false;
}

// The pane and the text of a "reply" payload that is one bare text piece of an answer, {pane, news:
// {text}}; nothing for any other payload.
std::optional<std::pair<std::string_view, std::string_view>> text_piece(const json::value& payload) {
  if (!payload.is_object() || payload.get_object().size() != 2) return std::nullopt;
  auto pane = text_member(payload, "pane");
  const json::value* news = member(payload, "news");
  if (!pane || !news || !news->is_object() || news->get_object().size() != 1) return std::nullopt;
  auto text = text_member(*news, "text");
  if (!text) return std::nullopt;
  return std::pair{*pane, *text};
}

std::string js_string(std::string_view text) { return json::serialize(json::value(json::string(text))); }

}  // namespace

FrameStart EventBatch::add(std::string_view event, const json::value& payload, std::optional<std::string_view> target,
                           Clock::time_point now) {
  auto piece = event == "reply" && !target ? text_piece(payload) : std::nullopt;
  // Made before the lock: the payload's text is the costly part.
  Item item;
  if (piece) {
    item.piece = true;
    item.pane = piece->first;
    item.text = piece->second;
  } else {
    item.ready = {std::string(event), json::serialize(payload), target ? std::optional<std::string>(*target) : std::nullopt};
  }
  std::lock_guard hold(lock_);
  // The page puts a gap before an answer's text that follows a step, dropping the text's leading white
  // space: a piece of white space only, joined with the next, would take that one's leading space too.
  if (piece && !items_.empty() && items_.back().piece && items_.back().pane == item.pane &&
      (items_.back().text.empty() || holds_more_than_space(items_.back().text))) {
    items_.back().text += item.text;
  } else {
    items_.push_back(std::move(item));
  }
  if (std::exchange(in_frame_, true)) {
    if (at_once_left_ == 0) return FrameStart::none;
    --at_once_left_;
    return FrameStart::also_now;
  }
  const bool quiet = now - frame_ended_ >= std::chrono::milliseconds(frame_ms);
  at_once_left_ = quiet ? at_once_events - 1 : 0;
  return quiet ? FrameStart::at_once : FrameStart::frame;
}

std::vector<Delivery> EventBatch::take_frame(Clock::time_point now) {
  std::vector<Item> items;
  {
    std::lock_guard hold(lock_);
    in_frame_ = false;
    // A frame whose events all went at once held nothing back: the next one starts as after quiet.
    if (!items_.empty()) frame_ended_ = now;
    items.swap(items_);
  }
  return deliveries_of(std::move(items));
}

std::vector<Delivery> EventBatch::take_now() {
  std::vector<Item> items;
  {
    std::lock_guard hold(lock_);
    items.swap(items_);
  }
  return deliveries_of(std::move(items));
}

// Outside the lock: the events that come meanwhile wait for nothing.
std::vector<Delivery> EventBatch::deliveries_of(std::vector<Item> items) {
  std::vector<Delivery> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (!item.piece) {
      out.push_back(std::move(item.ready));
      continue;
    }
    json::object payload{{"pane", std::move(item.pane)}, {"news", json::object{{"text", std::move(item.text)}}}};
    out.push_back({"reply", json::serialize(payload), std::nullopt});
  }
  return out;
}

std::string delivery_script(const std::vector<Delivery>& deliveries) {
  std::string script = "(I=>{if(!I)return;";
  for (const auto& d : deliveries) {
    script += "I.deliver(";
    script += js_string(d.event);
    script += ',';
    script += js_string(d.payload);
    script += ',';
    script += d.target ? js_string(*d.target) : "null";
    script += ");";
  }
  script += "})(window.__CORVELLA_INTERNALS__)";
  return script;
}

}  // namespace corvella
