#include "shell/recycle.h"

#include <gio/gio.h>

#include <thread>

namespace corvella {

Result<> move_to_recycle_bin(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail("It could not be moved to the Recycle Bin: " + ec.message());
  // Each move runs on a thread of its own, so that no caller's thread-default context is disturbed.
  Result<> result = fail("It could not be moved to the Recycle Bin");
  std::thread mover([&] {
    GFile* file = g_file_new_for_path(absolute.c_str());
    GError* error = nullptr;
    if (g_file_trash(file, nullptr, &error)) {
      result = {};
    } else {
      result = fail("It could not be moved to the Recycle Bin: " + std::string(error ? error->message : "unknown"));
      if (error) g_error_free(error);
    }
    g_object_unref(file);
  });
  mover.join();
  return result;
}

}  // namespace corvella
