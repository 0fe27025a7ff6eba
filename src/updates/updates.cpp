#include "updates/updates.h"

namespace corvella {

ExeTime read_exe_time() {
  ExeTime t;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return t;
  auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return t;
  t.path = path;
  t.modified = modified;
  return t;
}

void update_timer_task(const std::shared_ptr<UpdatesState>&) {}

}  // namespace corvella
