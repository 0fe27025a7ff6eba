#pragma once
// Comparing secrets (device tokens, tickets, pairing codes) and their digests.
#include <string_view>

namespace corvella {

// Whether two texts are the same, every byte looked at whatever the others hold. Only the length may
// show in the time taken.
bool same_in_constant_time(std::string_view a, std::string_view b);

}  // namespace corvella
