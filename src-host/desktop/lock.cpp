/*
 * Carries out the auto-lock rules. Each page command changes the shared State under the AutoLock
 * mutex, releases it, then takes it again in snapshot to answer the status record. The watcher
 * thread probes the session outside the lock, calls tick under it, and emits the lock event only
 * after letting it go. tick is the only place that sets fired; arm and disarm are what clear it.
 */
#include "desktop/lock.h"

#include <thread>

#include "core/app_handle.h"

namespace autolock {

namespace {

using std::chrono::seconds;

// A round more than this far after the previous one means the watcher was
// held up with the clock running: treat it as a sleep.
constexpr auto SLEEP_GAP = seconds(30);
// How often a fired reason is sent again until the page disarms or re-arms.
constexpr auto RESEND_EVERY = seconds(5);

// Truncates: 299.9 s of idleness counts as 299, so a 300 s limit fires only on a later round.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(d).count());
}

nlohmann::ordered_json status_json(const State& s, desktop::Instant now, SessionState session) {
  nlohmann::ordered_json j;
  j["armed"] = s.armed;
  j["idleMinutes"] = s.minutes;
  j["lockOnSleep"] = s.lock_on_sleep;
  // 0 here stands for no idle limit at all (never mode, or minutes set to 0), not for a
  // zero-second limit.
  j["idleSeconds"] = idle_limit(s).value_or(0);
  j["sinceActivityMs"] = desktop::whole_ms(desktop::elapsed(s.last_activity, now));
  if (s.fired)
    j["fired"] = reason_text(s.fired->reason);
  else
    j["fired"] = nullptr;
  switch (session) {
    case SessionState::Away: j["sessionAway"] = true; break;
    case SessionState::Present: j["sessionAway"] = false; break;
    case SessionState::Unknown: j["sessionAway"] = nullptr; break;
  }
  return j;
}

}  // namespace

const char* reason_text(LockReason r) {
  switch (r) {
    case LockReason::Idle: return "idle";
    case LockReason::Slept: return "slept";
    case LockReason::Session: return "session";
  }
  return "idle";
}

SessionState session_state(const SessionFlags& f) {
  // A locked screen wins over on_console, so a session that is on the console but locked is still
  // away; neither flag known gives Unknown, which never locks.
  if (f.screen_locked.value_or(false)) return SessionState::Away;
  if (f.on_console) return *f.on_console ? SessionState::Present : SessionState::Away;
  return f.screen_locked ? SessionState::Present : SessionState::Unknown;
}

std::optional<std::uint64_t> idle_limit(const State& s) {
  switch (s.limit.mode) {
    case IdleLimit::Mode::Never: return std::nullopt;
    case IdleLimit::Mode::Seconds: return s.limit.seconds;
    case IdleLimit::Mode::Minutes:
      // Minutes 0 turns idle locking off in the normal mode; otherwise 5 minutes gives a 300 s
      // limit.
      if (s.minutes == 0) return std::nullopt;
      return static_cast<std::uint64_t>(s.minutes) * 60;
  }
  return std::nullopt;
}

nlohmann::ordered_json snapshot(AutoLock& l) {
  std::lock_guard guard(l.mutex);
  const SessionState session = session_state(l.session.read());
  return status_json(l.state, l.clock.now(), session);
}

nlohmann::ordered_json arm(AutoLock& l, std::uint32_t minutes, bool lock_on_sleep) {
  {
    std::lock_guard guard(l.mutex);
    const desktop::Instant now = l.clock.now();
    l.state.armed = true;
    l.state.minutes = minutes;
    l.state.lock_on_sleep = lock_on_sleep;
    // Arming starts the idle count over and drops any earlier firing, so a reason fired before is
    // not sent again.
    l.state.last_activity = l.state.last_tick = now;
    l.state.fired.reset();
  }
  return snapshot(l);
}

nlohmann::ordered_json configure(AutoLock& l, std::uint32_t minutes, bool lock_on_sleep) {
  {
    std::lock_guard guard(l.mutex);
    State& s = l.state;
    // Only lengthening a running minutes timer starts the idle time over;
    // shortening it must not grant the user extra time.
    const bool restart =
        s.limit.mode == IdleLimit::Mode::Minutes && s.minutes != 0 && s.minutes < minutes;
    s.minutes = minutes;
    s.lock_on_sleep = lock_on_sleep;
    // Example: raising 5 to 10 minutes restarts the count; lowering 10 to 5 after 7 idle minutes
    // keeps them, and the next round fires Idle. In seconds or never mode the minutes are stored
    // but idle_limit ignores them.
    if (restart) s.last_activity = l.clock.now();
  }
  return snapshot(l);
}

nlohmann::ordered_json disarm(AutoLock& l) {
  {
    std::lock_guard guard(l.mutex);
    l.state.armed = false;
    // Settings and last_activity are kept; tick answers nothing until the next arm.
    l.state.fired.reset();
  }
  return snapshot(l);
}

nlohmann::ordered_json activity(AutoLock& l) {
  {
    std::lock_guard guard(l.mutex);
    l.state.last_activity = l.clock.now();
  }
  return snapshot(l);
}

nlohmann::ordered_json status(AutoLock& l) { return snapshot(l); }

std::string label(std::string_view reason) {
  if (reason == "idle") return "长时间未操作，已锁定";
  if (reason == "slept") return "电脑休眠过，已锁定";
  if (reason == "session") return "系统已锁屏，保险箱随之锁定";
  return "已锁定";
}

std::optional<LockReason> tick(State& s, SessionState session, desktop::Instant now) {
  const auto gap = desktop::elapsed(s.last_tick, now);
  // last_tick moves on every round, armed or not, so the gap spans only one round; a round more
  // than 30 s after the one before reads as a sleep.
  s.last_tick = now;
  if (!s.armed) return std::nullopt;

  if (s.fired) {
    // Fired at t=0: the rounds at 1–4 s answer nothing, the round at 5 s answers the reason again
    // and moves `at` to 5.
    if (desktop::elapsed(s.fired->at, now) >= RESEND_EVERY) {
      s.fired->at = now;
      return s.fired->reason;
    }
    return std::nullopt;
  }

  std::optional<LockReason> reason;
  // Sleep and session only count with lock_on_sleep set; a sleep gap is chosen before an away
  // session, and both before idleness.
  if (s.lock_on_sleep) {
    if (gap > SLEEP_GAP)
      reason = LockReason::Slept;
    else if (session == SessionState::Away)
      reason = LockReason::Session;
  }
  if (!reason) {
    const auto limit = idle_limit(s);
    if (limit && whole_seconds(desktop::elapsed(s.last_activity, now)) >= *limit)
      reason = LockReason::Idle;
  }
  if (reason) s.fired = Fired{*reason, now};
  return reason;
}

std::optional<LockReason> watcher_round(AutoLock& l, AppHandle& app) {
  // The session is probed before the lock is taken: no system call under it.
  const SessionState session = session_state(l.session.read());
  const desktop::Instant now = l.clock.now();
  std::optional<LockReason> send;
  {
    std::lock_guard guard(l.mutex);
    send = tick(l.state, session, now);
  }
  // The event goes out after the guard is released, so page commands that take the same mutex do
  // not wait on the send.
  if (send) app.emit(LOCK_EVENT, nlohmann::ordered_json(reason_text(*send)));
  return send;
}

void lock_watcher(AutoLock& l, AppHandle& app) {
  for (;;) {
    // Sleeping first means the first judgement comes a second after the watcher starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    watcher_round(l, app);
  }
}

}  // namespace autolock
