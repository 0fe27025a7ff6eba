#include "shelf/macs.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>

#include "tools/readers.h"
#include "util/text.h"

namespace corvella::shelf {

namespace {

std::mutex paired_lock;
std::vector<Mac> paired_macs;  // replaced whole by set_paired_macs; never saved

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string safe_text(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : lossy_utf8(text); }

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t end = 0;
  next_char(text, end);
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(end));
  std::string out(upper);
  g_free(upper);
  out.append(text.substr(end));
  return out;
}

// A value without the white space, double quotes and "=" around it; quotes inside it stay.
std::string_view bare_value(std::string_view v) {
  for (std::size_t before = v.size() + 1; v.size() != before;) {
    before = v.size();
    v = trim_white_space(v);
    while (!v.empty() && (v.front() == '"' || v.front() == '=')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '=')) v.remove_suffix(1);
  }
  return v;
}

// The keyword and the value of one trimmed configuration line; no keyword for a line that has no
// white space or "=" to end it.
std::pair<std::string_view, std::string_view> keyword_and_value(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const char32_t c = next_char(line, i);
    if (c == U'=' || is_white_space(c)) return {line.substr(0, at), bare_value(line.substr(i))};
  }
  return {};
}

std::vector<std::string_view> names_of(std::string_view value) {
  std::vector<std::string_view> names;
  while (true) {
    value = trim_white_space(value);
    if (value.empty()) return names;
    auto [first, rest] = split_at_white_space(value);
    names.push_back(first);
    value = rest;
  }
}

// The port of "host:port": an optional "+", then 1 or more decimal digits, at most 65535.
bool is_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// An ssh configuration is a few kilobytes; a FIFO, a folder or a huge file in its place is said so.
constexpr std::uintmax_t largest_config = 1'000'000;

// The configuration's text: empty when there is none or it is not UTF-8.
Result<std::string> read_config_text() {
  const std::string path = ssh_config_path();
  auto text = tools::read_file_if_there(path, largest_config, "Your ssh settings file " + path);
  if (!text) return fail(std::move(text.error()));
  if (!*text || !is_valid_utf8(**text)) return std::string();
  return std::move(**text);
}

// The configuration's Macs, then the paired ones it does not list already.
std::vector<Mac> with_paired(const std::vector<ConfigMac>& entries) {
  std::vector<Mac> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.alias, e.name, false});
  std::lock_guard hold(paired_lock);
  for (const auto& p : paired_macs) {
    const std::string folded = fold_name(p.name);
    bool known = false;
    for (const auto& e : entries) {
      const std::string shown = fold_name(e.name);
      known = known || e.alias == p.id || e.host == p.id || folded.find(shown) != std::string::npos ||
              folded == fold_name(e.alias);
    }
    for (const auto& m : out) known = known || (m.id == p.id && m.name == p.name);
    if (!known) out.push_back(p);
  }
  return out;
}

}  // namespace

bool is_safe_host_name(std::string_view text) {
  if (text.empty() || text.size() > 99 || text.front() == '-' || text.front() == '.') return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string fold_name(std::string_view text) {
  std::string out;
  for (char c : lower_text(safe_text(text)))
    if (is_ascii_alnum(c)) out += c;
  return out;
}

std::string mac_display_name(std::string_view alias) {
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"imac", "iMac"},           {"macpro", "Mac Pro"},         {"macmini", "Mac mini"},
      {"macbook", "MacBook Pro"}, {"macstudio", "Mac Studio"},   {"macbookpro", "MacBook Pro"},
      {"macbookair", "MacBook Air"}};
  const std::string key = fold_name(alias);
  for (const auto& [k, name] : known)
    if (k == key) return std::string(name);
  std::string spaced = safe_text(alias);
  for (char& c : spaced)
    if (c == '-' || c == '_' || c == '.') c = ' ';
  return upper_first(trim_white_space(spaced));
}

std::string ssh_config_path() {
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  std::string path = home ? home : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + ".ssh/config";
}

std::vector<ConfigMac> config_macs(std::string_view config) {
  std::vector<ConfigMac> macs;
  bool block_has_mac = false;
  while (!config.empty()) {
    const std::size_t nl = config.find('\n');
    std::string_view line = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto [keyword, value] = keyword_and_value(trim_white_space(line));
    if (keyword.empty()) continue;
    if (ascii_iequal(keyword, "host")) {
      const std::size_t start = macs.size();
      for (std::string_view name : names_of(value)) {
        if (lower_text(name).find("mac") == std::string::npos || !is_safe_host_name(name)) continue;
        bool seen = false;
        for (const auto& m : macs) seen = seen || m.alias == name;
        if (seen) continue;
        macs.push_back({std::string(name), mac_display_name(name), std::string(name)});
      }
      // A Host line names one computer however many aliases it gives it.
      if (macs.size() > start + 1) macs.resize(start + 1);
      block_has_mac = macs.size() > start;
    } else if (ascii_iequal(keyword, "hostname") && block_has_mac) {
      macs.back().host = std::string(value);
    }
  }
  return macs;
}

std::vector<Mac> list_macs() {
  if (std::getenv("CORVELLA_HIDDEN")) return {};
  auto config = read_config_text();
  return with_paired(config ? config_macs(*config) : std::vector<ConfigMac>());
}

std::optional<Mac> find_mac(std::string_view host) {
  for (auto& m : list_macs())
    if (m.id == host) return std::move(m);
  return std::nullopt;
}

void set_paired_macs(const std::vector<PairedDevice>& devices) {
  std::vector<Mac> macs;
  for (const auto& d : devices) {
    if (d.kind == "browser") continue;
    const bool mac = d.os == "mac" || (d.os.empty() && lower_text(safe_text(d.name)).find("mac") != std::string::npos);
    if (!mac) continue;
    std::string_view host = d.addr;
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && is_port(host.substr(colon + 1)))
      host = host.substr(0, colon);
    if (!is_safe_host_name(host)) continue;
    macs.push_back({std::string(host), std::string(trim_white_space(safe_text(d.name))), true});
  }
  std::lock_guard hold(paired_lock);
  paired_macs = std::move(macs);
}

Result<json::value> macs_answer() {
  std::vector<Mac> macs;
  if (!std::getenv("CORVELLA_HIDDEN")) {
    auto config = read_config_text();
    if (!config) return fail(std::move(config.error()));
    macs = with_paired(config_macs(*config));
  }
  json::array list;
  for (const auto& m : macs) list.push_back(json::object{{"id", m.id}, {"name", m.name}});
  return json::value(std::move(list));
}

}  // namespace corvella::shelf
