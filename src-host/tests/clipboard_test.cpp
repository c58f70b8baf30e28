/*
 * Checks the clipboard's timed clearing against a fake pasteboard and a fake clock. Each test sets
 * a delay, arms or copies, then moves the clock and runs one watcher_round per step, checking the
 * Round returned, how many clears the board took and the status JSON. FakeBoard raises its change
 * count on every write and clear, so a count that differs from the baseline taken at arming reads
 * as someone else's write. Other tests log whether the clipboard's mutex was held at each
 * pasteboard access, send a masked copy through the dispatcher, and cover refused writes,
 * clear_now, flush and disarm.
 */
#include "desktop/clipboard.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "bridge/dispatch.h"
#include "desktop_fakes.h"
#include "vault/vault.h"

using namespace std::chrono_literals;
using clipboard::Round;

namespace {

// The count starts at 7, so arming on an untouched board records baseline 7, and a copy, whose
// write adds one, records 8. These numbers show up in the expected status texts below.
struct FakeBoard final : clipboard::Pasteboard {
  std::int64_t count = 7;
  int clears = 0;
  std::string content = "secret";
  // Runs once, right after the next read answers: something that happens
  // while a watcher round is between its reads and its lock.
  std::function<void()> after_read;
  // note() only logs when this is set. It appends "held" or "free", as is_held reports for the
  // mutex at that moment.
  std::mutex* watched = nullptr;  // when set, each access notes whether it is held
  std::vector<std::string> log;
  void note(const char* what) {
    if (watched) log.push_back(std::string(what) + (is_held(*watched) ? " held" : " free"));
  }
  // The value is read before the hook runs, so the hook's writes land after the count the caller
  // already holds. std::exchange empties the hook first, so a hook that calls arm, which reads the
  // count again, does not run itself a second time.
  std::int64_t change_count() override {
    note("read");
    const std::int64_t seen = count;
    if (auto f = std::exchange(after_read, nullptr)) f();
    return seen;
  }
  void clear() override {
    note("clear");
    ++clears;
    content.clear();
    ++count;  // clearing is a change like any other
  }
  // When set, write returns false and leaves content and count as they were.
  bool refuse = false;  // the system turns the program's write down
  bool write(const std::string& text) override {
    note("write");
    if (refuse) return false;
    content = text;
    ++count;
    return true;
  }
  // Stands for another program: it changes content and count but never calls note(), so it never
  // shows in the access log.
  void foreign_write(std::string text) {
    content = std::move(text);
    ++count;
  }
};

// Members are built in declaration order, so clock and board exist before clip is built on them.
// That order must be kept.
struct Fixture {
  FakeClock clock;
  FakeBoard board;
  Clipboard clip{clock, board};
  // Moves the clock first, then runs exactly one watcher round at the new time.
  Round round_after(std::chrono::nanoseconds d) {
    clock.advance(d);
    return clipboard::watcher_round(clip);
  }
};

// Delay 15: fourteen 1 s rounds plus 999 ms make 14.999 s, which still waits. One more millisecond
// reaches exactly 15 s and clears, so a round fires once elapsed time is at least the delay. The
// clear raised the count to 8 against baseline 7, so status then reports unchanged false.
TEST(clipboard_rounds, ArmedCopyIsClearedOnceWhenTheDelayIsReached) {
  Fixture f;
  clipboard::configure(f.clip, 15);
  auto s = clipboard::arm(f.clip);
  EXPECT_EQ(s.dump(),
            R"({"armed":true,"seconds":15,"elapsedMs":0,"fired":false,"baseline":7,"changeCount":7,"unchanged":true})");
  for (int i = 0; i < 14; ++i) EXPECT_EQ(f.round_after(1s), Round::Waiting);
  EXPECT_EQ(f.round_after(999ms), Round::Waiting);
  EXPECT_EQ(f.round_after(1ms), Round::Cleared);
  EXPECT_EQ(f.board.clears, 1);
  EXPECT_EQ(f.round_after(1s), Round::Idle);
  EXPECT_EQ(f.board.clears, 1);
  s = clipboard::status(f.clip);
  EXPECT_EQ(s["armed"], false);
  EXPECT_EQ(s["fired"], true);
  EXPECT_EQ(s["unchanged"], false);
}

// Both a 30 s and a 0 s delay are tried, and each is set to 0 after arming. The foreign write is
// detected either way, and the round reports Superseded without clearing.
TEST(clipboard_rounds, ForeignWriteSupersedesTheCopy) {
  for (std::uint32_t delay : {30u, 0u}) {
    SCOPED_TRACE(delay);
    Fixture f;
    clipboard::configure(f.clip, delay);
    clipboard::arm(f.clip);
    clipboard::configure(f.clip, 0);
    f.board.foreign_write("mine");
    EXPECT_EQ(f.round_after(1s), Round::Superseded);
    EXPECT_EQ(f.round_after(60s), Round::Idle);
    EXPECT_EQ(f.board.content, "mine");
    EXPECT_EQ(f.board.clears, 0);
    auto s = clipboard::status(f.clip);
    EXPECT_EQ(s["armed"], false);
    EXPECT_EQ(s["fired"], false);
    // The exit flush must not clear the other program's content either.
    clipboard::flush(f.clip);
    EXPECT_EQ(f.board.clears, 0);
  }
}

// 120 one-second rounds are two minutes: with delay 0 the copy stays armed and is never cleared.
TEST(clipboard_rounds, DelayZeroNeverClears) {
  Fixture f;
  clipboard::configure(f.clip, 0);
  EXPECT_EQ(clipboard::arm(f.clip)["armed"], true);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(f.round_after(1s), Round::Waiting);
  EXPECT_EQ(f.board.clears, 0);
  EXPECT_EQ(clipboard::status(f.clip)["armed"], true);
}

// The default delay is 30 s. After 20 s the delay becomes 15, and the round at 21 s clears at
// once: elapsed time counts from the arm, not from the reconfigure.
TEST(clipboard_rounds, ReconfiguredDelayCountsFromTheCopy) {
  Fixture f;
  clipboard::arm(f.clip);  // 30 s at start
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.round_after(1s), Round::Waiting);
  clipboard::configure(f.clip, 15);
  EXPECT_EQ(f.round_after(1s), Round::Cleared);
}

// At 10 s a new write makes the count 8. Arming again takes 8 as baseline and restarts the clock,
// so 29 more rounds wait and the 30th clears, 40 s after the first arm.
TEST(clipboard_rounds, SecondCopyTakesANewBaselineAndTime) {
  Fixture f;
  clipboard::arm(f.clip);
  for (int i = 0; i < 10; ++i) f.round_after(1s);
  f.board.foreign_write("second copy");  // the page's next write
  EXPECT_EQ(clipboard::arm(f.clip)["baseline"], 8);
  for (int i = 0; i < 29; ++i) EXPECT_EQ(f.round_after(1s), Round::Waiting);
  EXPECT_EQ(f.round_after(1s), Round::Cleared);
}

TEST(clipboard_rounds, CopyArmedDuringARoundIsJudgedByTheNext) {
  Fixture f;
  clipboard::configure(f.clip, 2);
  f.clock.advance(1s);
  // The round reads the old count; then the page writes a new copy and arms
  // it before the round takes the lock.
  f.board.after_read = [&] {
    f.board.foreign_write("new copy");
    f.clock.advance(1ms);
    clipboard::arm(f.clip);
  };
  EXPECT_EQ(clipboard::watcher_round(f.clip), Round::Waiting);
  EXPECT_EQ(clipboard::status(f.clip)["armed"], true);
  EXPECT_EQ(f.round_after(1s), Round::Waiting);
  EXPECT_EQ(f.round_after(1s), Round::Cleared);
  EXPECT_EQ(f.board.content, "");
}

// Only arming reads the pasteboard under the lock; writing and clearing
// always happen while it is free.
TEST(clipboard_rounds, PasteboardAccessAroundTheMutex) {
  using V = std::vector<std::string>;
  // Arming logs two reads: the first with the lock held, the second after it is released. A copy
  // adds its write before them, with the lock free. A clearing round and flush read and clear only
  // while the lock is free.
  Fixture f;
  f.board.watched = &f.clip.mutex;
  clipboard::configure(f.clip, 1);
  f.board.log.clear();
  clipboard::arm(f.clip);
  EXPECT_EQ(f.board.log, (V{"read held", "read free"}));
  f.board.log.clear();
  clipboard::copy(f.clip, "pw-1");
  EXPECT_EQ(f.board.log, (V{"write free", "read held", "read free"}));
  f.board.log.clear();
  f.round_after(1s);
  EXPECT_EQ(f.board.log, (V{"read free", "clear free"}));
  clipboard::arm(f.clip);
  f.board.log.clear();
  clipboard::flush(f.clip);
  EXPECT_EQ(f.board.log, (V{"read free", "clear free"}));
}

// The baseline is read after the program's own write, so the write is not
// taken for another program's and the copy is cleared on time.
TEST(clipboard_copy, ArmsOnTheCountAfterItsOwnWrite) {
  // Delay 2: the copy's own write takes the count to 8 before the baseline is read. The 1 s round
  // therefore waits instead of treating that write as another program's, and the 2 s round clears.
  Fixture f;
  clipboard::configure(f.clip, 2);
  auto s = clipboard::copy(f.clip, "pw-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(),
            R"({"armed":true,"seconds":2,"elapsedMs":0,"fired":false,"baseline":8,"changeCount":8,"unchanged":true})");
  EXPECT_EQ(f.board.content, "pw-1");
  EXPECT_EQ(f.round_after(1s), Round::Waiting);
  EXPECT_EQ(f.round_after(1s), Round::Cleared);
  EXPECT_EQ(f.board.content, "");
}

// The page sends the copy masked; the pasteboard gets the text itself.
TEST(clipboard_copy, TakesTheTextMaskedFromThePage) {
  // The text is XORed byte by byte with a pad of the same length, and both are sent
  // base64-encoded. The command must undo the mask, because the board ends up holding the plain
  // text. A one-byte mask for a longer value is refused, and the board keeps the earlier text.
  Fixture f;
  Managed m;
  m.clipboard = &f.clip;
  const std::string text = "pw-1 密码", pad(text.size(), '\x55');
  std::string masked = text;
  for (std::size_t i = 0; i < text.size(); ++i) masked[i] ^= pad[i];
  auto r = dispatch_command("clipboard_copy", nlohmann::json{{"text", base64_encode(masked)}, {"mask", base64_encode(pad)}}, m);
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "unhandled");
  EXPECT_EQ(f.board.content, text);
  auto bad = dispatch_command("clipboard_copy", nlohmann::json{{"text", base64_encode(masked)}, {"mask", base64_encode("x")}}, m);
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error(), "invalid args `mask` for command `clipboard_copy`: the mask is not as long as the value");
  EXPECT_EQ(f.board.content, text);
}

// When the write is refused, copy returns false, nothing is armed, and a round 60 s later is Idle,
// so the board keeps its initial content.
TEST(clipboard_copy, ARefusedWriteArmsNothing) {
  Fixture f;
  f.board.refuse = true;
  EXPECT_FALSE(clipboard::copy(f.clip, "pw-1"));
  EXPECT_EQ(clipboard::status(f.clip)["armed"], false);
  EXPECT_EQ(f.round_after(60s), Round::Idle);
  EXPECT_EQ(f.board.content, "secret");
}

// clear_now clears only when a copy is armed and the count still equals its baseline. In every
// case it leaves armed and fired false: clearing this way is not reported as a timed fire.
TEST(clipboard_flush, ClearsOnlyAnArmedUnchangedCopy) {
  struct Case {
    const char* name;
    bool arm;
    bool foreign;
    int clears;
  } cases[] = {
      {"armed, unchanged", true, false, 1},
      {"armed, replaced", true, true, 0},
      {"not armed: the user's own content stays", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.arm) clipboard::arm(f.clip);
    if (c.foreign) f.board.foreign_write("other");
    auto s = clipboard::clear_now(f.clip);
    EXPECT_EQ(f.board.clears, c.clears);
    EXPECT_EQ(s["armed"], false);
    EXPECT_EQ(s["fired"], false);
  }
}

// Before any arm, status shows baseline 0, unchanged false and elapsedMs 2500, taken from the
// clock's 2.5 s advance. After disarm, even 60 s of rounds clear nothing.
TEST(clipboard_commands, DisarmLeavesThePasteboardAndStatusAtStart) {
  Fixture f;
  f.clock.advance(2500ms);
  EXPECT_EQ(clipboard::status(f.clip).dump(),
            R"({"armed":false,"seconds":30,"elapsedMs":2500,"fired":false,"baseline":0,"changeCount":7,"unchanged":false})");
  clipboard::arm(f.clip);
  auto s = clipboard::disarm(f.clip);
  EXPECT_EQ(s["armed"], false);
  EXPECT_EQ(f.round_after(60s), Round::Idle);
  EXPECT_EQ(f.board.clears, 0);
}

}  // namespace
