// The look for a folder to start in: it answers by its deadline whatever the
// looks it started do, prefers the candidates in their order, and leaves one
// thread per folder that does not answer, not one per try.
#include "core/folder_look.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;
using folder_look::Candidate;
using folder_look::Found;
using namespace std::chrono_literals;

namespace {

// Looks that answer as told: a folder, nothing, or only once let go (a
// disk that stopped answering). Counts the looks that ran.
struct Disk {
  enum class Is { Folder, Nothing, Silent };
  std::mutex mutex;
  std::condition_variable released;
  bool answering = false;
  std::map<std::string, int> looks;

  void release() {
    {
      std::lock_guard g(mutex);
      answering = true;
    }
    released.notify_all();
  }
};

Candidate on(const std::shared_ptr<Disk>& disk, const std::string& name, Disk::Is is) {
  const std::string key = "folder_look_test/" + name + "/" + std::to_string(reinterpret_cast<std::uintptr_t>(disk.get()));
  return {key, [disk, name, is]() -> Found {
            std::unique_lock g(disk->mutex);
            ++disk->looks[name];
            if (is == Disk::Is::Silent) disk->released.wait(g, [&] { return disk->answering; });
            return is == Disk::Is::Nothing ? Found() : Found(fs::path("/") / name);
          }};
}

Found first(std::vector<Candidate> c, std::chrono::milliseconds deadline) {
  auto found = std::make_shared<std::promise<Found>>();
  auto answer = found->get_future();
  folder_look::first_folder(std::move(c), deadline, [found](std::optional<folder_look::Chosen> f) {
    found->set_value(f ? Found(f->folder) : Found());
  });
  // Far past the deadline: a look that never came back would fail here, not hang.
  if (answer.wait_for(deadline + 5s) != std::future_status::ready) return fs::path("never answered");
  return answer.get();
}

TEST(folder_look, FirstFolderInOrderByTheDeadline) {
  using Is = Disk::Is;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Is>> candidates;
    Found expected;
  };
  const Case cases[] = {
      {"the first is a folder", {{"a", Is::Folder}, {"b", Is::Folder}}, fs::path("/a")},
      {"the first is none: the next", {{"a", Is::Nothing}, {"b", Is::Folder}}, fs::path("/b")},
      {"the first does not answer: the next that did", {{"a", Is::Silent}, {"b", Is::Folder}}, fs::path("/b")},
      {"before a silent one, a folder wins at once", {{"a", Is::Folder}, {"b", Is::Silent}}, fs::path("/a")},
      {"nothing answers", {{"a", Is::Silent}, {"b", Is::Silent}}, Found()},
      {"none is a folder", {{"a", Is::Nothing}}, Found()},
      {"no candidates", {}, Found()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<Disk>();
    std::vector<Candidate> candidates;
    for (const auto& [name, is] : c.candidates) candidates.push_back(on(disk, name, is));
    EXPECT_EQ(first(std::move(candidates), 200ms), c.expected);
    disk->release();
  }
}

TEST(folder_look, ASilentFolderIsLookedAtOnceAcrossTries) {
  auto disk = std::make_shared<Disk>();
  const auto silent = on(disk, "nas", Disk::Is::Silent);
  const auto home = on(disk, "home", Disk::Is::Folder);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first({silent, home}, 100ms), fs::path("/home"));
  {
    std::lock_guard g(disk->mutex);
    EXPECT_EQ(disk->looks["nas"], 1);
    EXPECT_EQ(disk->looks["home"], 5);
  }
  // Once it answers, the next try looks again and takes it.
  disk->release();
  const auto answering = Candidate{silent.key, [] { return Found(fs::path("/nas")); }};
  for (int i = 0; i < 50; ++i) {
    if (first({answering, home}, 100ms) == fs::path("/nas")) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the folder that answered again was never taken";
}

}  // namespace
