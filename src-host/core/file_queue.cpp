#include "core/file_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace file_queue {

namespace {

using Clock = std::chrono::steady_clock;

// One lane: its jobs in order, and a thread while it has any.
struct Queue {
  const char* name;
  std::mutex mutex;
  std::condition_variable finished;  // a job ended
  std::deque<std::function<void()>> jobs;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  std::optional<Clock::time_point> running_since;
  bool working = false;  // a thread serves the lane

  explicit Queue(const char* n) : name(n) {}

  bool drain(Clock::time_point until) {
    std::unique_lock lock(mutex);
    const std::uint64_t target = posted;
    return finished.wait_until(lock, until, [&] { return done >= target; });
  }

  bool stalled(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex);
    return running_since && Clock::now() - *running_since > limit;
  }
};

// The lanes that have work, by key; a lane leaves once its thread finds it
// empty, under this lock, so that a job posted meanwhile is either seen by
// that thread or finds no lane and makes a new one. Never destroyed: the
// workers may still run while the process ends. Lock order: this, then a
// lane's own.
std::mutex lanes_mutex;
std::map<std::string, std::shared_ptr<Queue>>& lanes() {
  static auto* all = new std::map<std::string, std::shared_ptr<Queue>>;
  return *all;
}

void serve(const std::shared_ptr<Queue>& q, const std::string& key) {
  pthread_setname_np(pthread_self(), q->name);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(q->mutex);
      if (q->jobs.empty()) {
        lock.unlock();
        std::lock_guard all(lanes_mutex);
        lock.lock();
        if (!q->jobs.empty()) continue;
        q->working = false;
        if (const auto it = lanes().find(key); it != lanes().end() && it->second == q) lanes().erase(it);
        return;
      }
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
      q->running_since = Clock::now();
    }
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // its captures (a responder) go before the next job
    std::lock_guard lock(q->mutex);
    q->running_since.reset();
    ++q->done;
    q->finished.notify_all();
  }
}

void post_to(const std::string& key, const char* name, std::function<void()> job) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard all(lanes_mutex);
    auto& slot = lanes()[key];
    if (!slot) slot = std::make_shared<Queue>(name);
    q = slot;
    std::lock_guard lock(q->mutex);
    q->jobs.push_back(std::move(job));
    ++q->posted;
    if (q->working) return;
    q->working = true;
  }
  try {
    std::thread([q, key] { serve(q, key); }).detach();
  } catch (...) {
    // No thread now: the job waits for the next post to start one.
    std::lock_guard lock(q->mutex);
    q->working = false;
    throw;
  }
}

std::shared_ptr<Queue> lane_at(const std::string& key) {
  std::lock_guard all(lanes_mutex);
  const auto it = lanes().find(key);
  return it == lanes().end() ? nullptr : it->second;
}

const std::string FILES_KEY = "files";
const std::string DATA_KEY = "data";
// Folder names may hold any byte but NUL.
std::string mirror_key(const std::string& folder) { return std::string("mirror", 7) + folder; }
std::string export_key(const std::string& folder) { return std::string("export", 7) + folder; }

struct Timers {
  std::mutex mutex;
  std::condition_variable wake;
  std::multimap<Clock::time_point, std::function<void()>> due;
  bool started = false;

  void run() {
    pthread_setname_np(pthread_self(), "file-timer");
    std::unique_lock lock(mutex);
    for (;;) {
      if (due.empty()) {
        wake.wait(lock);
        continue;
      }
      const auto first = due.begin();
      if (Clock::now() < first->first) {
        wake.wait_until(lock, first->first);
        continue;
      }
      auto job = std::move(first->second);
      due.erase(first);
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }
};

Timers& timers() {
  static Timers* t = new Timers;
  return *t;
}

}  // namespace

void post(std::function<void()> job, Lane lane) {
  if (lane == Lane::Data) post_to(DATA_KEY, "data-work", std::move(job));
  else post_to(FILES_KEY, "file-work", std::move(job));
}

bool drain(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // Files first: its jobs may still hand copies to the mirror.
  bool files = true;
  if (const auto q = lane_at(FILES_KEY)) files = q->drain(until);
  std::vector<std::shared_ptr<Queue>> others;
  {
    std::lock_guard all(lanes_mutex);
    for (const auto& [key, q] : lanes())
      if (key != FILES_KEY) others.push_back(q);
  }
  bool rest = true;
  for (const auto& q : others) rest = q->drain(until) && rest;
  return files && rest;
}

void post_mirror(const std::string& folder, std::function<void()> job) {
  post_to(mirror_key(folder), "mirror-work", std::move(job));
}

bool mirror_stalled(const std::string& folder, std::chrono::milliseconds limit) {
  const auto q = lane_at(mirror_key(folder));
  return q && q->stalled(limit);
}

void post_export(const std::string& folder, std::function<void()> job) {
  post_to(export_key(folder), "export-work", std::move(job));
}

std::size_t lane_threads() {
  std::lock_guard all(lanes_mutex);
  return lanes().size();
}

void after(std::chrono::milliseconds delay, std::function<void()> job) {
  Timers& t = timers();
  std::lock_guard lock(t.mutex);
  if (!t.started) {
    t.started = true;
    std::thread([&t] { t.run(); }).detach();
  }
  t.due.emplace(Clock::now() + delay, std::move(job));
  t.wake.notify_one();
}

}  // namespace file_queue
