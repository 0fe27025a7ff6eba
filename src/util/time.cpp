#include "util/time.h"

#include <chrono>

namespace corvella {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(const char* format, std::time_t t) {
  tzset();  // pick up a changed TZ; localtime_r alone reads it only once
  std::tm parts{};
  if (!localtime_r(&t, &parts)) return {};
  char out[128];
  std::size_t n = std::strftime(out, sizeof out, format, &parts);
  return std::string(out, n);
}

std::string month_key(std::time_t t) { return local_time_text("%Y-%m", t); }

std::string month_key_now() { return month_key(std::time(nullptr)); }

}  // namespace corvella
