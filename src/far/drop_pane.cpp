#include "engines/claude_chat.h"
#include "engines/question.h"
#include "far/far.h"
#include "screen/state.h"
#include "shelf/resume_link.h"
#include "core/app_state.h"

namespace corvella::far {

Result<json::value> drop_pane(Context& ctx) {
  auto app = ctx.state<App>();
  auto far = ctx.state<Far>();
  const std::string& pane = ctx.text("pane");
  forward_drop_pane(*far, pane);
  shelf::forget_pane(*app, pane);
  // A closed pane keeps no picture: a look makes the entry even with screen help off.
  screen::forget_pane_screen(pane);
  screen::follow_screen_switch(pane);
  return json::value(nullptr);
}

}  // namespace corvella::far
