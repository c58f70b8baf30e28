/*
 * Tests ASCII input-source switching against a fake backend that records every select call and
 * moves its current source. Each test builds sources whose ids and ASCII flags may be unreadable,
 * drives switch_to_ascii, apply_ascii_input or restore_input_source with one SavedSource, and then
 * checks three things: which sources were selected, whether the slot still holds a source, and
 * which id is now current.
 */
#include "desktop/input_source.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using input_source::Source;

// Sources 0.. with ids and ASCII capability; the ASCII source the system
// would pick is the first capable one.
struct FakeBackend final : input_source::Backend {
  // An empty id or flag stands for a value the backend could not read.
  struct Info {
    std::optional<std::string> id;
    std::optional<bool> ascii;
  };
  std::vector<Info> sources;
  std::optional<Source> cur;
  // When set, select returns false and neither records the source nor changes cur.
  bool select_fails = false;
  std::vector<Source> selected;

  std::optional<Source> current() override { return cur; }
  // Picks the first source whose flag is true; an unknown flag counts as not capable, so
  // us_ru_pinyin gives 0.
  std::optional<Source> current_ascii_capable() override {
    for (Source s = 0; s < Source(sources.size()); ++s)
      if (sources[s].ascii.value_or(false)) return s;
    return std::nullopt;
  }
  // at() throws on an index outside sources.
  std::optional<bool> is_ascii_capable(Source s) override { return sources.at(s).ascii; }
  std::optional<std::string> id(Source s) override { return sources.at(s).id; }
  bool select(Source s) override {
    if (select_fails) return false;
    selected.push_back(s);
    cur = s;
    return true;
  }
};

// us (0), ru (1), pinyin (2), active: ru.
FakeBackend us_ru_pinyin() {
  FakeBackend b;
  b.sources = {{"us", true}, {"ru", false}, {"pinyin", std::nullopt}};
  b.cur = 1;
  return b;
}

TEST(input_source_switch, AlreadyAsciiChangesNothingAndHoldsNothing) {
  FakeBackend b = us_ru_pinyin();
  b.cur = 0;
  input_source::SavedSource saved;
  EXPECT_FALSE(input_source::switch_to_ascii(b, saved));
  EXPECT_FALSE(saved.holds());
  // With an empty slot, restoring twice selects nothing.
  input_source::restore_input_source(b, saved);
  input_source::restore_input_source(b, saved);
  EXPECT_TRUE(b.selected.empty());
}

TEST(input_source_switch, SwitchAndRestore) {
  FakeBackend b = us_ru_pinyin();
  input_source::SavedSource saved;
  EXPECT_TRUE(input_source::switch_to_ascii(b, saved));
  EXPECT_EQ(input_source::current_input_source_id(b), "us");
  EXPECT_TRUE(saved.holds());
  input_source::restore_input_source(b, saved);
  EXPECT_EQ(input_source::current_input_source_id(b), "ru");
  EXPECT_FALSE(saved.holds());
  // Source 0 is selected by the switch to us, then source 1 by the restore to ru.
  EXPECT_EQ(b.selected, (std::vector<Source>{0, 1}));
}

TEST(input_source_switch, TwoSwitchesRestoreTheFirstSource) {
  FakeBackend b = us_ru_pinyin();
  input_source::SavedSource saved;
  input_source::apply_ascii_input(b, saved, true);
  b.cur = 2;  // the user picks pinyin by hand while the field has the focus
  // The slot already holds ru, so this second switch from pinyin keeps ru rather than saving
  // pinyin.
  input_source::apply_ascii_input(b, saved, true);
  input_source::apply_ascii_input(b, saved, false);
  EXPECT_EQ(input_source::current_input_source_id(b), "ru");
}

TEST(input_source_switch, FailedSelectEmptiesTheSlot) {
  FakeBackend b = us_ru_pinyin();
  input_source::SavedSource saved;
  ASSERT_TRUE(input_source::switch_to_ascii(b, saved));
  b.cur = 2;
  b.select_fails = true;
  EXPECT_FALSE(input_source::switch_to_ascii(b, saved));
  // After a failed select the slot is empty, so the restore below selects nothing and pinyin stays
  // current.
  EXPECT_FALSE(saved.holds());  // also the source kept by the first switch
  b.select_fails = false;
  input_source::restore_input_source(b, saved);
  EXPECT_EQ(input_source::current_input_source_id(b), "pinyin");
}

TEST(input_source_switch, NothingToSwitchTo) {
  struct Case {
    const char* name;
    FakeBackend backend;
  };
  FakeBackend none_current = us_ru_pinyin();
  none_current.cur.reset();
  FakeBackend no_ascii;
  no_ascii.sources = {{"ru", false}};
  no_ascii.cur = 0;
  FakeBackend same_id;  // two sources with one id
  same_id.sources = {{"x", true}, {"x", false}};
  same_id.cur = 1;
  FakeBackend empty_ids;  // unreadable ids compare equal
  // Per the length test below, a 256-byte id reads as empty, just like the unreadable one.
  empty_ids.sources = {{std::nullopt, true}, {std::string(256, 'a'), false}};
  empty_ids.cur = 1;
  Case cases[] = {{"no current source", none_current},
                  {"no ASCII-capable source", no_ascii},
                  {"same id", same_id},
                  {"empty and over-long ids", empty_ids}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    input_source::SavedSource saved;
    EXPECT_FALSE(input_source::switch_to_ascii(c.backend, saved));
    EXPECT_FALSE(saved.holds());
    EXPECT_TRUE(c.backend.selected.empty());
  }
}

TEST(input_source_id, LengthLimitAndZeroByte) {
  FakeBackend b;
  // Expected: 255 bytes are kept, 256 read as empty, an inner zero byte cuts the id to "ab", and
  // no id reads as empty; cur is unset, so the current id is empty too.
  b.sources = {{std::string(255, 'a'), true}, {std::string(256, 'a'), true},
               {std::string("ab\0cd", 5), true}, {std::nullopt, true}};
  EXPECT_EQ(input_source::input_source_id(b, 0), std::string(255, 'a'));
  EXPECT_EQ(input_source::input_source_id(b, 1), "");
  EXPECT_EQ(input_source::input_source_id(b, 2), "ab");
  EXPECT_EQ(input_source::input_source_id(b, 3), "");
  EXPECT_EQ(input_source::current_input_source_id(b), "");
}

}  // namespace
