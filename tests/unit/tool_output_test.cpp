#include "tools/tool_output.h"

#include <gtest/gtest.h>

using namespace corvella;
using corvella::engines::tool_output_text;

TEST(ToolOutput, TextOfEveryShape) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {R"("  as it is \n")", "  as it is \n"},
      {"null", ""},
      {"12", "12"},
      {"-3", "-3"},
      {"false", "false"},
      // Elements that give no text add no line, at any depth.
      {R"(["a","",null,{"type":"text","text":"b"},[],["c",["d"]],{"type":"image"}])", "a\nb\nc\nd\n[a picture]"},
      {"[]", ""},
      {R"(["",""])", ""},
      // The first key present and not null wins, in the keys' order, not the object's.
      {R"({"stdout":"s","output":"o","content":"c"})", "c"},
      {R"({"text":null,"result":"r"})", "r"},
      {R"({"aggregatedOutput":"built","stdout":"ignored"})", "built"},
      {R"({"content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]})", "x\ny"},
      {R"({"output":{"result":7}})", "7"},
      {R"({"text":""})", ""},
      {R"({"text":"", "content":"not reached"})", ""},
      // No text key: a picture, or nothing.
      {R"({"type":"image","source":{"type":"base64","data":"AAAA"}})", "[a picture]"},
      {R"({"type":"image","text":"a caption"})", "a caption"},
      {R"({"type":"audio"})", ""},
      {R"({"type":["image"]})", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_output_text(parse_json(c.value).value()), c.text) << c.value;
}
