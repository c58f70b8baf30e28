/*
 * Runs each page's numbered calls in order: admit() runs the number in next_ at once, and drain()
 * then runs the held or skipped numbers that follow it. skip() marks numbers the page never sent,
 * and expire() gives up gaps older than limit_. current() checks the page on every call and
 * switches to a new one.
 */
#include "bridge/call_order.h"

#include <utility>
#include <vector>

// Answers false for an earlier page, whose call then runs at once.
bool CallOrder::current(const std::string& page) {
  if (page == page_) return true;
  if (earlier_.contains(page)) return false;
  // A new page: the old one's held calls keep their order among themselves.
  auto held = std::move(held_);
  held_.clear();
  skipped_.clear();
  if (!page_.empty()) earlier_.insert(page_);
  page_ = page;
  next_ = 1;
  for (auto& [seq, task] : held) task();
  return true;
}

void CallOrder::drain(Clock::time_point now) {
  for (;;) {
    // A skipped number counts as run, so next_ moves past it without a task.
    if (skipped_.erase(next_)) {
      ++next_;
      continue;
    }
    auto it = held_.find(next_);
    if (it == held_.end()) break;
    Task task = std::move(it->second);
    held_.erase(it);
    ++next_;
    task();
  }
  // Reset even when nothing ran, so the limit counts from the last progress.
  gap_since_ = now;
}

void CallOrder::admit(const std::string& page, std::uint64_t seq, Task task, Clock::time_point now) {
  if (page.empty() || seq == 0 || !current(page) || seq < next_) {
    task();
    return;
  }
  if (seq > next_) {
    if (held_.empty()) gap_since_ = now;
    held_.emplace(seq, std::move(task));
    return;
  }
  ++next_;
  task();
  drain(now);
}

void CallOrder::skip(const std::string& page, std::uint64_t seq, Clock::time_point now) {
  if (page.empty() || seq == 0 || !current(page) || seq < next_) return;
  skipped_.insert(seq);
  drain(now);
}

std::vector<std::uint64_t> CallOrder::expire(Clock::time_point now) {
  std::vector<std::uint64_t> given_up;
  // Each pass jumps next_ to the first held number: with next_ 3 and held {5}, numbers 3 and 4 are
  // given up unless skipped, then 5 runs.
  while (!held_.empty() && now - gap_since_ >= limit_) {
    const std::uint64_t first = held_.begin()->first;
    for (; next_ < first; ++next_)
      if (!skipped_.erase(next_)) given_up.push_back(next_);
    drain(now);
  }
  return given_up;
}
