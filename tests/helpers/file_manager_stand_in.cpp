// Child program standing in for the desktop's file manager on a private session bus: it owns
// org.freedesktop.FileManager1 and appends "METHOD URI" to LOG for each ShowItems or ShowFolders call,
// answering at once. It writes "ready" to its standard output once the name is its own, and ends with
// status 0 on SIGTERM.
// Usage: file_manager_stand_in LOG
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* interface_xml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

std::string log_path;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(params, "(as&s)", &uris, &startup);
  {
    // Written and closed before the answer goes, so a caller that reads the log after its answer sees it.
    std::ofstream log(log_path, std::ios::app);
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) log << method << ' ' << uri << '\n';
  }
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log_path = argv[1];
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interface_xml, &error);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!info || !bus) return 1;
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                    nullptr, nullptr, &error);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) return 1;
  g_variant_unref(owned);
  std::puts("ready");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer running) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(running));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  // Let go of what it made, so that a sanitized build's end finds nothing of its own left.
  g_main_loop_unref(loop);
  g_object_unref(bus);
  g_dbus_node_info_unref(info);
  return 0;
}
