// A key that works from anywhere, as the user writes it (scr-broadcast
// --keys, the window): each form read, and each mistake named.

#include <gtest/gtest.h>

#include "host_apps/ShortcutKey.h"

namespace {

// Runs each text through parseShortcutKey and splits on whether the case names a problem: a
// refusal must return no key and explain itself in the problem text, while a reading must match
// the case in every field.
TEST(ShortcutKeyTextTest, EachFormIsReadAndEachMistakeNamed) {
  struct Case {
    const char* text;
    bool ctrl, alt, shift, super;
    // Lower case however the text is written: "Control+Shift+R" expects 'r'. It is 0 for a
    // function key, whose number is in function instead, as 9 for "F9".
    char character;
    int function;
    const char* problem;  // a part of it; null: read
  };
  const Case cases[] = {
      {"ctrl+alt+p", true, true, false, false, 'p', 0, nullptr},
      {"Control+Shift+R", true, false, true, false, 'r', 0, nullptr},
      {"super+7", false, false, false, true, '7', 0, nullptr},
      {"F9", false, false, false, false, 0, 9, nullptr},
      {"alt+f12", false, true, false, false, 0, 12, nullptr},
      {"p", false, false, false, false, 0, 0, "needs a modifier"},
      {"meta+p", false, false, false, false, 0, 0, "'meta' is not a modifier"},
      {"ctrl+alt+space", false, false, false, false, 0, 0, "a letter, a digit or F1 to F12"},
      {"ctrl+f13", false, false, false, false, 0, 0, "a letter, a digit or F1 to F12"},
      {"ctrl+f0012", false, false, false, false, 0, 0, "a letter, a digit or F1 to F12"},
      {"ctrl+", false, false, false, false, 0, 0, "a letter, a digit or F1 to F12"},
      {"", false, false, false, false, 0, 0, "a letter, a digit or F1 to F12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    std::optional<ShortcutKey> key = parseShortcutKey(c.text, problem);
    if (c.problem) {
      EXPECT_FALSE(key);
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      // The key is empty here, so its fields must not be read; the false and 0 values in a refused
      // case are only fillers.
      continue;
    }
    // An assertion, not an expectation, because the lines below dereference the key.
    ASSERT_TRUE(key) << problem;
    EXPECT_EQ(key->ctrl, c.ctrl);
    EXPECT_EQ(key->alt, c.alt);
    EXPECT_EQ(key->shift, c.shift);
    EXPECT_EQ(key->super, c.super);
    EXPECT_EQ(key->character, c.character);
    EXPECT_EQ(key->function, c.function);
  }
}

}  // namespace
