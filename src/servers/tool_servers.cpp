/*
 * Gathers tool server records from the settings files of several apps, keeps the merged list in
 * the hub and works out which servers are switched on. A scan parses each file, picks out the
 * entries that look like servers, expands variables in their texts and drops repeated names before
 * the hub's list is swapped. The names switched off are held apart from that list, under their own
 * lock and with an order number, so a new scan does not disturb them. Switching a server off also
 * ends its live connection.
 */
#include "servers/tool_servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

#include "servers/codex_toml.h"
#include "servers/links.h"
#include "store/settings.h"
#include "util/control_chars.h"
#include "util/text.h"

namespace corvella::hub {

namespace fs = std::filesystem;

namespace {

// Claude's web app, which its cloud connectors run behind.
constexpr std::string_view claude_web = "claude.ai";
constexpr std::string_view sse_note = "It uses the older SSE connection, which Corvella does not speak yet.";
constexpr std::string_view nothing_note = "Its settings name no program and no address.";

// Reads the JSON settings files of one scan. A document is needed only while its records are made, so
// the documents share one parser and one arena, which starts on the stack and is emptied after each
// outermost document.
class SettingsReader {
 public:
  // The arena uses the block and the parser later builds values in the arena, so the members must
  // stay declared in this order: they are destroyed in reverse.
  SettingsReader() : arena_(first_block_, sizeof first_block_), parser_(json::storage_ptr(), strict()) {}

  // Hands `use` the file as one JSON value: a leading byte-order mark is dropped; missing, unreadable or
  // not JSON gives null, which has no servers. The value is gone when `use` returns.
  template <class Use>
  void with(const fs::path& path, Use&& use) {
    // `use` may call `with` again: the plugin list is read at depth 1, a manifest at 2 and the
    // file it names at 3. The outer documents still live in the arena, so it is emptied only when
    // the count is back at 0.
    ++depth_;
    {
      // The inner block ends the document's life before the arena that holds its memory is
      // released.
      json::value document = read(path);
      use(static_cast<const json::value&>(document));
    }
    if (--depth_ == 0) arena_.release();
  }

 private:
  json::value read(const fs::path& path) {
    // One text buffer serves nested reads as well. That works because the parser copies strings
    // into the arena, so overwriting the buffer leaves the outer documents intact.
    if (!read_settings_file(path, text_)) return nullptr;
    std::string_view bytes = text_;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // Needed before each parse: it points the next value at the arena and clears whatever a failed
    // parse left behind.
    parser_.reset(json::storage_ptr(&arena_));
    boost::system::error_code ec;
    // The buffer must hold one complete document; an empty file or extra text after the value sets
    // the error and so reads as null.
    parser_.write(bytes.data(), bytes.size(), ec);
    if (ec) return nullptr;
    return parser_.release();
  }

  static json::parse_options strict() { return {}; }  // no comments, no trailing commas, valid UTF-8 only
  unsigned char first_block_[32768];
  json::monotonic_resource arena_;
  json::parser parser_;
  std::string text_;
  int depth_ = 0;
};

const json::value* member_of(const json::object& o, std::string_view key) { return o.if_contains(key); }

const json::string* string_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// Full lower-casing, done in place for the plain ASCII names that nearly every server has.
std::string folded_name(const std::string& name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return lower_text(name);
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

void add_records(std::vector<ToolServer>& out, const json::value& document, std::string_view from,
                 const std::optional<std::string>& plugin_root) {
  for (auto& [name, settings] : server_entries(document))
    out.push_back(make_tool_server(name, *settings, std::string(from), plugin_root));
}

// Every installation of every plugin, in the list's order: its .mcp.json, then what its plugin.json
// names under "mcpServers" (a file beside it, or the servers themselves).
void add_plugin_records(std::vector<ToolServer>& out, const fs::path& home, SettingsReader& reader) {
  reader.with(home / ".claude" / "plugins/installed_plugins.json", [&](const json::value& list) {
    const json::value* plugins = list.is_object() ? member_of(list.get_object(), "plugins") : nullptr;
    if (!plugins || !plugins->is_object()) return;
    for (const auto& [key, installs] : plugins->get_object()) {
      std::string_view plugin = key;
      // A key such as "files@market" gives "Claude plugin files". Without an '@' the search
      // returns npos and the whole key is kept.
      plugin = plugin.substr(0, plugin.find('@'));
      std::string from = "Claude plugin " + std::string(plugin);
      const json::array* each = installs.if_array();
      if (!each) continue;
      for (const auto& install : *each) {
        const json::string* path = install.is_object() ? string_member(install.get_object(), "installPath") : nullptr;
        if (!path) continue;
        // The root goes along with each record so that ${CLAUDE_PLUGIN_ROOT} in its texts resolves
        // to this installation.
        std::optional<std::string> root = std::string(*path);
        fs::path folder(*root);
        reader.with(folder / ".mcp.json", [&](const json::value& doc) { add_records(out, doc, from, root); });
        reader.with(folder / ".claude-plugin/plugin.json", [&](const json::value& manifest) {
          const json::value* named = manifest.is_object() ? member_of(manifest.get_object(), "mcpServers") : nullptr;
          if (!named) return;
          // A string is a file name, resolved against the installation folder and read as a
          // further nested document; an object holds the servers directly.
          if (const json::string* file = named->if_string())
            reader.with(folder / std::string_view(*file), [&](const json::value& doc) { add_records(out, doc, from, root); });
          else if (named->is_object())
            add_records(out, *named, from, root);
        });
      }
    }
  });
}

void add_connectors(std::vector<ToolServer>& out, const json::value& claude) {
  const json::value* connected = claude.is_object() ? member_of(claude.get_object(), "claudeAiMcpEverConnected") : nullptr;
  if (!connected || !connected->is_array()) return;
  std::string prefix = std::string(claude_web) + " ";
  std::string why = "A " + std::string(claude_web) +
                    " connector: it runs in Anthropic's cloud on your Claude sign-in, so only Claude's own apps can use it.";
  for (const auto& entry : connected->get_array()) {
    const json::string* text = entry.if_string();
    if (!text) continue;
    // The prefix is taken off as often as it repeats, so "claude.ai claude.ai Mail" is listed as
    // "Mail".
    std::string_view name = *text;
    while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    ToolServer server;
    server.name = without_control_chars(name);
    server.kind = "cloud";
    server.from = std::string(claude_web);
    server.why = why;
    server.who = {"claude"};
    out.push_back(std::move(server));
  }
}

}  // namespace

// Both parts are optional: a connection may have no link state yet, or no stop function of its
// own.
void stop_tool_servers(ServerConnection& connection) {
  if (connection.state) stop_link(*connection.state);
  if (connection.stop) connection.stop();
}

// The two locks are taken one after the other, never together, so this adds no lock order to
// respect. The names switched off are compared exactly, letter case included, and the result holds
// copies that stay valid after the locks are gone.
std::vector<ToolServer> tool_servers(ServerHub& hub) {
  std::vector<std::string> off;
  {
    std::shared_lock hold(hub.off_lock);
    off = hub.off;
  }
  std::vector<ToolServer> out;
  std::shared_lock hold(hub.servers_lock);
  for (const auto& server : hub.servers)
    if (is_usable(server) && std::find(off.begin(), off.end(), server.name) == off.end()) out.push_back(server);
  return out;
}

// Searches only usable servers that are switched on, so a server switched off is reported as not
// found.
std::optional<ToolServer> find_tool_server(ServerHub& hub, std::string_view name) {
  return find_tool_server(tool_servers(hub), name);
}

void keep_servers_off(ServerHub& hub, const ServersOff& read) {
  std::unique_lock hold(hub.off_lock);
  // Reads and writes of the setting can finish out of order. With off_order at 7, a result
  // numbered 6 is stale and dropped, while 7 or 8 is taken.
  if (read.order < hub.off_order) return;
  hub.off = read.names;
  hub.off_order = read.order;
}

std::vector<std::string> servers_off_setting(ServerHub& hub, Store& store) {
  // The caller gets the names from this read even when the hub already holds a newer result and
  // ignores it.
  auto read = servers_off_names(store, hub.setting_order);
  keep_servers_off(hub, read);
  return read.names;
}

Result<> switch_tool_server(ServerHub& hub, Store& store, std::string_view name, bool on) {
  {
    std::shared_lock hold(hub.servers_lock);
    // The name must match exactly here, without the trimming and case folding of find_tool_server.
    // The check applies to switching off as well as on.
    auto found = std::find_if(hub.servers.begin(), hub.servers.end(),
                              [&](const ToolServer& s) { return s.name == name && is_usable(s); });
    if (found == hub.servers.end()) return fail("That server cannot be switched on here");
  }
  if (!on) {
    ConnectionRef running;
    {
      std::lock_guard hold(hub.connections_lock);
      if (auto it = hub.connections.find(name); it != hub.connections.end()) {
        // The reference is moved out before the erase, which would otherwise drop it. The
        // connection is stopped only after the lock is released, so other users of the map do not
        // wait for it, and nobody can find it there meanwhile.
        running = std::move(it->second);
        hub.connections.erase(it);
      }
    }
    if (running) stop_tool_servers(*running);
  }
  auto written = switch_servers_off_setting(store, name, on, hub.setting_order);
  if (!written) return fail(written.error());
  // The hub's copy changes only once the store has taken the setting, so a failed write leaves it
  // as it was.
  keep_servers_off(hub, *written);
  return {};
}

ServerHomes server_homes_from_environment() {
  ServerHomes homes;
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) homes.home = home;
  const char* codex = std::getenv("CODEX_HOME");
  // An unset or empty CODEX_HOME falls back to .codex under the home folder. A relative one does
  // not: the path then stays empty.
  if (codex && *codex) {
    if (fs::path(codex).is_absolute()) homes.codex = codex;
  } else if (!homes.home.empty()) {
    homes.codex = homes.home / ".codex";
  }
  return homes;
}

// The order of reading is the order of precedence: Claude's own files, its plugins, its
// connectors, Codex, then Gemini. Moving a source changes which record wins when two share a name.
std::vector<ToolServer> read_tool_servers(const ServerHomes& homes) {
  std::vector<ToolServer> all;
  all.reserve(256);
  SettingsReader reader;
  if (!homes.home.empty()) {
    const fs::path& home = homes.home;
    // The connectors are noted in the first file but listed after the plugins.
    std::vector<ToolServer> connectors;
    reader.with(home / ".claude.json", [&](const json::value& claude) {
      add_records(all, claude, "Claude", std::nullopt);
      add_connectors(connectors, claude);
    });
    reader.with(home / ".claude" / "settings.json",
                [&](const json::value& doc) { add_records(all, doc, "Claude", std::nullopt); });
    add_plugin_records(all, home, reader);
    std::move(connectors.begin(), connectors.end(), std::back_inserter(all));
  }
  for (auto& server : codex_tool_servers(homes.codex)) all.push_back(std::move(server));
  if (!homes.home.empty()) {
    for (const char* file : {".gemini/config/mcp_config.json", ".gemini/settings.json", ".gemini/antigravity-cli/settings.json"})
      reader.with(homes.home / file, [&](const json::value& doc) { add_records(all, doc, "Gemini", std::nullopt); });
  }

  // The first record of a name stands for it; nothing of a later one is merged in.
  std::unordered_set<std::string> seen;
  seen.reserve(all.size());
  // insert reports false for a name already seen, which marks the later record for removal.
  // "GitHub" from Claude thus displaces "github" from Gemini. Records that cannot be used count
  // too, so an "old" one read first also stands for its name.
  std::erase_if(all, [&](const ToolServer& server) { return !seen.insert(folded_name(server.name)).second; });
  return all;
}

void scan_tool_servers(ServerHub& hub, const ServerHomes& homes) {
  // The files are read before the lock is taken, so readers of the list wait only for the move.
  auto servers = read_tool_servers(homes);
  std::unique_lock hold(hub.servers_lock);
  hub.servers = std::move(servers);
}

// The returned pointers lead into `document` and are valid only while it lives, so records must be
// made from them before the reader's callback returns.
std::vector<std::pair<std::string, const json::object*>> server_entries(const json::value& document) {
  std::vector<std::pair<std::string, const json::object*>> entries;
  const json::object* map = document.if_object();
  if (!map) return entries;
  // Without an "mcpServers" object the document itself is taken as the map of servers, which also
  // covers the servers a plugin manifest holds inline.
  if (const json::value* servers = member_of(*map, "mcpServers"); servers && servers->is_object())
    map = &servers->get_object();
  for (const auto& [name, value] : *map) {
    const json::object* settings = value.if_object();
    if (!settings) continue;
    // One of these members as a string marks a server. This keeps unrelated objects out when the
    // whole settings file serves as the map.
    if (string_member(*settings, "command") || string_member(*settings, "url") ||
        string_member(*settings, "httpUrl") || string_member(*settings, "type"))
      entries.emplace_back(std::string(name), settings);
  }
  return entries;
}

ToolServer make_tool_server(std::string_view name, const json::object& settings, std::string from,
                            const std::optional<std::string>& plugin_root) {
  ToolServer out;
  // Names come from other programs' files and go into the coding agent's instructions, where a zero
  // byte would cut off all that follows.
  out.name = without_control_chars(name);
  out.from = std::move(from);
  NamePairs extra;
  // Expansion looks in `extra` before the process environment, so the plugin's own root wins over
  // a variable of the same name there.
  if (plugin_root) extra.emplace_back("CLAUDE_PLUGIN_ROOT", *plugin_root);

  bool stdio;
  // A "type" string decides alone. Without one, a "command" string means stdio, even if a "url"
  // stands beside it.
  if (const json::string* type = string_member(settings, "type")) {
    std::string_view t = *type;
    if (t == "http" || t == "streamableHttp" || t == "streamable-http") {
      stdio = false;
    } else if (t == "stdio") {
      stdio = true;
    } else {
      out.kind = "old";
      out.why = std::string(sse_note);
      // Returns before command and address are read, so this note is not replaced by the one for
      // empty settings below.
      return out;
    }
  } else {
    stdio = string_member(settings, "command") != nullptr;
  }

  if (stdio) {
    out.kind = "stdio";
    if (const json::string* command = string_member(settings, "command")) out.command = expand_variables(*command, extra);
    if (const json::value* args = member_of(settings, "args"); args && args->is_array())
      for (const auto& a : args->get_array())
        if (const json::string* text = a.if_string()) out.args.push_back(expand_variables(*text, extra));
    out.env = string_pairs(member_of(settings, "env"), extra);
    // The program also gets the root in its environment, since it may look the variable up itself
    // when it runs.
    if (plugin_root) out.env.emplace_back("CLAUDE_PLUGIN_ROOT", *plugin_root);
  } else {
    out.kind = "http";
    // The first of these keys that holds a string is used, and the later ones are not looked at.
    for (const char* key : {"url", "httpUrl", "serverUrl"}) {
      if (const json::string* url = string_member(settings, key)) {
        out.url = expand_variables(*url, extra);
        break;
      }
    }
    out.headers = string_pairs(member_of(settings, "headers"), extra);
  }
  // Tested after expansion: a url of "${MISSING}" with that variable unset becomes empty, and the
  // server is listed as unusable.
  if (out.command.empty() && out.url.empty()) {
    out.kind = "old";
    out.why = std::string(nothing_note);
  }
  return out;
}

// Accepts a null pointer or a non-object as no pairs. Values that are not strings are skipped:
// {"PORT": 80, "MODE": "x"} gives only MODE.
NamePairs string_pairs(const json::value* value, const NamePairs& extra) {
  NamePairs pairs;
  const json::object* o = value ? value->if_object() : nullptr;
  if (!o) return pairs;
  for (const auto& [name, v] : *o)
    if (const json::string* text = v.if_string()) pairs.emplace_back(std::string(name), expand_variables(*text, extra));
  return pairs;
}

// Replaces ${NAME} and ${NAME:-fallback}. For "${HOST:-local}:80" with HOST unset, the name ends
// at index 6, the closing brace is at 13 and the fallback is the 5 characters from 8; copying
// resumes at 14, giving "local:80".
std::string expand_variables(std::string_view text, const NamePairs& extra) {
  std::size_t dollar = text.find("${");
  if (dollar == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // `done` marks the end of the text already handled. A malformed reference such as "${1}" hits
  // `continue` without moving it, so its characters are copied unchanged by a later append.
  for (; dollar != std::string_view::npos; dollar = text.find("${", dollar + 1)) {
    std::size_t i = dollar + 2;
    if (i >= text.size() || !is_name_start(text[i])) continue;
    while (i < text.size() && is_name_char(text[i])) ++i;
    std::string_view name = text.substr(dollar + 2, i - dollar - 2);
    std::optional<std::string_view> fallback;
    if (text.substr(i).starts_with(":-")) {
      std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) continue;
      fallback = text.substr(i + 2, close - i - 2);
      i = close;
    } else if (i >= text.size() || text[i] != '}') {
      continue;
    }
    out.append(text.substr(done, dollar - done));
    done = i + 1;
    // The lookup goes from `extra` to the environment to the fallback. A variable that is set but
    // empty counts as found, and an unknown name without a fallback becomes empty text.
    auto own = std::find_if(extra.begin(), extra.end(), [&](const auto& pair) { return pair.first == name; });
    if (own != extra.end()) {
      out += own->second;
    } else if (auto value = environment_text(std::string(name))) {
      out += *value;
    } else if (fallback) {
      out += *fallback;
    }
    dollar = i;  // the search goes on after the reference: a replacement is never expanded again
  }
  out.append(text.substr(done));
  return out;
}

std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  std::string_view text(value);
  // Text that is not valid UTF-8 counts as unset, so the reference's fallback applies and the
  // bytes stay out of the records.
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Fills the caller's buffer so that its memory can be reused between files. The content means
// something only when true is returned: a failed open leaves the old bytes, and a read error
// leaves a partial file.
bool read_settings_file(const fs::path& path, std::string& bytes) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the fstat check
  // then turns away whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool read_whole = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
      // Room is also added for a file of steady size, because only a read that returns 0 proves
      // the end. For 100 bytes: read 100, grow to 4196, read 0, cut back to 100.
      if (got == bytes.size()) bytes.resize(bytes.size() + 4096);  // a file that grew while it was read
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read_whole = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return read_whole;
}

// Tells an empty file, which gives an empty string, from one that could not be read, which gives
// nothing.
std::optional<std::string> read_settings_file(const fs::path& path) {
  std::string bytes;
  if (!read_settings_file(path, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace corvella::hub

namespace corvella {

Result<> read_tools_setting(Store& store, const std::vector<hub::ToolServer>& servers, std::string_view server,
                            std::string_view tool) {
  // The lookup ignores case and outer blanks, while the answer is filed under the name as the list
  // spells it.
  auto found = hub::find_tool_server(servers, server);
  if (!found) return fail("That server is not switched on");
  std::string fingerprint = hub::tool_server_fingerprint(*found);
  return change_section(store, "settings", [&](json::object& settings) {
    json::value& tools_ok = settings["tools_ok"];
    // Anything but an object here holds no answers worth keeping.
    if (!tools_ok.is_object()) tools_ok = json::object();
    json::value& entry = tools_ok.get_object()[found->name];
    // Answers hold only for the launch settings they were given for. When the fingerprint differs,
    // say after a changed argument, the whole entry is replaced and the earlier tools have to be
    // allowed again.
    if (text_member(entry, "is") != fingerprint) entry = json::object{{"is", fingerprint}, {"tools", json::array()}};
    if (auto* list = entry.get_object().if_contains("tools"); list && list->is_array()) {
      auto& tools = list->get_array();
      // The check keeps a tool that was allowed twice from being listed twice.
      if (std::find(tools.begin(), tools.end(), json::value(tool)) == tools.end()) tools.emplace_back(tool);
    }
    return true;
  });
}

}  // namespace corvella
