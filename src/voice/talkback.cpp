#include "voice/talkback.h"

#include "core/commands.h"
#include "store/settings.h"

namespace corvella::voice {

TalkBackSettings read_talk_back_settings(Store& store) {
  TalkBackSettings s;
  auto v = setting_value(store, "buzz_talk");
  if (!v || !v->is_object()) return s;
  s.talk = bool_member(*v, "talk").value_or(false);
  s.captions = bool_member(*v, "captions").value_or(false);
  s.kokoro = text_member(*v, "voice") == "kokoro";
  return s;
}

void start_talk_back(TalkBack& talk_back, Store& store, listen::Mode&) {
  auto settings = read_talk_back_settings(store);
  std::lock_guard hold(talk_back.lock);
  talk_back.settings = settings;
}

void forget_talk_line(TalkBack& talk_back, std::string_view pane) {
  std::lock_guard hold(talk_back.lock);
  if (talk_back.pane == pane) talk_back.pane.reset();
}

void stop_listening() {}

void prepare_talk_back(TalkBack& talk_back, std::string_view pane) {
  std::lock_guard hold(talk_back.lock);
  talk_back.pane = std::string(pane);
}

void talk_back(TalkBack&, std::string_view, std::string_view, int) {}

bool talk_on(TalkBack& talk_back) {
  std::lock_guard hold(talk_back.lock);
  return talk_back.settings.talk;
}

bool talk_or_captions_on(TalkBack& talk_back) {
  std::lock_guard hold(talk_back.lock);
  return talk_back.settings.talk || talk_back.settings.captions;
}

bool talk_speaking(TalkBack&) { return false; }

json::object talk_settings_json(TalkBack& talk_back) {
  std::lock_guard hold(talk_back.lock);
  const auto& s = talk_back.settings;
  return {{"talk", s.talk},          {"captions", s.captions}, {"voice", s.kokoro ? "kokoro" : "system"},
          {"second", false},         {"speaking", false},      {"caption", nullptr}};
}

void wake_talk_voice(TalkBack&) {}

void progress_words(TalkBack& talk_back, std::string_view pane, std::string_view,
                    const std::optional<std::string>& say, std::string_view) {
  if (!say || say->empty() || looks_like_secret(*say)) return;
  voice::talk_back(talk_back, pane, *say, 1);
}

Result<> voice_mode(std::string_view, const std::optional<std::string>&, bool) { return fail(not_built_text); }

}  // namespace corvella::voice
