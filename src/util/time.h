#pragma once
// Time helpers. Local time goes through the C library (localtime_r honours TZ), since g++ 12's
// chrono has no time zones.
#include <cstdint>
#include <ctime>
#include <string>

namespace corvella {

// Milliseconds since 1970-01-01 00:00 UTC.
std::int64_t now_ms();

// `t` in local time formatted with strftime's `format`; empty when the time cannot be shown.
std::string local_time_text(const char* format, std::time_t t);

// The local year and month of `t` as "%Y-%m", the key under which a month's records are kept.
std::string month_key(std::time_t t);
std::string month_key_now();

}  // namespace corvella
