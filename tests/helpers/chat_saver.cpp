// Child program for the crash test of the chat list: saves a growing chat list through the change
// index on the data folder given, forever, and says "saved N" once the list with chats 0 to N is
// stored. The test kills it at random moments.
#include <cstdio>
#include <memory>
#include <string>

#include "helper_support.h"
#include "sync/chat_list.h"
#include "sync/sync.h"

int main(int argc, char** argv) {
  using namespace corvella;
  if (argc != 2) {
    std::fprintf(stderr, "usage: chat_saver DATA_FOLDER\n");
    return 2;
  }
  (void)test::dies_with_its_parent;
  auto s = sync::start_sync(argv[1], std::make_shared<Store>(argv[1]));
  json::array list;
  for (int n = 0;; ++n) {
    std::string id = "c" + std::to_string(n);
    json::array messages{json::object{{"id", id + "-m"}, {"role", "user"}, {"text", std::string(2000, 'x')}}};
    list.push_back(json::object{{"id", id}, {"panes", json::array{json::object{{"id", "p"}, {"messages", messages}}}}});
    if (auto saved = sync::build_chat_list(*s, list); !saved) {
      std::fprintf(stderr, "chat_saver: %s\n", saved.error().c_str());
      return 1;
    }
    std::printf("saved %d\n", n);
    std::fflush(stdout);
  }
}
