#include "store/chat_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "store/store.h"

namespace corvella::engines {

namespace fs = std::filesystem;

Result<fs::path> private_chat_folder() {
  // Made 0700 when missing; what stands there already counts only as a folder (not a link) of this user
  // that nobody else may enter, so that a folder another account made first is never worked in.
  auto private_folder = [](const fs::path& p) {
    ::mkdir(p.c_str(), 0700);
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
  };
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    fs::path p = fs::path(run) / "corvella-chat";
    if (private_folder(p)) return p;
  }
  fs::path p = data_folder() / "corvella-chat";
  if (!p.is_absolute())
    return fail("Corvella has no private folder to work in: HOME is not set to a full path");
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (!private_folder(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      ::chmod(p.c_str(), 0700);
    if (!private_folder(p))
      return fail("Corvella's own work folder " + p.string() +
                  " is not private to you, so nothing is started there");
  }
  return p;
}

fs::path chat_folder() {
  auto folder = private_chat_folder();
  return folder ? *folder : data_folder() / "corvella-chat";
}

}  // namespace corvella::engines
