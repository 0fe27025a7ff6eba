#include "sync/sync.h"

namespace corvella::sync {

std::shared_ptr<Sync> start_sync(const std::filesystem::path&, StoreHandle store) {
  auto s = std::make_shared<Sync>();
  s->store = std::move(store);
  return s;
}

}  // namespace corvella::sync
