#include "core/file_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace file_queue {

namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
  const char* name;
  std::mutex mutex;
  std::condition_variable wake;      // a job arrived
  std::condition_variable finished;  // a job ended
  std::deque<std::function<void()>> jobs;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  std::optional<Clock::time_point> running_since;
  bool started = false;

  explicit Queue(const char* n) : name(n) {}

  void run() {
    pthread_setname_np(pthread_self(), name);
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !jobs.empty(); });
      auto job = std::move(jobs.front());
      jobs.pop_front();
      running_since = Clock::now();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // its captures (a responder) go before the next job
      lock.lock();
      running_since.reset();
      ++done;
      finished.notify_all();
    }
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    if (!started) {
      started = true;
      std::thread([this] { run(); }).detach();
    }
    jobs.push_back(std::move(job));
    ++posted;
    wake.notify_one();
  }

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

// Never destroyed: the workers may still run while the process ends.
Queue& queue(Lane lane) {
  static Queue* files = new Queue("file-work");
  static Queue* data = new Queue("data-work");
  static Queue* exports = new Queue("export-work");
  switch (lane) {
    case Lane::Data: return *data;
    case Lane::Export: return *exports;
    case Lane::Files: break;
  }
  return *files;
}

// One per backup folder, never destroyed (a hung one keeps its thread).
std::mutex folders_mutex;
std::map<std::string, Queue*>& folder_queues() {
  static auto* queues = new std::map<std::string, Queue*>;
  return *queues;
}
Queue& folder_queue(const std::string& folder) {
  std::lock_guard lock(folders_mutex);
  Queue*& q = folder_queues()[folder];
  if (q == nullptr) q = new Queue("mirror-work");
  return *q;
}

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

void post(std::function<void()> job, Lane lane) { queue(lane).post(std::move(job)); }

bool drain(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // Files first: its jobs may still hand copies to the mirror.
  const bool files = queue(Lane::Files).drain(until);
  bool others = queue(Lane::Data).drain(until);
  others = queue(Lane::Export).drain(until) && others;
  std::vector<Queue*> folders;
  {
    std::lock_guard lock(folders_mutex);
    for (const auto& [folder, q] : folder_queues()) folders.push_back(q);
  }
  for (Queue* q : folders) others = q->drain(until) && others;
  return files && others;
}

void post_mirror(const std::string& folder, std::function<void()> job) { folder_queue(folder).post(std::move(job)); }

bool mirror_stalled(const std::string& folder, std::chrono::milliseconds limit) {
  return folder_queue(folder).stalled(limit);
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
