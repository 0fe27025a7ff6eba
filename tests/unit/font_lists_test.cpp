// The style sheets as the shell serves them: the families this computer lacks out of their font lists,
// everything else as it was.
#include "shell/font_lists.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace corvella;

namespace {

// A computer with these families only; the test also sees which names were asked about.
struct Computer {
  std::set<std::string, std::less<>> has{"DejaVu Sans", "DejaVu Sans Mono"};
  std::set<std::string, std::less<>> asked;
  std::string serve(std::string_view css) {
    return fonts::without_missing_families(css, [this](std::string_view family) {
      asked.emplace(family);
      return has.contains(family);
    });
  }
};

TEST(FontLists, MissingFamiliesLeaveEveryKindOfList) {
  struct Case {
    const char* css;
    const char* served;
  };
  const Case cases[] = {
      {"body { font: 15px/1.6 \"Segoe UI\", system-ui, Cantarell, \"Noto Sans\", sans-serif; }",
       "body { font: 15px/1.6 system-ui, sans-serif; }"},
      {"b{font:italic 600 20px 'Segoe UI', serif}", "b{font:italic 600 20px serif}"},
      {".m { font-family: \"Cascadia Mono\", Consolas, var(--mono); }", ".m { font-family: var(--mono); }"},
      {":root {\n  --mono: \"Cascadia Mono\", Consolas, \"DejaVu Sans Mono\", monospace;\n}",
       ":root {\n  --mono: \"DejaVu Sans Mono\", monospace;\n}"},
      {"p { FONT-FAMILY: 'Segoe UI', Noto   Sans, sans-serif !important }",
       "p { FONT-FAMILY: sans-serif !important }"},
      {"@media (max-width: 700px) { a:hover { font-family: Consolas, monospace; color: red } }",
       "@media (max-width: 700px) { a:hover { font-family: monospace; color: red } }"},
      {"/* a */ font-family: Consolas, monospace;", "/* a */ font-family: monospace;"},
  };
  for (const auto& c : cases) {
    Computer computer;
    EXPECT_EQ(computer.serve(c.css), c.served) << c.css;
  }
}

TEST(FontLists, WhatIsNotAMissingNamedFamilyStays) {
  const char* unchanged[] = {
      // present families, generic ones and var()s stay; so does the last family even when missing
      "a { font-family: \"DejaVu Sans\", system-ui, ui-monospace, var(--x), -webkit-body, sans-serif; }",
      "a { font-family: Consolas; }",
      "a { font: 13px Consolas; }",
      // a shorthand whose first family is not quoted is not split
      "a { font: italic 600 20px Georgia, serif; }",
      // other properties, custom properties that are not font lists, strings and urls that look like lists
      "a { transition: Consolas 1s, b 2s; --pair: Consolas, other; content: \"font: x, y; }\"; }",
      "a { background: url(data:x;font-family:Consolas,serif); }",
      // a list with a comment or an escape in it
      "a { font-family: Consolas /* c */, monospace; font-family: \"Cons\\olas\", monospace; }",
      // a sheet that makes families of its own
      "@font-face { font-family: Mine; src: url(mine.woff2); } a { font-family: Mine, Consolas, serif; }",
  };
  for (const char* css : unchanged) {
    Computer computer;
    EXPECT_EQ(computer.serve(css), css);
  }
}

TEST(FontLists, AsksAboutNamedFamiliesOnly) {
  Computer computer;
  computer.serve(
      "a { font: 600 13px \"Segoe UI\", system-ui, Noto Sans, serif; font-family: var(--m), Consolas, "
      "monospace; }");
  EXPECT_EQ(computer.asked, (std::set<std::string, std::less<>>{"Segoe UI", "Noto Sans", "Consolas"}));
}

}  // namespace
