#pragma once
// Auto-lock timing. The host decides when an open vault must lock; the page
// does the locking when "vault://lock" arrives. One watcher thread judges the
// shared state once a second; the page's commands arm, disarm, report
// activity and change the settings.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/clock.h"
#include "desktop/startup.h"

class AppHandle;

namespace autolock {

inline constexpr const char* LOCK_EVENT = "vault://lock";

enum class LockReason { Idle, Slept, Session };

// "idle", "slept", "session": the event payload and the page's word for it.
const char* reason_text(LockReason r);

enum class SessionState { Unknown, Away, Present };

// The login session as the lock needs it: "screen locked" and "on console".
// Either may be unknown (absent); absent never locks.
struct SessionFlags {
  std::optional<bool> screen_locked;
  std::optional<bool> on_console;
};

// Locked screen: away. Else on console false: away; true: present; absent:
// present when the screen-locked flag was known, unknown when neither was.
SessionState session_state(const SessionFlags& f);

struct SessionProbe {
  virtual ~SessionProbe() = default;
  virtual SessionFlags read() = 0;
};

struct Fired {
  LockReason reason;
  desktop::Instant at;
};

struct State {
  IdleLimit limit;
  desktop::Instant last_activity{};
  desktop::Instant last_tick{};
  std::optional<Fired> fired;
  std::uint32_t minutes = 5;
  bool armed = false;
  bool lock_on_sleep = true;
};

// The effective idle threshold in whole seconds, or none.
std::optional<std::uint64_t> idle_limit(const State& s);

}  // namespace autolock

// The shared record of the lock commands and the lock watcher.
struct AutoLock {
  AutoLock(IdleLimit limit, const desktop::Clock& clock, autolock::SessionProbe& session)
      : clock(clock), session(session) {
    state.limit = limit;
    state.last_activity = state.last_tick = clock.now();
  }

  const desktop::Clock& clock;
  autolock::SessionProbe& session;
  std::mutex mutex;
  autolock::State state;
};

namespace autolock {

// LockStatus, keys in their fixed order; probes the session under the lock.
nlohmann::ordered_json snapshot(AutoLock& l);

nlohmann::ordered_json arm(AutoLock& l, std::uint32_t minutes, bool lock_on_sleep);
nlohmann::ordered_json configure(AutoLock& l, std::uint32_t minutes, bool lock_on_sleep);
nlohmann::ordered_json disarm(AutoLock& l);
nlohmann::ordered_json activity(AutoLock& l);
nlohmann::ordered_json status(AutoLock& l);

// The sentence shown for a lock reason; unknown reasons get the plain one.
std::string label(std::string_view reason);

// The judgement of one round, under the lock: moves last_tick and answers
// the reason to send now (a first firing or a re-send), if any.
std::optional<LockReason> tick(State& s, SessionState session, desktop::Instant now);

// One watcher round after its sleep: probe the session, read the clock,
// judge under the lock, send after releasing it.
std::optional<LockReason> watcher_round(AutoLock& l, AppHandle& app);

[[noreturn]] void lock_watcher(AutoLock& l, AppHandle& app);

}  // namespace autolock
