#pragma once
// The tool servers that the user set up in Claude Code, Codex and Gemini: the scan of those apps' own
// settings files (read, never written), the hub that keeps the list with the names the user switched off
// and the running connections, and switching one on or off.
//
// Locks: the hub's three locks are each held only for one copy or one change, never two together and
// never with the store's lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "servers/server_list.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/json.h"

namespace corvella::hub {

struct ConnectionState;  // servers/links.h

// One live connection to a user's tool server. The links fill it in; until then nothing is connected.
struct ServerConnection {
  ToolServer server;           // the record as it was when the connection was made
  std::function<void()> stop;  // an extra hook run when the connection is stopped
  std::shared_ptr<ConnectionState> state;  // the link's requests, program, session and cells
};
using ConnectionRef = std::shared_ptr<ServerConnection>;

// Ends one connection; the caller has taken it out of the hub's table first.
void stop_tool_servers(ServerConnection& connection);

struct ServerHub {
  std::shared_mutex servers_lock;
  std::vector<ToolServer> servers;  // empty until the first scan, then replaced whole by each
  std::mutex connections_lock;
  std::map<std::string, ConnectionRef, std::less<>> connections;  // by the server's exact name
  std::shared_mutex off_lock;
  std::vector<std::string> off;  // the names last read from "servers_off", compared exactly
  std::uint64_t off_order = 0;   // under off_lock: the store's order of that read, so no older one replaces it
  std::atomic<std::uint64_t> setting_order{0};  // counts the setting's reads and writes under the store's lock
};

// The usable servers that are not switched off, in list order (copies).
std::vector<ToolServer> tool_servers(ServerHub& hub);
// The first of tool_servers(hub) whose name equals `name` trimmed, without regard to ASCII case.
std::optional<ToolServer> find_tool_server(ServerHub& hub, std::string_view name);
// Reads "servers_off" (anything but a list of texts counts as empty), keeps a copy in the hub, gives it.
std::vector<std::string> servers_off_setting(ServerHub& hub, Store& store);
// Puts a list read or written under the store's lock into the hub, unless the hub holds a later one:
// two reads or switches that end at the same time may get here in either order.
void keep_servers_off(ServerHub& hub, const ServersOff& read);

// Switches the usable server of exactly that name on or off: "servers_off" and, when switching off, its
// "tools_ok" answers are changed under one hold of the store's lock, so that calls at the same time keep
// each other's changes; switching off also stops its running connection. Fails with "That server cannot
// be switched on here" for any other name, or with the store's text when the settings cannot be saved.
Result<> switch_tool_server(ServerHub& hub, Store& store, std::string_view name, bool on);

// Where the other apps keep their settings. An empty path is a source that is not there, so that an
// unset or relative variable never makes the scan read the working folder.
struct ServerHomes {
  std::filesystem::path home;   // $HOME
  std::filesystem::path codex;  // $CODEX_HOME, else home/.codex
};
ServerHomes server_homes_from_environment();

// Every source in its order, one record per name (the first; names compared after full lower-casing).
std::vector<ToolServer> read_tool_servers(const ServerHomes& homes);
// The same, put in the hub's list in one step.
void scan_tool_servers(ServerHub& hub, const ServerHomes& homes);

// The pieces the readers share.
// (name, settings) for each member of the map of servers (its "mcpServers" object, else the document).
std::vector<std::pair<std::string, const json::object*>> server_entries(const json::value& document);
ToolServer make_tool_server(std::string_view name, const json::object& settings, std::string from,
                            const std::optional<std::string>& plugin_root);
// The text members of an object, each value expanded; anything else gives none.
NamePairs string_pairs(const json::value* value, const NamePairs& extra);
// "${NAME}" and "${NAME:-default}" replaced by the first of: an extra variable of that name, the
// environment's value (when it is valid UTF-8; empty counts), the default, empty text. Other forms stay.
std::string expand_variables(std::string_view text, const NamePairs& extra);
// The whole file as bytes; nothing when it is missing, unreadable or not a plain file.
std::optional<std::string> read_settings_file(const std::filesystem::path& path);
// The same into the caller's buffer, which keeps its room between files; false for nothing.
bool read_settings_file(const std::filesystem::path& path, std::string& bytes);
// The environment variable as text: nothing when unset or not valid UTF-8.
std::optional<std::string> environment_text(const std::string& name);

}  // namespace corvella::hub

namespace corvella {

// Records that the user always allows `tool` of the tool server named `server` (under the server's own
// name and the fingerprint of its launch settings; a changed fingerprint drops the earlier answers).
Result<> read_tools_setting(Store& store, const std::vector<hub::ToolServer>& servers, std::string_view server,
                            std::string_view tool);

}  // namespace corvella
