/*
 * Exercises the auto-lock watcher with a fake clock, a fake session probe and a fake app. Each
 * Fixture builds an AutoLock over the fake clock and probe, and round_after advances the clock
 * before running one watcher round, so the gap a round sees is exactly that advance. The tests arm
 * or configure the lock, drive rounds, and check three things: the reason each round returns, the
 * events the fake app receives, and the JSON status answers. Tables cover how the session flags
 * map to a state, which reason wins when several apply, whole-second idle thresholds, the 30 s
 * sleep gap, resend timing, the configure restart rule and idle-limit parsing.
 */
#include "desktop/lock.h"

#include <gtest/gtest.h>

#include "desktop_fakes.h"

using namespace std::chrono_literals;
using autolock::LockReason;
using autolock::SessionState;

namespace {

// Session probe whose answer the test sets directly; on_read, when set, runs before each read so a
// test can record state at the moment of probing.
struct FakeSession final : autolock::SessionProbe {
  // Default-constructed flags leave both values empty, which session_state maps to Unknown.
  autolock::SessionFlags flags;  // both unknown: no logind
  std::function<void()> on_read;
  autolock::SessionFlags read() override {
    if (on_read) on_read();
    return flags;
  }
};

// lock is built from clock and session, so they are declared before it: members are initialised in
// declaration order.
struct Fixture {
  FakeClock clock;
  FakeSession session;
  FakeApp app;
  AutoLock lock;
  // The default IdleLimit is the minutes form, where the idle seconds are minutes × 60 (300 for 5
  // minutes, as StatusAtStartAndItsKeyOrder shows).
  explicit Fixture(IdleLimit limit = {}) : lock(limit, clock, session) {}

  // One watcher round `d` after the previous one.
  std::optional<LockReason> round_after(std::chrono::nanoseconds d) {
    // The clock moves first, so the round measures d since the previous round; a d above 30 s
    // reads as a sleep.
    clock.advance(d);
    return autolock::watcher_round(lock, app);
  }
};

IdleLimit seconds(std::uint64_t n) { return {IdleLimit::Mode::Seconds, n}; }

// Away whenever locked is true or console is false; Present when console is true, or locked is
// false with console unknown; Unknown only when both are unknown.
TEST(lock_session, FromTheTwoFlags) {
  struct Case {
    std::optional<bool> locked, console;
    SessionState want;
  } cases[] = {
      {true, true, SessionState::Away},       {true, std::nullopt, SessionState::Away},
      {false, false, SessionState::Away},     {std::nullopt, false, SessionState::Away},
      {false, true, SessionState::Present},   {std::nullopt, true, SessionState::Present},
      {false, std::nullopt, SessionState::Present},
      {std::nullopt, std::nullopt, SessionState::Unknown},
  };
  for (const Case& c : cases) {
    // Prints has_value then value for each flag, e.g. locked unknown and console true gives "00
    // 11".
    SCOPED_TRACE(testing::Message() << c.locked.has_value() << c.locked.value_or(false) << " "
                                    << c.console.has_value() << c.console.value_or(false));
    EXPECT_EQ(autolock::session_state({c.locked, c.console}), c.want);
  }
}

// Each case arms, then runs watcher rounds and checks what each one sends.
TEST(lock_tick, Table) {
  // One row can stand for many identical rounds, so a 60 s idle wait is one entry with times 59
  // rather than 59 entries.
  struct Round {
    std::chrono::milliseconds after;  // since the previous round
    SessionState session = SessionState::Unknown;
    std::optional<LockReason> sends;
    int times = 1;  // repeated; only the last repetition may send
  };
  // limit goes to the fixture, while minutes and lock_on_sleep go to arm.
  struct Case {
    const char* name;
    IdleLimit limit;
    std::uint32_t minutes;
    bool lock_on_sleep;
    std::vector<Round> rounds;
  };
  const auto none = std::nullopt;
  const auto away = SessionState::Away;
  const auto idle = LockReason::Idle;
  // Precedence shown here is Slept over Session over Idle, and idle counts whole seconds: in the
  // first case 59 × 1000 ms plus 900 ms is 59.9 s and sends nothing, and 100 ms more reaches 60 s.
  // In the resend case idle fires at 1 s, then the fifth 1 s round (6 s) resends Idle although the
  // session is away; it resends again at 11 s and at 16.5 s, but not 4.999 s later.
  const Case cases[] = {
      {"idle just below the threshold, then at it", seconds(60), 5, true,
       {{1000ms, {}, none, 59}, {900ms, {}, none}, {100ms, {}, idle}}},
      {"whole seconds only: 59.999 s is not 60", seconds(60), 5, true,
       {{1000ms, {}, none, 59}, {999ms, {}, none}, {1ms, {}, idle}}},
      {"a 30 s gap is not a sleep", {}, 5, true, {{30000ms, {}, none}}},
      {"a 31 s gap is a sleep", {}, 5, true, {{31000ms, {}, LockReason::Slept}}},
      {"gap and locked screen in one round: slept first", {}, 5, true,
       {{31000ms, away, LockReason::Slept}}},
      {"session away alone", {}, 5, true, {{1000ms, away, LockReason::Session}}},
      {"session away beats idle", seconds(1), 5, true, {{1000ms, away, LockReason::Session}}},
      {"a gap past the idle limit is a sleep, not idle", seconds(10), 5, true,
       {{31000ms, {}, LockReason::Slept}}},
      {"no sleep or session locks without lockOnSleep", seconds(100), 5, false,
       {{31000ms, away, none}, {1000ms, away, none}}},
      {"without lockOnSleep idle still fires", seconds(2), 5, false,
       {{1000ms, away, none}, {1000ms, away, idle}}},
      {"minutes 0 never idles, a sleep still fires", {}, 0, true,
       {{1000ms, {}, none, 400}, {31000ms, {}, LockReason::Slept}}},
      {"never form ignores minutes", {IdleLimit::Mode::Never, 0}, 1, true,
       {{1000ms, {}, none, 200}}},
      {"minutes form uses minutes x 60", {}, 1, true, {{1000ms, {}, idle, 60}}},
      {"re-sent every 5 to 6 s, not sooner, and no second reason", seconds(1), 5, true,
       {{1000ms, {}, idle}, {1000ms, away, idle, 5}, {1000ms, {}, idle, 5},
        {5500ms, {}, idle}, {4999ms, {}, none}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limit);
    autolock::arm(f.lock, c.minutes, c.lock_on_sleep);
    int i = 0;
    for (const Round& r : c.rounds) {
      // Away sets both flags true, which maps to Away; every other row clears them to Unknown.
      f.session.flags = r.session == away ? autolock::SessionFlags{true, true}
                                          : autolock::SessionFlags{};
      for (int k = 1; k <= r.times; ++k) {
        SCOPED_TRACE(testing::Message() << "round " << i++);
        // Earlier repetitions of a row must return nothing; only the last may return the row's
        // reason.
        EXPECT_EQ(f.round_after(r.after), k == r.times ? r.sends : std::nullopt);
      }
    }
  }
}

// With a 2 s limit the second 1 s round fires; exactly one event goes out, its payload the reason
// as a JSON string, and status still reports it as fired.
TEST(lock_tick, SendsTheReasonAsAJsonStringAfterReleasing) {
  Fixture f(seconds(2));
  autolock::arm(f.lock, 5, true);
  f.round_after(1s);
  f.round_after(1s);
  ASSERT_EQ(f.app.events.size(), 1u);
  EXPECT_EQ(f.app.events[0].first, "vault://lock");
  EXPECT_EQ(f.app.events[0].second, "\"idle\"");
  // The mutex is free again: a command right after the send does not block.
  EXPECT_EQ(autolock::status(f.lock)["fired"], "idle");
}

// The watcher probes before it locks and sends after it unlocks; the status
// answer probes while it holds the lock.
TEST(lock_tick, ProbeAndSendAroundTheMutex) {
  Fixture f(seconds(1));
  std::vector<std::string> seen;
  // The hooks log whether the mutex is held at each probe and send. The first "probe held" comes
  // from the status answer arm returns, then the watcher round probes and sends with the mutex
  // free.
  f.session.on_read = [&] { seen.push_back(is_held(f.lock.mutex) ? "probe held" : "probe free"); };
  f.app.on_emit = [&] { seen.push_back(is_held(f.lock.mutex) ? "send held" : "send free"); };
  autolock::arm(f.lock, 5, true);
  f.round_after(1s);
  EXPECT_EQ(seen, (std::vector<std::string>{"probe held", "probe free", "send free"}));
}

// A round while disarmed sends nothing even with a locked session and a 40 s gap; because it still
// records the tick, the first armed round sees only 500 ms.
TEST(lock_tick, DisarmedOnlyMovesTheTick) {
  Fixture f(seconds(1));
  f.session.flags = {true, true};
  EXPECT_EQ(f.round_after(40s), std::nullopt);
  // Arming long after start: the previous tick was moved, so no sleep gap.
  autolock::arm(f.lock, 5, true);
  f.session.flags = {};
  EXPECT_EQ(f.round_after(500ms), std::nullopt);
  EXPECT_TRUE(f.app.events.empty());
}

// activity resets sinceActivityMs to 0 but keeps fired, so the round 5 s later resends Idle.
// disarm clears fired and stops sending, and arm starts again with nothing fired.
TEST(lock_commands, ActivityDoesNotStopResendsButDisarmDoes) {
  Fixture f(seconds(1));
  autolock::arm(f.lock, 5, true);
  EXPECT_EQ(f.round_after(1s), LockReason::Idle);
  auto s = autolock::activity(f.lock);
  EXPECT_EQ(s["fired"], "idle");
  EXPECT_EQ(s["sinceActivityMs"], 0);
  EXPECT_EQ(f.round_after(5s), LockReason::Idle);
  s = autolock::disarm(f.lock);
  EXPECT_EQ(s["armed"], false);
  EXPECT_TRUE(s["fired"].is_null());
  EXPECT_EQ(f.round_after(10s), std::nullopt);
  // Re-arming starts with fresh times and no reason.
  s = autolock::arm(f.lock, 5, true);
  EXPECT_EQ(s["armed"], true);
  EXPECT_TRUE(s["fired"].is_null());
}

// 1234567 µs shows as 1234 ms, truncated. The dump pins the key order, and sessionAway is null
// while both flags are unknown.
TEST(lock_commands, StatusAtStartAndItsKeyOrder) {
  Fixture f;
  f.clock.advance(1234567us);
  EXPECT_EQ(autolock::status(f.lock).dump(),
            R"({"armed":false,"idleMinutes":5,"lockOnSleep":true,"idleSeconds":300,)"
            R"("sinceActivityMs":1234,"fired":null,"sessionAway":null})");
  f.session.flags = {false, true};
  EXPECT_EQ(autolock::status(f.lock)["sessionAway"], false);
  f.session.flags = {true, std::nullopt};
  EXPECT_EQ(autolock::status(f.lock)["sessionAway"], true);
}

// sinceActivityMs restarts only in the minutes form when going from a non-zero value to a larger
// one; lowering, keeping, or going to or from 0 does not, and the seconds and never forms never
// restart. After 10 s a restart shows 0, otherwise 10000.
TEST(lock_commands, ConfigureRestartRule) {
  struct Case {
    IdleLimit limit;
    std::uint32_t from, to;
    bool restarts;
  } cases[] = {
      {{}, 5, 15, true},  {{}, 15, 5, false}, {{}, 5, 5, false},
      {{}, 0, 5, false},  {{}, 5, 0, false},
      {seconds(45), 5, 15, false}, {{IdleLimit::Mode::Never, 0}, 5, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.limit.mode) << " " << c.from << "->" << c.to);
    Fixture f(c.limit);
    autolock::arm(f.lock, c.from, true);
    f.clock.advance(10s);
    auto s = autolock::configure(f.lock, c.to, false);
    EXPECT_EQ(s["sinceActivityMs"], c.restarts ? 0 : 10000);
    EXPECT_EQ(s["idleMinutes"], c.to);
    EXPECT_EQ(s["lockOnSleep"], false);
    EXPECT_EQ(s["armed"], true);  // configure never arms or disarms
  }
  // Unarmed: configure does not arm.
  Fixture f;
  EXPECT_EQ(autolock::configure(f.lock, 15, true)["armed"], false);
}

// Accepted forms trim surrounding whitespace and allow one leading plus before decimal digits up
// to the uint64 maximum. Negative values, a lone sign, inner spaces, letters, an empty value,
// overflow or an unset variable all fall back to the minutes form, 300 s with 5 minutes; "0" gives
// 0.
TEST(lock_commands, IdleLimitForms) {
  struct Case {
    std::optional<std::string_view> env;
    std::uint64_t idle_seconds;  // with minutes 5
  } cases[] = {
      {"0", 0},      {"45", 45},    {"  45\t", 45}, {"+45", 45}, {"-5", 300},
      {"+", 300},    {"4 5", 300},  {"abc", 300},   {"", 300},   {"18446744073709551616", 300},
      {std::nullopt, 300}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env.value_or("<unset>")));
    Fixture f(parse_idle_limit(c.env));
    EXPECT_EQ(autolock::configure(f.lock, 5, true)["idleSeconds"], c.idle_seconds);
  }
}

// Keys match exactly and case-sensitively; any other key, including an empty one, gets the generic
// label.
TEST(lock_commands, Labels) {
  EXPECT_EQ(autolock::label("idle"), "长时间未操作，已锁定");
  EXPECT_EQ(autolock::label("slept"), "电脑休眠过，已锁定");
  EXPECT_EQ(autolock::label("session"), "系统已锁屏，保险箱随之锁定");
  EXPECT_EQ(autolock::label("Idle"), "已锁定");
  EXPECT_EQ(autolock::label(""), "已锁定");
}

}  // namespace
