#pragma once
// What every request to a model server starts from. No proxy, neither a configured one nor the
// system's, and redirects are never followed (the HTTP client follows none), so a server's key goes
// to that server and to no other host; 5 seconds at most to make the connection.
#include <string>

#include "util/http.h"

namespace corvella::local {

http::Options local_request(std::string method, std::string url);

}  // namespace corvella::local
