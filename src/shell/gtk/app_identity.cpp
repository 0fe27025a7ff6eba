/*
 * Gives the process and its windows one configured identifier as program name, window class and
 * icon name. The name goes to GLib before GTK starts; class and icon wait until after, since the
 * icon theme lookup needs GTK running. Without a themed icon, the embedded pictures that decode
 * become the default list, and with none of them no icon is set.
 */
#include "shell/gtk/app_identity.h"

#include <gtk/gtk.h>

#include <string>

#include "shell/assets.h"
#include "shell/config.h"

namespace corvella::gtk {

namespace {

const std::string& identifier() {
  static const std::string id(config::identifier);
  return id;
}

GdkPixbuf* embedded_picture(const char* name) {
  auto asset = assets::exact(name);
  if (!asset) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* picture = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->bytes.data()), asset->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture it returns, so this reference keeps it alive past the loader's
    // release; the caller must drop it.
    if (picture) g_object_ref(picture);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return picture;
}

}  // namespace

void take_application_name() { g_set_prgname(identifier().c_str()); }

void use_application_icon() {
  gdk_set_program_class(identifier().c_str());
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), identifier().c_str())) {
    gtk_window_set_default_icon_name(identifier().c_str());
    return;
  }
  GList* pictures = nullptr;
  for (const char* name : {"icon.png", "icon-192.png"})
    if (GdkPixbuf* picture = embedded_picture(name)) pictures = g_list_append(pictures, picture);
  if (pictures) gtk_window_set_default_icon_list(pictures);
  g_list_free_full(pictures, g_object_unref);
}

}  // namespace corvella::gtk
