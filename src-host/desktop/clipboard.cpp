#include "desktop/clipboard.h"

#include <thread>

namespace clipboard {

namespace {

nlohmann::ordered_json status_json(const State& s, std::uint64_t elapsed_ms, std::int64_t count) {
  nlohmann::ordered_json j;
  j["armed"] = s.armed;
  j["seconds"] = s.seconds;
  j["elapsedMs"] = elapsed_ms;
  j["fired"] = s.fired;
  j["baseline"] = s.baseline;
  j["changeCount"] = count;
  j["unchanged"] = count == s.baseline;
  return j;
}

}  // namespace

nlohmann::ordered_json snapshot(Clipboard& c) {
  // The pasteboard is read before the lock is taken: no system call under it.
  const std::int64_t count = c.board.change_count();
  std::lock_guard guard(c.mutex);
  const auto since = desktop::elapsed(c.state.armed_at, c.clock.now());
  return status_json(c.state, desktop::whole_ms(since), count);
}

nlohmann::ordered_json arm(Clipboard& c) {
  {
    std::lock_guard guard(c.mutex);
    c.state.fired = false;
    // Read under the lock so the baseline and armed_at belong to the same copy.
    c.state.baseline = c.board.change_count();
    c.state.armed = true;
    c.state.armed_at = c.clock.now();
  }
  return snapshot(c);
}

std::optional<nlohmann::ordered_json> copy(Clipboard& c, const std::string& text) {
  if (!c.board.write(text)) return std::nullopt;
  return arm(c);
}

nlohmann::ordered_json disarm(Clipboard& c) {
  {
    std::lock_guard guard(c.mutex);
    c.state.armed = false;
    c.state.fired = false;
  }
  return snapshot(c);
}

nlohmann::ordered_json clear_now(Clipboard& c) {
  flush(c);
  return snapshot(c);
}

nlohmann::ordered_json configure(Clipboard& c, std::uint32_t seconds) {
  {
    std::lock_guard guard(c.mutex);
    c.state.seconds = seconds;
  }
  return snapshot(c);
}

nlohmann::ordered_json status(Clipboard& c) { return snapshot(c); }

void flush(Clipboard& c) {
  bool was_armed;
  std::int64_t baseline;
  {
    std::lock_guard guard(c.mutex);
    was_armed = c.state.armed;
    baseline = c.state.baseline;
    c.state.armed = false;
    c.state.fired = false;
  }
  if (was_armed && c.board.change_count() == baseline) c.board.clear();
}

Round watcher_round(Clipboard& c) {
  const desktop::Instant began = c.clock.now();
  const std::int64_t count = c.board.change_count();
  const desktop::Instant now = c.clock.now();
  {
    std::lock_guard guard(c.mutex);
    State& s = c.state;
    if (!s.armed) return Round::Idle;
    // A copy armed while this round was reading the pasteboard has a baseline
    // newer than `count`: judging it now would take the program's own copy
    // for a foreign write and leave the secret on the pasteboard for good.
    if (s.armed_at >= began) return Round::Waiting;
    if (count != s.baseline) {
      s.armed = false;
      return Round::Superseded;
    }
    if (s.seconds == 0) return Round::Waiting;
    if (desktop::elapsed(s.armed_at, now) < std::chrono::seconds(s.seconds)) return Round::Waiting;
    s.armed = false;
    s.fired = true;
  }
  // The decision rests on the count read at the top of this round; the
  // window for a foreign write to slip in is these few steps.
  c.board.clear();
  return Round::Cleared;
}

void clipboard_watcher(Clipboard& c) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    watcher_round(c);
  }
}

}  // namespace clipboard
