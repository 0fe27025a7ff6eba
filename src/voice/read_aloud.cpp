/*
 * Turns an answer that grows from call to call into queued speech: the text so far is made speech
 * text, the part past the pane's mark is cut into pieces, and those go in order to the speaker's
 * queue.
 */
#include "voice/read_aloud.h"

#include <mutex>

#include "core/application.h"
#include "voice/speech_text.h"
#include "voice/voice.h"

namespace corvella::voice {

namespace {

bool talk_back_serves(TalkState& talk, std::string_view pane) {
  std::lock_guard hold(talk.lock);
  return talk.settings.talk && talk.pane == pane;
}

// True when the byte has the form 10xxxxxx, where a cut before it would split a UTF-8 character.
bool inside_character(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U;
}

}  // namespace

std::vector<std::string> pieces_to_read(TalkState* talk, SpeechState& speech, std::string_view pane,
                                        std::string_view text, bool done, bool fresh) {
  if (talk && talk_back_serves(*talk, pane)) return {};
  auto& marks = speech.read_marks;
  if (fresh) {
    std::lock_guard hold(speech.read_marks_lock);
    if (auto it = marks.find(pane); it != marks.end()) marks.erase(it);
  }
  std::string spoken = speech_text(text, done);
  std::lock_guard hold(speech.read_marks_lock);
  std::size_t start = 0;
  if (auto it = marks.find(pane); it != marks.end()) start = it->second;
  // The speech text can differ from the last call's; a mark that no longer fits it moves to its
  // end, so reading goes on from there instead of starting over.
  if (start > spoken.size() || inside_character(spoken, start)) start = spoken.size();
  SpeechPieces cut = speech_pieces(std::string_view(spoken).substr(start), done);
  if (done) {
    if (auto it = marks.find(pane); it != marks.end()) marks.erase(it);
  } else {
    // The mark counts from the start of the speech text: 25 bytes consumed after a mark of 40 make
    // 65.
    marks.insert_or_assign(std::string(pane), start + cut.consumed);
  }
  return std::move(cut.pieces);
}

Result<json::value> voice_read(Context& ctx) {
  auto speaker = ctx.state<listen::Mode>()->speaker;
  TalkState* talk = ctx.app() ? ctx.app()->talk_back.get() : nullptr;
  auto pieces = pieces_to_read(talk, *speaker, ctx.text("pane"), ctx.text("text"), ctx.flag("done"), ctx.flag("fresh"));
  for (const auto& piece : pieces)
    if (auto queued = queue_speech(speaker, piece, 0); !queued) return fail(queued.error());
  return json::value(nullptr);
}

}  // namespace corvella::voice
