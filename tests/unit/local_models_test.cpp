/*
 * Feeds literal JSON answers, in the place of a live server, to the functions that read model
 * names and load states from them. The later tests check what is made for the user or for
 * planning: short context labels, error sentences with the key taken out, and token estimates.
 * Much of the input is malformed on purpose, because one bad entry must not spoil the rest of an
 * answer.
 */
#include <gtest/gtest.h>

#include "local/models.h"

using namespace corvella;
using namespace corvella::local;
using Loaded = LoadState::Loaded;

namespace {

// The result is dereferenced without a check, so the text has to be well-formed JSON.
json::value parsed(std::string_view text) { return *parse_json(text); }

const ModelServer gpu{"s0123456789", "GPU box", "http://gpu.lan:8000/v1", false};

}  // namespace

// An array under "data" wins, even an empty one; a "data" of another type gives way to "models".
// In each entry a string "id" comes before a string "name". From the third answer the entry 7 and
// the entry with the lone id 3 are dropped, while the id 3 beside the name "z" gives "z".
TEST(LocalModels, NamesComeFromDataElseModelsInTheServersOrder) {
  struct Case {
    const char* answer;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"}]})", {"b", "a"}},
      {R"({"models":[{"name":"llama3:latest"}]})", {"llama3:latest"}},
      {R"({"data":[{"id":"x","name":"y"},{"name":"n"},7,{"id":3},{"id":3,"name":"z"}]})", {"x", "n", "z"}},
      {R"({"data":{"id":"x"},"models":[{"id":"m"}]})", {"m"}},
      {R"({"data":[]})", {}},
      {R"([{"id":"x"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_names(parsed(c.answer)), c.names) << c.answer;
}

// One ":latest" at the end is ignored, not several: "llama3:latest:latest" still has a tag left
// and differs from "llama3". Other tags, such as ":8b", count.
TEST(LocalModels, SameModelIgnoresLatestAndLetterCase) {
  EXPECT_TRUE(same_model("Llama3", "llama3:latest"));
  EXPECT_TRUE(same_model("QWEN:latest", "qwen"));
  EXPECT_FALSE(same_model("llama3:8b", "llama3"));
  EXPECT_FALSE(same_model("llama3:latest:latest", "llama3"));
}

TEST(LocalModels, OllamaLoadStateFromItsRunningList) {
  // The list mixes an entry that is no object, one named by "model" with an unusable length, and
  // one named by "name".
  auto ps = parsed(R"({"models":[7,{"model":"qwen3:8b","context_length":-1},{"name":"llama3:latest","context_length":8192}]})");
  EXPECT_EQ(ollama_load_state(ps, "Llama3"),
            (LoadState{.running_ctx = 8192, .from_ollama = true, .loaded = Loaded::yes}));
  // A length of -1 is left out, but being in the list is enough to count as loaded.
  EXPECT_EQ(ollama_load_state(ps, "qwen3:8b"), (LoadState{.from_ollama = true, .loaded = Loaded::yes}));
  EXPECT_EQ(ollama_load_state(ps, "mistral"), (LoadState{.from_ollama = true, .loaded = Loaded::no}));
  // No "models" array means that this is not the expected answer, which differs from a good list
  // without the model, where loaded is no.
  EXPECT_EQ(ollama_load_state(parsed(R"({"data":[]})"), "llama3"), std::nullopt);
  // 4096.0 is not taken as an integer, so the running length stays unset.
  EXPECT_EQ(ollama_load_state(parsed(R"({"models":[{"name":"a","context_length":4096.0}]})"), "a"),
            (LoadState{.from_ollama = true, .loaded = Loaded::yes}));
}

TEST(LocalModels, LmStudioLoadStateFromItsModelList) {
  auto list = parsed(R"({"data":[
    {"id":"a","state":"loaded","loaded_context_length":4096,"max_context_length":32768},
    {"id":"b","state":"loaded","max_context_length":32768},
    {"id":"c","state":"not-loaded","loaded_context_length":4096,"max_context_length":32768},
    {"id":"d","state":1,"max_context_length":"big"}]})");
  EXPECT_EQ(lmstudio_load_state(list, "A"), (LoadState{.running_ctx = 4096, .max_ctx = 32768, .loaded = Loaded::yes}));
  EXPECT_EQ(lmstudio_load_state(list, "b"), (LoadState{.max_ctx = 32768, .loaded = Loaded::yes}));
  // The loaded length is ignored for a model that is not loaded; its maximum still holds.
  EXPECT_EQ(lmstudio_load_state(list, "c"), (LoadState{.max_ctx = 32768, .loaded = Loaded::no}));
  // The model is found but none of its fields has the right type, so the state is empty and not
  // nullopt.
  EXPECT_EQ(lmstudio_load_state(list, "d"), LoadState{});
  // A model missing from this list gives nullopt, whereas the Ollama reader answers no.
  EXPECT_EQ(lmstudio_load_state(list, "e"), std::nullopt);
  EXPECT_EQ(lmstudio_load_state(parsed(R"({"models":[]})"), "a"), std::nullopt);
}

TEST(LocalModels, ContextLabels) {
  // Counts below 1000 are shown as they are. From there on they are divided by 1024 and rounded,
  // with halves going up: 1535 is 1.499 and gives 1k, 1536 is 1.5 and gives 2k, 2560 is 2.5 and
  // gives 3k.
  std::pair<std::uint64_t, const char*> cases[] = {{0, "0"},       {512, "512"},   {999, "999"},
                                                   {1000, "1k"},   {1535, "1k"},   {1536, "2k"},
                                                   {2560, "3k"},   {8192, "8k"},   {131072, "128k"}};
  for (auto [count, label] : cases) EXPECT_EQ(context_label(count), label) << count;
}

TEST(LocalModels, ServerErrorTexts) {
  EXPECT_EQ(server_error_text(gpu, 401, "x", {}), "GPU box did not accept the key. Check it on the Usage and keys page.");
  EXPECT_EQ(server_error_text(gpu, 403, "", {}), "GPU box did not accept the key. Check it on the Usage and keys page.");
  EXPECT_EQ(server_error_text(gpu, 404, "gone", {}), "GPU box does not have that model any more");
  // A body of white space alone counts as empty, so no colon follows the number.
  EXPECT_EQ(server_error_text(gpu, 500, " \n ", {}), "GPU box answered with error 500");
  // The two leading spaces show that trimming comes before the cut: cutting first would leave 198
  // letters instead of 200.
  std::string long_body = "  " + std::string(200, 'a') + std::string(100, 'b');
  EXPECT_EQ(server_error_text(gpu, 502, long_body, {}), "GPU box answered with error 502: " + std::string(200, 'a'));
}

TEST(LocalModels, TheKeyNeverShowsInAnErrorText) {
  std::string key = "sk-secret-0123456789";
  // A body that echoes the request, with the key also cut by the 200 characters.
  std::string body = "bad request Authorization: Bearer " + key + " " + std::string(150, '.') + key;
  std::string text = server_error_text(gpu, 400, body, key);
  // Looks for the start of the key and not the whole of it, so a key cut short would be caught
  // too.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Bearer [key]"), std::string::npos) << text;
  // Two keys with nothing between them must both be replaced.
  EXPECT_EQ(without_key("a" + key + key + "b", key), "a[key][key]b");
  EXPECT_EQ(without_key("abc", std::string()), "abc");
}

TEST(LocalModels, TokenEstimate) {
  EXPECT_EQ(estimate_tokens(json::array{}), 0u);
  // 35 bytes give 10 as well: the estimate is rounded down.
  json::array one{json::object{{"role", "user"}, {"content", "hello12"}}};
  ASSERT_EQ(to_json(one[0]).size(), 35u);
  // The estimate is bytes times 10 divided by 33, here 350 / 33 = 10.6. The brackets of the outer
  // array are not counted: with them 37 bytes would give 11.
  EXPECT_EQ(estimate_tokens(one), 10u);
  json::array exact{json::object{{"role", "user"}, {"content", "hello"}}};
  ASSERT_EQ(to_json(exact[0]).size(), 33u);
  EXPECT_EQ(estimate_tokens(exact), 10u);
  // A picture part counts the same whatever its size; the text parts beside it count by their bytes.
  for (std::size_t size : {10u, 400'000u}) {
    json::array pictured{json::object{
        {"role", "user"},
        {"content", json::array{json::object{{"type", "text"}, {"text", "hi"}},
                                json::object{{"type", "image_url"}, {"image_url", {{"url", std::string(size, 'A')}}}}}}}};
    // The expected text share is the message written as if the picture part were not there: 55
    // bytes, which give 16. Counting the large picture by its bytes would add more than 120,000
    // tokens.
    std::uint64_t text_bytes = to_json(json::object{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}, {"text", "hi"}}}}}).size();
    EXPECT_EQ(estimate_tokens(pictured), text_bytes * 10 / 33 + picture_tokens) << size;
  }
}
