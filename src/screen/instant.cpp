#include "screen/instant.h"

namespace corvella::screen {

json::value screen_command(std::string_view, std::string_view) {
  return json::object{{"matched", false}, {"sendToChat", true}};
}

}  // namespace corvella::screen
