#include "engines/claude_chat.h"
#include "engines/question.h"
#include "far/far.h"
#include "shell/app_state.h"

namespace corvella::far {

Result<json::value> drop_pane(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& pane = ctx.text("pane");
  engines::stop_pane(*app, pane);
  for (const char* kind : {"claude", "codex", "gemini"}) engines::drop_pane_sessions(*app, pane, kind);
  return json::value(nullptr);
}

}  // namespace corvella::far
