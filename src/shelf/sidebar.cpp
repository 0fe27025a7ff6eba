/*
 * Turns one scope's sessions into the ordered groups of the sidebar. The newest session picks the
 * scope; its listed sessions are sorted newest first and put into buckets keyed by section id,
 * each session in just one. The stored sections, completed with the ones they lack, are then
 * walked in order, and each takes its bucket out of the map, so a session cannot show up in two
 * groups. The work passes pointers into `prefs` and `sessions` around rather than copies, so both
 * must stay unchanged until the result is built.
 */
#include "shelf/sidebar.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

namespace corvella::shelf {

namespace {

constexpr std::string_view pinned_id = "pinned";
constexpr std::string_view recents_id = "sessions";

// A member of the JSON kind asked for, else nullptr: a value of another kind counts as missing.
const json::object* object_at(const json::value* v, std::string_view key) {
  const json::value* m = v ? member(*v, key) : nullptr;
  return m && m->is_object() ? &m->get_object() : nullptr;
}
// Taking and giving back a null pointer lets lookups be chained, so one check at the end covers a
// gap at any level.
const json::object* object_at(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(key);
  return it != o->end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}
const json::array* array_at(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(key);
  return it != o->end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}
const json::string* string_at(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

struct Section {
  std::string id;
  bool closed = false;
  bool by_hand = false;
};

// Only a missing text id drops a section; a flag or sort mode of the wrong kind leaves the
// default, open and sorted by time.
std::optional<Section> read_section(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const json::string* id = string_at(o, "id");
  if (!id) return std::nullopt;
  Section s{std::string(*id)};
  if (auto it = o.find("collapsed"); it != o.end() && it->value().is_bool()) s.closed = it->value().get_bool();
  if (const json::string* sort = string_at(o, "sortBy"))
    s.by_hand = *sort == "userOrder" || *sort == "user_order" || *sort == "manual";
  return s;
}

// Group assignments and hand orders name a session with this prefix, so session "a1" is looked up
// as "code:a1"; the starred list holds the bare id.
std::string code_key(std::string_view session_id) { return "code:" + std::string(session_id); }

// Unlisted sessions first in their order, then the listed ones by their first place in the hand order.
void sort_by_hand(std::vector<const Session*>& sessions, const json::array& hand) {
  if (hand.empty()) return;
  std::map<std::string, std::size_t, std::less<>> place;
  for (std::size_t i = 0; i < hand.size(); ++i)
    if (hand[i].is_string()) place.emplace(std::string(hand[i].get_string()), i);  // the first one stays
  // Place 0 is kept for unlisted sessions, hence the + 1. With a hand order of code:a, code:b and
  // sessions c, b, a the positions are 0, 2, 1, which gives c, a, b.
  auto position = [&](const Session* s) -> std::size_t {
    auto it = place.find(code_key(s->session_id));
    return it == place.end() ? 0 : it->second + 1;
  };
  // Has to be stable: unlisted sessions all share position 0 and keep their newest-first order
  // only that way.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [&](const Session* a, const Session* b) { return position(a) < position(b); });
}

json::value optional_text(const std::optional<std::string>& t) { return t ? json::value(*t) : json::value(nullptr); }

json::object shelf_chat(const Session& s) {
  json::object chat;
  chat["id"] = s.session_id;
  chat["title"] = optional_text(s.title);
  chat["at"] = whole_ms(s.last_activity_at);
  chat["folder"] = optional_text(s.cwd);
  return chat;
}

}  // namespace

json::array sidebar_groups(const json::value& prefs, const std::vector<ScopedSession>& sessions) {
  if (sessions.empty()) return {};

  // The scope is the newest session's, even when that session itself is not listed.
  const ScopedSession* newest = &sessions.front();
  // With >= the later of two equally recent sessions wins. Archived sessions and scheduled runs
  // take part in this choice too.
  for (const auto& s : sessions)
    if (whole_ms(s.session.last_activity_at) >= whole_ms(newest->session.last_activity_at)) newest = &s;
  const std::string& scope = newest->scope;

  const json::object* scopes = object_at(&prefs, "dframe-group-scopes");
  const json::object* group_scope = object_at(scopes, scope);
  const json::array* section_list = array_at(object_at(object_at(&prefs, "dframe-code-sections"), scope), "sections");
  const json::array* starred = nullptr;
  if (const json::value* st = member(prefs, "starred-local-code-sessions"); st && st->is_array())
    starred = &st->get_array();
  const json::object* assignments = object_at(group_scope, "assignments");
  const json::array* user_groups = array_at(group_scope, "groups");

  std::vector<const Session*> shown;
  for (const auto& s : sessions)
    if (s.scope == scope && s.session.is_archived != true && !s.session.scheduled_task_id) shown.push_back(&s.session);
  // The buckets inherit this order, and groups not ordered by hand show it; equal times stay in
  // the order of `sessions`.
  std::stable_sort(shown.begin(), shown.end(), [](const Session* a, const Session* b) {
    return whole_ms(a->last_activity_at) > whole_ms(b->last_activity_at);
  });

  auto is_starred = [&](const Session& s) {
    if (s.is_starred == true) return true;
    if (!starred) return false;
    return std::any_of(starred->begin(), starred->end(),
                       [&](const json::value& v) { return v.is_string() && v.get_string() == s.session_id; });
  };
  auto has_group = [&](std::string_view id) {
    if (!user_groups) return false;
    return std::any_of(user_groups->begin(), user_groups->end(), [&](const json::value& g) {
      if (!g.is_object()) return false;
      const json::string* gid = string_at(g.get_object(), "id");
      return gid && *gid == id;
    });
  };

  // A star outranks a group assignment, and an assignment to a group that is not in the list falls
  // back to the recents. A bucket is made by its first session, so an empty group has none and is
  // left out below.
  std::map<std::string, std::vector<const Session*>, std::less<>> buckets;
  for (const Session* s : shown) {
    std::string key(recents_id);
    if (is_starred(*s)) {
      key = pinned_id;
    } else if (assignments) {
      auto it = assignments->find(code_key(s->session_id));
      if (it != assignments->end() && it->value().is_string() && has_group(it->value().get_string()))
        key = std::string(it->value().get_string());
    }
    buckets[key].push_back(s);
  }

  // The user's groups with a text id and name, in their order; a later one of the same id renames it.
  std::vector<std::string> group_order;
  std::map<std::string, std::string, std::less<>> group_names;
  if (user_groups) {
    for (const auto& g : *user_groups) {
      if (!g.is_object()) continue;
      const json::string* id = string_at(g.get_object(), "id");
      const json::string* name = string_at(g.get_object(), "name");
      if (!id || !name) continue;
      auto [it, added] = group_names.insert_or_assign(std::string(*id), std::string(*name));
      if (added) group_order.push_back(it->first);
    }
  }

  std::vector<Section> sections;
  if (section_list)
    for (const auto& v : *section_list)
      if (auto s = read_section(v)) sections.push_back(std::move(*s));
  // A section already stored keeps its place and settings; a missing one goes to the end, open and
  // sorted by time. Stored [g1] with groups g1 and g2 becomes g1, pinned, g2, sessions.
  auto add_missing = [&](std::string_view id) {
    if (std::none_of(sections.begin(), sections.end(), [&](const Section& s) { return s.id == id; }))
      sections.push_back({std::string(id)});
  };
  add_missing(pinned_id);
  for (const auto& id : group_order) add_missing(id);
  add_missing(recents_id);

  const json::object* hand_orders = object_at(group_scope, "order");
  json::array out;
  for (const auto& section : sections) {
    auto bucket = buckets.find(section.id);
    if (bucket == buckets.end()) continue;  // nothing in it, or a section named twice took it already
    std::vector<const Session*> chats = std::move(bucket->second);
    buckets.erase(bucket);

    // The stored order without its prefix, as bare session ids. It may name sessions that are not
    // in `chats`, and it stays empty unless the section is ordered by hand.
    json::array hand;
    if (section.by_hand) {
      // Without a stored order the empty list makes sort_by_hand return at once, so the chats stay
      // newest first.
      static const json::array no_order;
      const json::array* order = array_at(hand_orders, section.id);
      sort_by_hand(chats, order ? *order : no_order);
      if (order)
        for (const auto& v : *order)
          if (v.is_string() && v.get_string().starts_with("code:")) hand.emplace_back(v.get_string().subview(5));
    }

    // Stays for a section whose group has an id but no text name.
    std::string name = "Section";
    if (section.id == pinned_id)
      name = "Pinned";
    else if (section.id == recents_id)
      name = "Recents";
    else if (auto it = group_names.find(section.id); it != group_names.end())
      name = it->second;

    json::array list;
    list.reserve(chats.size());
    for (const Session* s : chats) list.emplace_back(shelf_chat(*s));
    json::object group;
    group["id"] = section.id;
    group["name"] = name;
    group["closed"] = section.closed;
    group["by_hand"] = section.by_hand;
    group["hand"] = std::move(hand);
    group["chats"] = std::move(list);
    out.emplace_back(std::move(group));
  }
  return out;
}

}  // namespace corvella::shelf
