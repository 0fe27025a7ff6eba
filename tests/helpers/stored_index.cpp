// Child program for the Node tests' look into a data folder's sync index: prints the index its store
// holds as one JSON object, {"seq": N, "items": {key: entry}}, the entries as the store keeps them; or
// "null" when there is no store, or none that reads yet. It only reads the file.
#include <cstdio>
#include <string>

#include "sync/index_store.h"
#include "sync/records.h"

int main(int argc, char** argv) {
  using namespace corvella;
  if (argc != 2) {
    std::fprintf(stderr, "usage: stored_index DATA_FOLDER\n");
    return 2;
  }
  auto index = sync::read_stored_index(argv[1]);
  std::string out = index ? sync::index_text(*index) : "null";
  out += '\n';
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
