#pragma once
// The Claude desktop app's sidebar, rebuilt: from one computer's sessions and the app's sidebar
// preferences (the "epitaxyPrefs" value of its configuration, or null) the groups the app shows, in
// its order: the starred sessions ("pinned"), the user's own groups, the rest ("sessions"), placed by
// the user's stored sections, collapsed and ordered by hand as the user left them.
#include <vector>

#include "shelf/sessions.h"
#include "util/json.h"

namespace corvella::shelf {

// The ShelfGroup objects of the scope of the most recently active session, in display order; archived
// sessions and runs of scheduled tasks are not listed. Never fails; no sessions give no groups.
json::array sidebar_groups(const json::value& prefs, const std::vector<ScopedSession>& sessions);

}  // namespace corvella::shelf
