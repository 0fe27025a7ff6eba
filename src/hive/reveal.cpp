#include "hive/reveal.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "core/application.h"
#include "hive/map.h"
#include "util/process.h"

namespace corvella::hive {

namespace fs = std::filesystem;

namespace {

constexpr int call_timeout_ms = 5000;

// Without an address GIO would try to start a bus of its own (dbus-launch); we only use one that is
// there already.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::is_socket(fs::path(runtime) / "bus", ec);
}

Result<json::value> open_folder(boost::asio::io_context& io, const fs::path& folder) {
  auto opener = find_program("xdg-open");
  if (!opener) return fail("It did not open: xdg-open is not installed");
  ChildCommand command{*opener, {folder.native()}, std::nullopt, child_environment()};
  command.null_input = true;
  command.null_output = true;
  auto child = ChildProcess::start(io, command);
  if (!child) return fail("It did not open: " + child.error());
  // The child keeps itself until it has exited; what it starts lives on after it.
  (*child)->on_exit([keep = *child](int) {});
  return nullptr;
}

}  // namespace

bool show_through_file_manager(const fs::path& path, bool folder) {
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return false;
  }
  // A connection of our own, closed after the call: the shared one would end this program if the bus
  // went away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> hold_bus(bus, g_object_unref);
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  const char* uris[] = {uri, nullptr};
  GVariant* args = g_variant_new("(^ass)", uris, "");
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", folder ? "ShowFolders" : "ShowItems", args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
  g_free(uri);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

Result<json::value> hive_reveal(boost::asio::io_context& io, std::string_view path) {
  if (!on_a_map(path)) return fail("That file is not on the map");
  if (hidden_run()) return nullptr;
  fs::path target(path);
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (ec || status.type() == fs::file_type::not_found) return fail("That file is not there any more");
  bool folder = fs::is_directory(target, ec);
  if (show_through_file_manager(target, folder)) return nullptr;
  // A full path, so that a folder whose name begins with "-" never reads as an option of the opener.
  fs::path shown = fs::absolute(folder ? target : target.parent_path(), ec);
  if (ec) return fail("It did not open: " + ec.message());
  return open_folder(io, shown);
}

}  // namespace corvella::hive
