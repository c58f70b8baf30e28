#include "core/file_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace file_queue {

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;      // a job arrived
  std::condition_variable finished;  // a job ended
  std::deque<std::function<void()>> jobs;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  bool started = false;

  void run() {
    pthread_setname_np(pthread_self(), "file-work");
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !jobs.empty(); });
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // its captures (a responder) go before the next job
      lock.lock();
      ++done;
      finished.notify_all();
    }
  }
};

// Never destroyed: the worker may still run while the process ends.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

}  // namespace

void post(std::function<void()> job) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (!q.started) {
    q.started = true;
    std::thread([&q] { q.run(); }).detach();
  }
  q.jobs.push_back(std::move(job));
  ++q.posted;
  q.wake.notify_one();
}

bool drain(std::chrono::milliseconds limit) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  const std::uint64_t target = q.posted;
  return q.finished.wait_for(lock, limit, [&] { return q.done >= target; });
}

}  // namespace file_queue
