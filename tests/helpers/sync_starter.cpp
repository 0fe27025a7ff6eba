// Child program for the crash test of the sync records: one start of the sync state on the data folder
// given, as the program's set-up makes it, then one recorded change saved to the index, as a pass would.
// The test kills it at random moments.
#include <cstdio>
#include <memory>

#include "helper_support.h"
#include "sync/sync.h"
#include "util/time.h"

int main(int argc, char** argv) {
  using namespace corvella;
  if (argc != 2) {
    std::fprintf(stderr, "usage: sync_starter DATA_FOLDER\n");
    return 2;
  }
  (void)test::dies_with_its_parent;
  auto s = sync::start_sync(argv[1], std::make_shared<Store>(argv[1]));
  std::lock_guard hold(s->index_lock);
  sync::Item item;
  item.at = now_ms();
  item.dev = s->device_list.id;
  item.seq = ++s->index.seq;
  item.v = json::object{{"n", item.seq}};
  std::string key = "s/n" + std::to_string(item.seq % 50);
  s->index.put(std::move(key), std::move(item));
  sync::write_index(*s);
  return 0;
}
