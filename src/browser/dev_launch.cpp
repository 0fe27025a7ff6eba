/*
 * Turns a project folder into a DevLaunch: the argument list, environment, working folder and page
 * address of its development server. dev_launch_settings tries each configuration of the launch
 * file in order and falls back to package.json when none is usable. Unusable input is not reported
 * as an error: the helpers return nothing, and the search moves on to the next candidate. The
 * functions share no state, and the files are read afresh on each call.
 */
#include "browser/dev_launch.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "browser/address.h"
#include "util/folder.h"
#include "util/json.h"
#include "util/text.h"

namespace corvella::browser {

namespace fs = std::filesystem;

namespace {

// A settings file is small; a bigger one, or one whose name leads out of the folder through a link,
// counts as no file at all.
constexpr std::uintmax_t settings_limit = std::uintmax_t{1024} * 1024;

std::optional<std::string> read_text(const fs::path& folder, const std::vector<std::string>& names) {
  std::error_code ec;
  // The project folder may itself be reached through a link, so it is resolved before the handle
  // is opened on it. A folder that does not exist ends here.
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto handle = tools::FolderHandle::open(real);
  if (!handle) return std::nullopt;
  auto text = handle->read(names, settings_limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A missing key or a value that is not an array gives an empty list, and items that are not
// strings are left out.
std::vector<std::string> texts_of(const json::object& config, std::string_view key) {
  std::vector<std::string> out;
  if (const json::value* list = config.if_contains(key); list && list->is_array())
    for (const auto& v : list->get_array())
      if (v.is_string()) out.emplace_back(v.get_string());
  return out;
}

// Whether `path` is `top` or lies inside it, by whole components.
bool inside(const fs::path& path, const fs::path& top) {
  // Comparing components and not characters keeps "/work/app2" out of "/work/app", though the one
  // text starts with the other. Equal paths count as inside.
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (t->empty() && std::next(t) == top.end()) break;  // a trailing separator
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

bool valid_env_name(std::string_view name) {
  // An empty name fails, and so does one holding "=" or a space; such a variable is skipped
  // without spoiling the configuration.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// One configuration of the launch file, when it is usable.
std::optional<DevLaunch> read_configuration(const json::object& config, const fs::path& folder) {
  DevLaunch out;
  // "runtimeExecutable" wins over "program", and each has its own argument key: "runtimeArgs" for
  // the first, "args" for the second, which is run by node. With neither, the caller goes on to
  // the next configuration.
  if (const json::value* exe = config.if_contains("runtimeExecutable"); exe && exe->is_string()) {
    out.argv.emplace_back(exe->get_string());
    for (auto& w : texts_of(config, "runtimeArgs")) out.argv.push_back(std::move(w));
  } else if (const json::value* program = config.if_contains("program"); program && program->is_string()) {
    out.argv = {"node", std::string(program->get_string())};
    for (auto& w : texts_of(config, "args")) out.argv.push_back(std::move(w));
  } else {
    return std::nullopt;
  }

  std::string cwd = ".";
  if (const json::value* c = config.if_contains("cwd"); c && c->is_string()) cwd = c->get_string();
  // "${workspaceFolder}/web" becomes "./web", which is then taken from the project folder. The
  // replacement does not contain the placeholder, so the loop ends.
  for (std::size_t at; (at = cwd.find("${workspaceFolder}")) != std::string::npos;) cwd.replace(at, 18, ".");
  std::error_code ec;
  // An absolute cwd replaces the folder in this join, so the check of where the result lies has to
  // come after it. canonical also fails for a path that does not exist.
  fs::path real = fs::canonical(folder / cwd, ec);
  if (ec) return std::nullopt;
  // A folder reached through a link, or written with "..", is compared in its real form too.
  fs::path real_folder = fs::canonical(folder, ec);
  if (!inside(real, folder) && (ec || !inside(real, real_folder))) return std::nullopt;
  if (!fs::is_directory(real, ec)) return std::nullopt;
  out.cwd = real;

  std::int64_t port = 3000;
  if (const json::value* p = config.if_contains("port")) {
    // Boost.JSON may hold an integer as signed or unsigned, so both kinds are read. A port out of
    // range, such as 70000, leaves 3000 in place.
    if (p->is_int64() && p->get_int64() >= 1 && p->get_int64() <= 65535) port = p->get_int64();
    if (p->is_uint64() && p->get_uint64() >= 1 && p->get_uint64() <= 65535) port = static_cast<std::int64_t>(p->get_uint64());
  }
  out.url = "http://localhost:" + std::to_string(port);
  // The file's own url replaces the one made from the port only when its host is local; otherwise
  // the localhost address stays.
  if (const json::value* u = config.if_contains("url"); u && u->is_string())
    if (auto address = normalize_address(u->get_string()); address && is_local_host(address->url.host)) out.url = address->text;

  if (const json::value* env = config.if_contains("env"); env && env->is_object())
    for (const auto& member : env->get_object())
      if (valid_env_name(member.key()) && member.value().is_string())
        out.env.emplace_back(std::string(member.key()), std::string(member.value().get_string()));
  out.show = joined(out.argv);
  return out;
}

std::optional<DevLaunch> from_package_file(const fs::path& folder) {
  auto text = read_text(folder, {"package.json"});
  if (!text) return std::nullopt;
  auto root = parse_json(*text);
  if (!root || !root->is_object()) return std::nullopt;
  const json::value* scripts = root->get_object().if_contains("scripts");
  if (!scripts || !scripts->is_object()) return std::nullopt;
  const json::value* dev = scripts->get_object().if_contains("dev");
  if (!dev || !dev->is_string()) return std::nullopt;
  std::string_view script = dev->get_string();

  static const RE2 port_pattern(R"((?:--port|-p)[ =](\d{2,5}))");
  std::string digits;
  std::optional<int> port;
  // "vite --port 4000" gives 4000. At most five digits are captured, so stoi cannot overflow, and
  // 70000 is matched but dropped in favour of the default below.
  if (RE2::PartialMatch(script, port_pattern, &digits) && std::stoi(digits) <= 65535) port = std::stoi(digits);
  // Without a usable port the script's text decides: 5173 and 4321 are the default ports of Vite
  // and Astro. "vite" is looked for first, so a script naming both gets 5173.
  if (!port) port = script.find("vite") != std::string_view::npos ? 5173 : script.find("astro") != std::string_view::npos ? 4321 : 3000;
  DevLaunch out;
  out.argv = {"npm", "run", "dev"};
  out.show = "npm run dev";
  out.cwd = folder;
  out.url = "http://localhost:" + std::to_string(*port);
  return out;
}

}  // namespace

std::string remove_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // A backslash takes the next character with it, so an escaped quote does not end the string
      // and a "//" after it is still kept.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      std::size_t nl = text.find('\n', i + 2);
      // The line feed stands in for the comment and its own line end, so the text on both sides
      // stays apart.
      out += '\n';
      if (nl == std::string_view::npos) break;
      i = nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<DevLaunch> dev_launch_settings(const fs::path& folder) {
  // Text that is not UTF-8, does not parse, or has no usable configuration falls through to
  // package.json, just as a missing launch file does.
  if (auto text = read_text(folder, {".claude", "launch.json"}); text && is_valid_utf8(*text)) {
    auto root = parse_json(remove_json_comments(*text));
    const json::value* configs = root && root->is_object() ? root->get_object().if_contains("configurations") : nullptr;
    if (configs && configs->is_array())
      for (const auto& config : configs->get_array())
        if (config.is_object())
          if (auto launch = read_configuration(config.get_object(), folder)) return launch;
  }
  return from_package_file(folder);
}

}  // namespace corvella::browser
