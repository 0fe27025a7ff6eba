/*
 * Settles the Buzz bar after a screen run by clearing what it was doing and telling the chats
 * whose Guide or Drive state changed, and bundles that with the bubble and step hooks for the
 * screen tool.
 */
#include "buzz/screen_bar.h"

#include <memory>
#include <string>
#include <vector>

#include "buzz/buzzbar.h"

namespace corvella::buzz {

void bar_after_screen_run(std::string_view pane, bool paused) {
  std::vector<std::string> before, after;
  {
    HeldBar held;
    BarRecord& r = held.record;
    if (r.bar_pane == pane) {
      r.doing.reset();
      r.paused = paused;
    }
    send_buzzbar(held);
  }
  {
    // Each HeldBar ends with its block, so refresh_bars and send_bar_screen run with none held
    // here.
    HeldBar held;
    before = held.record.drive_panes;
  }
  refresh_bars();
  {
    HeldBar held;
    after = held.record.drive_panes;
  }
  if (before != after) send_bar_screen(before);
}

screen::ScreenBar screen_bar() {
  screen::ScreenBar bar;
  bar.bubbles = show_screen_bubbles;
  bar.steps = [](std::string pane, engines::NewsFn news, std::string step_id) -> screen::ShowHook {
    return show_step_outcome(std::make_shared<std::string>(), std::move(pane), std::move(news), std::move(step_id));
  };
  bar.after = bar_after_screen_run;
  return bar;
}

}  // namespace corvella::buzz
