#pragma once
// Runs the page's bridge calls in the order the page made them.
//
// Calls reach the host on two channels: script messages, and requests to
// the program's own scheme for calls that carry a vault's bytes. The two
// need not keep their relative order, and file work must happen in the
// order it was asked for (a save, then the version list that should show
// it). So the page's bridge numbers every call, per page load, and the
// host runs call n only after 1..n-1 have run or been given up:
//
//   - a call whose number is next runs at once, then any held ones that
//     follow it;
//   - a later one is held;
//   - a number the page could not send (a request that failed before it
//     left the page) is reported with skip() and counts as run;
//   - a gap still open after `limit` is given up by expire(), so a call
//     lost inside WebKit cannot stop every later one;
//   - a new page load starts again at 1: what the previous page still had
//     held runs first, in order; calls from an earlier page run at once;
//   - a call without a page or number (0) runs at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

class CallOrder {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit CallOrder(Clock::duration limit = std::chrono::seconds(15)) : limit_(limit) {}

  void admit(const std::string& page, std::uint64_t seq, Task task, Clock::time_point now = Clock::now());
  void skip(const std::string& page, std::uint64_t seq, Clock::time_point now = Clock::now());

  // Gives up a gap open for longer than the limit and runs what waited
  // behind it. Returns the numbers given up (for the log line).
  std::vector<std::uint64_t> expire(Clock::time_point now = Clock::now());

  bool holding() const { return !held_.empty(); }

 private:
  // Whether the call belongs to the current page; switches to a new page.
  bool current(const std::string& page);
  void drain(Clock::time_point now);

  Clock::duration limit_;
  std::string page_;
  std::set<std::string> earlier_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Task> held_;
  std::set<std::uint64_t> skipped_;
  Clock::time_point gap_since_{};
};
