/*
 * Reads user choices with fallbacks and changes them inside change_section callbacks, so each edit
 * starts from the stored section. The list of switched-off servers also carries a number drawn
 * from a shared counter under the store's lock, which lets its readings and changes be put in
 * sequence.
 */
#include "store/settings.h"

#include "store/keys.h"

namespace corvella {

std::optional<json::value> setting_value(Store& store, std::string_view key) {
  auto settings = store_read(store, "settings");
  if (!settings) return std::nullopt;
  const json::value* v = member(*settings, key);
  if (!v) return std::nullopt;
  return *v;
}

bool claude_key_setting(Store& store) {
  auto v = setting_value(store, "claude_key");
  // Only a boolean false switches the key off; a null, a text or a missing value leaves the answer
  // to whether a key entry exists.
  if (v && v->is_bool() && !v->get_bool()) return false;
  return key_status(store)["claude"].is_object();
}

json::value read_models_setting(ModelCache& cache, Store& store) {
  // Held across the store read as well, which keeps the lock order of cache first, then store.
  std::lock_guard hold(cache.lock);
  if (cache.models) return *cache.models;
  return store_read(store, "models").value_or(json::array());
}

namespace {

std::vector<std::string> names_of(const json::value* list) {
  std::vector<std::string> names;
  const json::array* items = list ? list->if_array() : nullptr;
  if (!items) return names;
  for (const auto& item : *items) {
    if (!item.is_string()) return {};  // one stray value spoils the list: it counts as none
    names.emplace_back(item.get_string());
  }
  return names;
}

}  // namespace

ServersOff servers_off_names(Store& store, std::atomic<std::uint64_t>& order) {
  ServersOff out;
  std::lock_guard hold(store.lock);
  if (auto settings = read_json_section(store, "settings"); settings && *settings && (*settings)->is_object())
    out.names = names_of((*settings)->get_object().if_contains("servers_off"));
  // Numbered before the lock is released: otherwise a switch could slip in between, and this older
  // list would get the higher number.
  out.order = ++order;
  return out;
}

Result<ServersOff> switch_servers_off_setting(Store& store, std::string_view server, bool on,
                                              std::atomic<std::uint64_t>& order) {
  ServersOff out;
  auto saved = change_section(store, "settings", [&](json::object& settings) {
    // A malformed list reads as empty, so the switch replaces it with a proper one.
    out.names = names_of(settings.if_contains("servers_off"));
    // Removes every copy first, so a repeated switch adds no duplicate: from a, b, a, switching a
    // off writes b, a, and switching it on writes b.
    std::erase(out.names, server);
    if (!on) out.names.emplace_back(server);
    json::array list;
    for (const auto& n : out.names) list.emplace_back(n);
    settings["servers_off"] = std::move(list);
    // stable_erase keeps the remaining members in their order, where a plain erase would move the
    // last one into the gap.
    if (!on)
      if (auto* tools_ok = settings.if_contains("tools_ok"); tools_ok && tools_ok->is_object())
        tools_ok->get_object().stable_erase(server);
    out.order = ++order;
    return true;
  });
  if (!saved) return fail(saved.error());
  return out;
}

// Despite its name this writes: it adds the host to the pane's list.
void read_browser_setting(Store& store, std::string_view pane, std::string_view host) {
  (void)change_section(store, "browser", [&](json::object& browser) {
    auto it = browser.find(pane);
    if (it == browser.end()) it = browser.emplace(pane, json::array()).first;
    // A pane whose value is not a list is left as it stands, and the host is not added.
    if (auto* hosts = it->value().if_array()) {
      if (std::find(hosts->begin(), hosts->end(), json::value(host)) == hosts->end()) hosts->emplace_back(host);
    }
    return true;
  });
}

}  // namespace corvella
