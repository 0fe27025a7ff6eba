/*
 * Builds the HTTP options that door and chat requests alike take as their base.
 */
#include "local/client.h"

namespace corvella::local {

http::Options local_request(std::string method, std::string url) {
  http::Options o;
  o.method = std::move(method);
  o.url = std::move(url);
  o.connect_timeout = std::chrono::seconds(5);
  o.use_proxy = false;
  return o;
}

}  // namespace corvella::local
