#pragma once
// The Buzz bar's record of the panes whose answer is being written. The bar itself (its state line and
// bubbles) is not built yet; the set is kept so that it starts from the truth.
#include <set>
#include <string>
#include <string_view>

namespace corvella::buzz {

// Adds the pane to (busy) or removes it from the set of answering panes, under the bar's lock.
void start_buzzbar_thread(std::string_view pane, bool busy);

// The answering panes now.
std::set<std::string> busy_panes();

}  // namespace corvella::buzz
