#pragma once
// The phone remote. Not built yet: not serving, no pairing code, no tickets, no phones.
#include <memory>

#include "store/store.h"
#include "sync/sync.h"

namespace corvella {

struct RemoteState {
  std::weak_ptr<Application> app;
  StoreHandle store;
  std::shared_ptr<sync::Sync> sync;
  bool serving = false;
};

void keep_remote_server(std::shared_ptr<RemoteState> remote);

}  // namespace corvella
