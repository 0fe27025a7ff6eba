// Opening another app's chat: the tail passes over a transcript, the Mac's script output, the Codex
// turns and the Google agent's replay into messages, and the Codex and Gemini lists' rules.
#include <gtest/gtest.h>

#include <fstream>

#include "shelf/codex_chats.h"
#include "shelf/gemini_chats.h"
#include "shelf/open_chat.h"
#include "shelf/records.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::shelf;
using corvella::test::TempDir;

namespace {

// Serialising the text through json::value escapes quotes, line feeds and the like, so one call
// stays one line of the transcript. The closing line feed lets calls be joined with + into a whole
// file.
std::string user_line(const std::string& t) {
  return R"({"type":"user","message":{"role":"user","content":)" + to_json(json::value(t)) + "}}\n";
}
// The model is fixed as "m", which is why expected answers further down carry "model":"m" while
// the user's messages carry null.
std::string answer_line(const std::string& t) {
  return R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":)" + to_json(json::value(t)) +
         "}]}}\n";
}
// Tool output that no message comes from, about `bytes` long.
std::string noise(std::size_t bytes) {
  // One such line is 1,020 bytes: 27 before the filler, 990 of filler and 3 after it. Only whole
  // lines are added, so the result overshoots: noise(3000) gives 3,060 bytes and noise(200) gives
  // 1,020.
  const std::string line = R"({"type":"progress","data":")" + std::string(990, 'x') + "\"}\n";
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}
std::size_t count(const json::object& o) { return o.at("messages").as_array().size(); }

}  // namespace

// A wanted count is held to 1 through 2000. The id forms that differ only in case, hyphens, braces
// or the urn prefix must all come back as the one lower-case hyphenated form.
TEST(OpenChat, WantAndIds) {
  EXPECT_EQ(effective_want(0), 1u);
  EXPECT_EQ(effective_want(40), 40u);
  EXPECT_EQ(effective_want(5000), 2000u);
  const std::string plain = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_EQ(uuid_form(form), plain) << form;
  // The near misses matter most here: one digit short, an underscore where the last hyphen
  // belongs, and shell text before hex digits. The digits must not be picked out of such text, so
  // the whole id is refused.
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165_70867728950e",
                          "$(touch x)0f8fad5bd9cb469fa16570867", "g f8fad5bd9cb469fa16570867728950e"})
    EXPECT_FALSE(uuid_form(bad)) << bad;
}

// The reader can only say whether there is more once it has seen one message beyond those wanted,
// so the number wanted decides how far back it goes. The byte counts make that distance visible.
TEST(OpenChat, TailReadBackwardsUntilMoreThanWanted) {
  TempDir dir;
  const auto file = dir.path / "t.jsonl";
  // 10 MB: two exchanges at the start, noise, then three exchanges in the last 3 MB.
  std::string bytes = user_line("old q") + answer_line("old a") + user_line("q0") + answer_line("a0") + noise(7'000'000);
  // These six messages are the only ones near the end. Wanting 4 is settled by the fifth from the
  // end, a1, while wanting 6 needs a0, which lies in front of 7 MB of noise.
  for (int i = 1; i <= 3; ++i) bytes += user_line("q" + std::to_string(i)) + answer_line("a" + std::to_string(i));
  // The subtraction is unsigned, so what is written before it must stay below 10,000,000 bytes or
  // the size wraps round to a huge one.
  bytes += noise(10'000'000 - bytes.size());
  corvella::test::write_file(file, bytes);

  TailReading reading;
  auto few = read_transcript_tail(file, 4, tail_chunk_size, &reading);
  ASSERT_TRUE(few) << few.error();
  EXPECT_LT(reading.bytes_read, 4'000'000);  // stopped at the chunk with the fifth message
  EXPECT_EQ(count(*few), 4u);
  EXPECT_TRUE(few->at("more").as_bool());

  // The counters are cleared before each further call, so that the figures checked belong to that
  // call alone.
  reading = {};
  auto all = read_transcript_tail(file, 6, tail_chunk_size, &reading);  // 6 found in the tail: not more than 6
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(reading.bytes_read, bytes.size());  // back to a0, in the first chunk
  EXPECT_EQ(count(*all), 6u);
  EXPECT_TRUE(all->at("more").as_bool());  // 10 messages in all
  // With exactly six wanted, a0 is read to settle "more" but must not appear in the answer, which
  // therefore starts at q1.
  EXPECT_EQ(all->at("messages").as_array()[0].at("text"), "q1");

  reading = {};
  auto whole = read_transcript_tail(file, 2000, tail_chunk_size, &reading);
  ASSERT_TRUE(whole);
  EXPECT_EQ(reading.bytes_read, bytes.size());  // each byte once
  // The file is over 10 MB, so this bound fails if the chunks already read, with their noise, are
  // kept until the end.
  EXPECT_LE(reading.peak_bytes, tail_chunk_size + 100);  // one chunk and the messages' text
  EXPECT_EQ(count(*whole), 10u);
  EXPECT_FALSE(whole->at("more").as_bool());

  // A missing file and a folder in the file's place give the same message to the user.
  EXPECT_EQ(read_transcript_tail(dir.path / "gone.jsonl", 4).error(), chat_gone_text);
  EXPECT_EQ(read_transcript_tail(dir.path, 4).error(), chat_gone_text);
}

// The answer may not depend on where the chunk borders fall. Each combination is compared with the
// plain way: parse the whole text at once, then keep the last messages.
TEST(OpenChat, TailInChunksAnswersAsTheWholeFile) {
  TempDir dir;
  const auto file = dir.path / "t.jsonl";
  // Lines longer than the small chunks, an answer in pieces across chunks, a message line at the very
  // start and a last line without its line feed.
  const std::string bytes = user_line("first") + noise(3000) + answer_line("a1 " + std::string(2500, 'a')) + noise(1500) +
                            answer_line("a2") + user_line(std::string(5000, 'u')) + "\n\n" + answer_line("a3") +
                            noise(200) + user_line("q4") + answer_line("a4") + noise(2100) + user_line("q5") +
                            R"({"type":"assistant","message":{"content":"a5"}})";
  corvella::test::write_file(file, bytes);
  // A chunk of 1 puts a border between any two bytes, 999 and 1000 shift the borders against the
  // 1,020-byte noise lines, and 1,000,000 takes in the whole file at once.
  for (std::size_t chunk : {1ul, 7ul, 999ul, 1000ul, 4096ul, 1'000'000ul}) {
    // With the two pieces of the first answer taken as one message the file holds eight, so 7, 8
    // and 40 stand for one left over, an exact fit and more than there are.
    for (std::size_t want : {1ul, 2ul, 3ul, 4ul, 6ul, 7ul, 8ul, 40ul}) {
      TailReading reading;
      auto tail = read_transcript_tail(file, want, chunk, &reading);
      ASSERT_TRUE(tail) << tail.error();
      EXPECT_EQ(to_json(*tail), to_json(last_messages(transcript_messages(bytes, false), want, false)))
          << "chunk " << chunk << ", want " << want;
      // Holds for the smallest chunks too: carrying an unfinished line over to the next chunk must
      // not mean reading its bytes again.
      EXPECT_LE(reading.bytes_read, bytes.size());
    }
  }
}

TEST(OpenChat, AnAnswerOfMegabytesReadsAsTheWholeFile) {
  TempDir dir;
  const auto file = dir.path / "t.jsonl";
  // The buffer grows past the size from which its memory is mapped on its own, and so does the parse.
  const std::string bytes = user_line("first") + answer_line(std::string(5'000'000, 'a')) + user_line("q2") +
                            answer_line("é " + std::string(3'000'000, 'b'));
  corvella::test::write_file(file, bytes);
  // At 4,096 bytes the first answer alone spans more than 1,200 chunks, so its line has to be put
  // together from many pieces. The normal size takes the same text in far fewer.
  for (std::size_t chunk : {4096ul, tail_chunk_size}) {
    auto tail = read_transcript_tail(file, 40, chunk);
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ(to_json(*tail), to_json(last_messages(transcript_messages(bytes, false), 40, false))) << chunk;
    EXPECT_EQ(tail->at("messages").as_array().size(), 4u);
  }
}

TEST(OpenChat, MacOutputIntoMessages) {
  std::vector<std::string> asked;
  std::vector<std::size_t> read_at_most;
  std::vector<std::string> outputs;
  // Stands in for the run on the Mac. It notes what each call asks for and hands out the prepared
  // outputs in order; once they are used up it fails, so one run too many shows as an error.
  MacRunner run = [&](std::string_view host, std::string_view script, std::string_view args,
                      std::chrono::seconds limit, std::size_t most) -> Result<std::string> {
    EXPECT_EQ(host, "mac-a");
    EXPECT_EQ(script, mac_chat_script);
    EXPECT_EQ(limit.count(), 90);
    asked.emplace_back(args);
    read_at_most.push_back(most);
    if (outputs.empty()) return fail("That chat is not on your Mac any more");
    // The text is copied out before the erase, which would otherwise destroy the string being
    // returned.
    std::string out = outputs.front();
    outputs.erase(outputs.begin());
    return out;
  };
  const std::string session = "local_0f8fad5b-d9cb-469f-a165-70867728950e";

  // The first line describes the chat and the rest is transcript. Its "effort" comes out as
  // "level", and the size of 12 lies below the 4,000,000 asked for, so a single run is enough and
  // "more" is false.
  outputs = {R"({"model":"opus","effort":"high","size":12})" "\n" + user_line("hi") + answer_line("hello")};
  auto small = read_mac_claude_chat("mac-a", session, 40, run);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(to_json(*small), R"({"messages":[{"role":"user","text":"hi","model":null},)"
                             R"({"role":"assistant","text":"hello","model":"m"}],"more":false,"model":"opus","level":"high"})");
  EXPECT_EQ(asked, std::vector<std::string>{session + " 4000000"});
  // What is read of the Mac is the tail asked for and its first line, never more.
  EXPECT_EQ(read_at_most, std::vector<std::size_t>{4'000'000 + 65'536});

  // Larger than each tail and never enough messages: four runs, the last for 256 MB.
  asked.clear();
  // At 900,000,000 bytes the chat is larger than even the last tail, so the transcript always
  // starts in the middle of a line. "cut line" stands for that remnant and must be dropped without
  // spoiling the message after it.
  const std::string big = R"({"model":null,"size":900000000})" "\n" "cut line\n" + user_line("q");
  outputs = {big, big, big, big};
  auto grown = read_mac_claude_chat("mac-a", session, 40, run);
  ASSERT_TRUE(grown) << grown.error();
  EXPECT_EQ(asked.back(), session + " 256000000");
  // This list is not cleared between the two parts and still holds the first part's entry, so only
  // its last element is compared.
  EXPECT_EQ(read_at_most.back(), 256'000'000u + 65'536);
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(to_json(*grown), R"({"messages":[{"role":"user","text":"q","model":null}],"more":true,"model":null,"level":null})");

  // Without a line feed there is no complete first line, and in the second case that line is not
  // JSON. Both count as unreadable, not as an empty chat.
  for (const char* bad : {"no line feed", "not json\n"}) {
    outputs = {bad};
    EXPECT_EQ(read_mac_claude_chat("mac-a", session, 40, run).error(), unreadable_chat_text) << bad;
  }
  // An empty transcript after a good first line is a valid chat with no messages, and fields
  // missing from that line become null.
  outputs = {"{\"size\":0}\n"};
  EXPECT_EQ(to_json(*read_mac_claude_chat("mac-a", session, 40, run)), R"({"messages":[],"more":false,"model":null,"level":null})");
  // With nothing prepared the runner fails, and its own message must reach the caller unchanged.
  outputs.clear();
  EXPECT_EQ(read_mac_claude_chat("mac-a", session, 40, run).error(), "That chat is not on your Mac any more");
}

// Besides the order, this pins what falls away: the empty turn, the reasoning item, the item whose
// type is a number, and the context in front of the request heading. The pieces of one message are
// joined by a blank line, and a picture becomes "[Picture]".
TEST(OpenChat, CodexTurnsOldestFirst) {
  // As collected: newest first.
  std::vector<json::value> turns = {
      *parse_json(R"({"items":[{"type":"userMessage","content":[{"type":"image","url":"u"},{"type":"text","text":"and this?"}]},)"
                  R"({"type":"reasoning"},{"type":"agentMessage","text":"A picture."},{"type":"agentMessage","text":"Done."}]})"),
      *parse_json(R"({"items":[]})"),
      *parse_json(R"({"items":[{"type":"userMessage","content":[{"type":"text","text":"Context here\n## My request for Codex:\nfix it"}]},)"
                  R"({"type":5},{"type":"agentMessage","text":"Fixed."}]})"),
  };
  json::array out;
  for (const auto& m : codex_messages(turns)) out.push_back(message_json(m));
  EXPECT_EQ(to_json(out), R"([{"role":"user","text":"fix it","model":null},{"role":"assistant","text":"Fixed.","model":null},)"
                          R"({"role":"user","text":"[Picture]\n\nand this?","model":null},)"
                          R"({"role":"assistant","text":"A picture.\n\nDone.","model":null}])");
}

// Replay pieces are cut anywhere, even inside a word, so "Hel" and "lo" must give "Hello" with
// nothing between. A change of role starts a new message, whose outer blanks go: " because" ends
// as "because".
TEST(OpenChat, ReplayRunsJoinWithoutSeparator) {
  json::array out;
  for (const auto& m : replay_messages({{"assistant", "Hel"}, {"assistant", "lo"}, {"user", "why"}, {"assistant", " because"}}))
    out.push_back(message_json(m));
  EXPECT_EQ(to_json(out), R"([{"role":"assistant","text":"Hello","model":null},{"role":"user","text":"why","model":null},)"
                          R"({"role":"assistant","text":"because","model":null}])");
}

// In the cases, an empty name gives way to the preview's first line, and recencyAt 12 in seconds
// becomes 12000 and beats updatedAt. A recencyAt of "soon" falls back to updatedAt. The name
// "\nafter" is not empty, so it is used and its first line gives an empty title; 1e3 parses as a
// floating number and yields 0.
TEST(CodexList, ChatsTheirTitlesTimesAndPlaces) {
  struct Case {
    const char* thread;
    const char* chat;
  };
  const Case cases[] = {
      {R"({"id":"t1","name":"","preview":"first line\r\nsecond","cwd":"file:///home/u/My%20Proj","recencyAt":12,"updatedAt":99,"model":"gpt-5"})",
       R"({"id":"t1","title":"first line","at":12000,"folder":"/home/u/My Proj","model":"gpt-5","level":null})"},
      {R"({"id":"t2","updatedAt":7,"recencyAt":"soon","reasoningEffort":"high","cwd":5})",
       R"({"id":"t2","title":"Chat","at":7000,"folder":"","model":null,"level":"high"})"},
      {R"({"id":"t3","name":"\nafter","recencyAt":1e3})", R"({"id":"t3","title":"","at":0,"folder":"","model":null,"level":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(codex_chat(*parse_json(c.thread))), c.chat) << c.thread;
  const std::string hundred(100, 'n');
  EXPECT_EQ(codex_chat(json::object{{"name", hundred}}).at("title").as_string().size(), 80u);

  const json::array projects = parse_json(R"([{"id":"p1","roots":[{"path":"/home/u/a"}]},)"
                                          R"({"id":"p2","roots":[{"path":5},{"path":"/Home/U/B"}]},{"roots":[]}])")->as_array();
  // The project id decides before the folder does: the folder belongs to p1, yet the answer is
  // p2's index.
  EXPECT_EQ(codex_project_group(projects, *parse_json(R"({"projectId":"p2"})"), "/home/u/a"), 1u);
  EXPECT_EQ(codex_project_group(projects, *parse_json(R"({})"), "/home/u/b"), 2u);  // no projectId matches the one without id
  // Drops the project without an id, which would otherwise take each thread that has no projectId
  // before its folder is compared.
  const json::array with_ids(projects.begin(), projects.begin() + 2);
  // Folders match without regard to case, and the root whose path is 5 is passed over instead of
  // ruling out the project.
  EXPECT_EQ(codex_project_group(with_ids, *parse_json(R"({})"), "/home/u/b"), 1u);
  // An id that matches no project falls back to the folder, whereas a folder below a root, as in
  // the next check, belongs to no project.
  EXPECT_EQ(codex_project_group(with_ids, *parse_json(R"({"projectId":"gone"})"), "/home/u/a"), 0u);
  EXPECT_FALSE(codex_project_group(with_ids, *parse_json(R"({})"), "/home/u/b/c"));
}

// Folders that differ only in case stay separate groups, while the excluded folders match in any
// case and with all below them, so /TMP/x goes. s3 joins s1's group although s2 came between. The
// offset +01:00 is taken off, giving midnight UTC, and an unreadable time becomes 0.
TEST(GeminiList, FoldersBecomeGroupsInArrivalOrder) {
  const json::value result = *parse_json(R"({"sessions":[
    {"sessionId":"s1","title":"One","cwd":"file:///home/u/Proj","updatedAt":"2026-01-01T01:00:00+01:00"},
    {"sessionId":"s2","title":"","cwd":"/home/u/proj","updatedAt":"yesterday"},
    {"sessionId":"s3","cwd":"/home/u/Proj","updatedAt":"2026-01-01 00:00:01.5Z"},
    {"sessionId":"s4","cwd":"/TMP/x"},
    {"sessionId":"s5","cwd":"/run/user/1/corvella-chat"},
    {"cwd":"/"}]})");
  EXPECT_EQ(to_json(gemini_groups(result, {"/tmp", "/run/user/1/corvella-chat"})),
            R"({"groups":[{"id":"/home/u/Proj","name":"Proj","closed":false,"chats":[)"
            R"({"id":"s1","title":"One","at":1767225600000,"folder":"/home/u/Proj"},)"
            R"({"id":"s3","title":"Chat","at":1767225601500,"folder":"/home/u/Proj"}]},)"
            R"({"id":"/home/u/proj","name":"proj","closed":false,"chats":[{"id":"s2","title":"Chat","at":0,"folder":"/home/u/proj"}]},)"
            R"({"id":"/","name":"","closed":false,"chats":[{"id":null,"title":"Chat","at":0,"folder":"/"}]}]})");
  // An answer without a session list gives an empty list of groups, not a failure.
  EXPECT_EQ(to_json(gemini_groups(json::object{}, {})), R"({"groups":[]})");
}
