/*
 * Brings the plan shapes of several agents to one list of {"text","state"} objects, and splits a
 * plain message into its checklist steps and the remaining text. The list readers check only that
 * the outer value is an array; the values inside are copied as they come, so a consumer may meet a
 * null or an unknown state. Nothing is kept between calls, except that the news watcher shares its
 * atomic flag with whoever passed it in.
 */
#include "engines/plan_steps.h"

#include <algorithm>

#include "util/text.h"

namespace corvella::engines {

namespace {

// A missing key becomes null, so a step has both of its fields even when the agent left one out.
json::value copy_of(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? *m : json::value(nullptr);
}

// The state under `key`, with the one status word of this agent that differs from ours renamed.
json::value state_of(const json::value& element, std::string_view key, std::string_view theirs,
                     std::string_view ours) {
  // Only an exact match is renamed. Other status words pass through as they are, and a missing
  // status ends up null.
  if (text_member(element, key) == theirs) return json::string(ours);
  return copy_of(element, key);
}

json::array read_steps(const json::value& list, std::string_view text_key, std::string_view theirs,
                       std::string_view ours) {
  json::array steps;
  const json::array* elements = list.if_array();
  if (!elements) return steps;
  for (const json::value& element : *elements) {
    steps.push_back(json::object{{"text", copy_of(element, text_key)},
                                 {"state", state_of(element, "status", theirs, ours)}});
  }
  return steps;
}

std::string_view trim_start(std::string_view text) {
  // The subtraction needs the trimmed view to point into `text` itself. White space at the end
  // stays in the result.
  std::string_view trimmed = corvella::trim_white_space(text);
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// The state a checklist mark stands for, or nothing when the text does not begin with one.
const char* mark_state(std::string_view text) {
  if (text.starts_with("[ ]")) return "pending";
  if (text.starts_with("[>]")) return "in_progress";
  if (text.starts_with("[x]") || text.starts_with("[X]")) return "completed";
  return nullptr;
}

}  // namespace

json::array read_plan_steps(const json::value& plan) {
  return read_steps(plan, "step", "inProgress", "in_progress");
}

json::array read_plan_entries(const json::value& entries) {
  json::array steps;
  const json::array* elements = entries.if_array();
  if (!elements) return steps;
  for (const json::value& element : *elements) {
    steps.push_back(
        json::object{{"text", copy_of(element, "content")}, {"state", copy_of(element, "status")}});
  }
  return steps;
}

json::array read_task_steps(const json::value& steps) {
  return read_steps(steps, "title", "done", "completed");
}

PlanNews plan_news(std::string_view text) {
  PlanNews news;
  std::string kept;
  bool any_kept = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line has no newline, so `text` becomes empty here and the loop ends after this
    // pass.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view left = trim_start(line);
    // A line of bullets alone finds no other character; the cap at the size then empties it
    // instead of cutting past its end. "- [x] Ship it" becomes "[x] Ship it", a completed step
    // with the text "Ship it".
    left.remove_prefix(std::min(left.find_first_not_of("-*"), left.size()));
    left = trim_start(left);
    if (const char* state = mark_state(left)) {
      news.steps.push_back(json::object{{"text", corvella::trim_white_space(left.substr(3))}, {"state", state}});
      continue;
    }
    if (any_kept) kept += '\n';
    kept += line;
    any_kept = true;
  }
  news.rest = corvella::trim_white_space(kept);
  return news;
}

NewsFn watch_for_output(std::shared_ptr<std::atomic<bool>> flag, NewsFn next) {
  return [flag = std::move(flag), next = std::move(next)](const json::value& item) {
    if (const json::object* o = item.if_object(); o && flag) {
      for (std::string_view key : {"text", "step", "change", "tokens"}) {
        if (o->contains(key)) {
          // Set before `next` runs, so whatever `next` does already sees the flag. The key's
          // presence is enough, whatever its value.
          flag->store(true);
          break;
        }
      }
    }
    if (next) next(item);
  };
}

}  // namespace corvella::engines
