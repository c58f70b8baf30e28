#include "core/folder_look.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace folder_look {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = std::function<void(Found)>;

// One look that has not come back yet, and who waits for it.
struct InFlight {
  Clock::time_point started;
  std::vector<Answer> waiting;
};

std::mutex flights_mutex;
std::map<std::string, std::shared_ptr<InFlight>>& flights() {
  // Never destroyed: a look may still come back while the process ends.
  static auto* held = new std::map<std::string, std::shared_ptr<InFlight>>();
  return *held;
}

// Starts a look or joins the one running under the same key; false when
// that one has been out longer than `deadline` (not answering).
bool look(const Candidate& c, std::chrono::milliseconds deadline, Answer answer) {
  std::lock_guard guard(flights_mutex);
  auto& all = flights();
  if (auto it = all.find(c.key); it != all.end()) {
    if (Clock::now() - it->second->started >= deadline) return false;
    it->second->waiting.push_back(std::move(answer));
    return true;
  }
  auto flight = std::make_shared<InFlight>();
  flight->started = Clock::now();
  flight->waiting.push_back(std::move(answer));
  all.emplace(c.key, flight);
  std::thread([key = c.key, find = c.find, flight] {
    Found found;
    try {
      found = find();
    } catch (...) {
      found.reset();
    }
    std::vector<Answer> waiting;
    {
      std::lock_guard held(flights_mutex);
      flights().erase(key);
      waiting.swap(flight->waiting);
    }
    for (auto& w : waiting) w(found);
  }).detach();
  return true;
}

// The candidates' answers as they come; unset: not yet.
struct Asked {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Found>> answers;

  void tell(std::size_t i, Found found) {
    {
      std::lock_guard guard(mutex);
      answers[i] = std::move(found);
    }
    changed.notify_all();
  }

  // The first candidate that found a folder with every one before it
  // answered; at the end (`final`) the first that found one at all. Unset:
  // not decided yet.
  std::optional<std::optional<Chosen>> decided(bool final) const {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto& a = answers[i];
      if (a && *a) return std::optional<Chosen>(Chosen{i, **a});
      if (!a && !final) return std::nullopt;
    }
    return std::optional<Chosen>();
  }
};

}  // namespace

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

Candidate folder(const std::filesystem::path& path) {
  return {path.string(), [path]() -> Found { return is_folder(path) ? Found(path) : Found(); }};
}

void first_folder(std::vector<Candidate> candidates, std::chrono::milliseconds deadline,
                  std::function<void(std::optional<Chosen>)> done) {
  std::thread([candidates = std::move(candidates), deadline, done = std::move(done)] {
    const auto until = Clock::now() + deadline;
    auto asked = std::make_shared<Asked>();
    asked->answers.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (!look(candidates[i], deadline, [asked, i](Found f) { asked->tell(i, std::move(f)); })) asked->tell(i, Found());
    std::optional<Chosen> chosen;
    {
      std::unique_lock guard(asked->mutex);
      std::optional<std::optional<Chosen>> now;
      asked->changed.wait_until(guard, until, [&] { return (now = asked->decided(false)).has_value(); });
      chosen = now ? *now : *asked->decided(true);
    }
    if (chosen) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(chosen->folder, ec);
      if (!ec) chosen->folder = absolute.lexically_normal();
    }
    done(std::move(chosen));
  }).detach();
}

}  // namespace folder_look
