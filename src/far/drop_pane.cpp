#include "engines/claude_chat.h"
#include "engines/question.h"
#include "far/far.h"
#include "shelf/resume_link.h"
#include "core/app_state.h"

namespace corvella::far {

Result<json::value> drop_pane(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& pane = ctx.text("pane");
  shelf::forget_pane(*app, pane);
  return json::value(nullptr);
}

}  // namespace corvella::far
