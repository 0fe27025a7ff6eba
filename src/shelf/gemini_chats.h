#pragma once
// The Gemini list of the shelf: the Google agent's sessions ("session/list" over the Agent Client
// Protocol), one group per folder in the order the folders first come. The sessions that Corvella
// opens itself, in its private chat folder or under the temporary folder, are left out.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::shelf {

// An RFC 3339 date and time (a space for the "T" too) as milliseconds since 1970 UTC; 0 for anything else.
std::int64_t rfc3339_ms(std::string_view text);

// The groups of a "session/list" result, leaving out every session whose folder begins with one of the
// `hidden` folders (whatever the letter case).
json::value gemini_groups(const json::value& result, const std::vector<std::string>& hidden);

// The ShelfList, or the sentence of the connection or of the request.
asio::awaitable<Result<json::value>> list_gemini_chats(std::shared_ptr<App> app);

}  // namespace corvella::shelf
