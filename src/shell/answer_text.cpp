/*
 * Writes a JSON value as compact text, sharing lists of 256 or more elements among up to four
 * threads. Only the value itself and an object's direct members are checked for such length;
 * deeper lists go through json::serialize.
 */
#include "shell/answer_text.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace corvella {

namespace {

constexpr std::size_t parted_from = 256;  // elements; a shorter list is written on the calling thread

std::string list_text(const json::array& list) {
  // hardware_concurrency may report 0, which counts as one thread.
  const std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::future<std::string>> made;
  for (std::size_t p = 1; p < parts; ++p)
    made.push_back(std::async(std::launch::async, [&list, p, parts] {
      std::string out;
      // Multiplying first leaves no gap: 10 elements in 4 parts split at 2, 5 and 7. Each part
      // here begins with a comma, which needs the first part to be non-empty; 256 elements ensure
      // that.
      for (std::size_t i = list.size() * p / parts, to = list.size() * (p + 1) / parts; i < to; ++i) {
        out += ',';
        out += json::serialize(list[i]);
      }
      return out;
    }));
  std::string out = "[";
  for (std::size_t i = 0, to = list.size() / parts; i < to; ++i) {
    if (i > 0) out += ',';
    out += json::serialize(list[i]);
  }
  // Taken in part order, whichever finishes first.
  for (auto& part : made) out += part.get();
  out += ']';
  return out;
}

}  // namespace

std::string answer_text(const json::value& answer) {
  const auto* object = answer.if_object();
  if (!object) {
    const auto* list = answer.if_array();
    return list && list->size() >= parted_from ? list_text(*list) : json::serialize(answer);
  }
  std::string out = "{";
  for (const auto& member : *object) {
    if (out.size() > 1) out += ',';
    out += json::serialize(json::string(member.key()));
    out += ':';
    const auto* list = member.value().if_array();
    out += list && list->size() >= parted_from ? list_text(*list) : json::serialize(member.value());
  }
  out += '}';
  return out;
}

}  // namespace corvella
