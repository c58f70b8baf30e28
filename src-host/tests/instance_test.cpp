// One running copy per data folder: the hold, the raise a later start asks
// for, a holder that ended without a word, folders side by side.
#include "desktop/instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "tests/desktop_fakes.h"
#include "tests/vault_fixture.h"

namespace {

using namespace std::chrono_literals;
using vt::TempDir;
namespace fs = std::filesystem;

// The main loop of a fake application: tasks run on the serving thread.
struct Raises {
  FakeApp app;
  std::atomic<int> count{0};
  std::function<void()> raise() {
    return [this] { ++count; };
  }
};

TEST(instance, ALaterStartRaisesTheHoldersWindowAndEnds) {
  TempDir dir;
  const fs::path data = dir.path / "数据";  // made when missing
  instance::Claim first = instance::claim(data);
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(first));
  struct ::stat st{};
  ASSERT_EQ(::stat((data / instance::SOCKET_NAME).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A request that comes before the holder serves waits for it.
  Raises raises;
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    std::get<instance::Hold>(first).serve(raises.app, raises.raise());
  });
  const instance::Claim second = instance::claim(data);
  late.join();
  ASSERT_TRUE(std::holds_alternative<instance::Raised>(second));
  EXPECT_EQ(std::get<instance::Raised>(second).pid, ::getpid());
  EXPECT_EQ(raises.count, 1);

  EXPECT_TRUE(std::holds_alternative<instance::Raised>(instance::claim(data)));
  EXPECT_EQ(raises.count, 2);
}

TEST(instance, AHolderThatDoesNotAnswerKeepsTheFolder) {
  TempDir dir;
  instance::Claim first = instance::claim(dir.path);
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(first));
  const auto start = std::chrono::steady_clock::now();
  const instance::Claim second = instance::claim(dir.path, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(std::holds_alternative<instance::Unanswered>(second));
  EXPECT_FALSE(std::get<instance::Unanswered>(second).why.empty());
}

TEST(instance, AnEndedHolderLeavesTheFolderFree) {
  TempDir dir;
  {
    instance::Claim first = instance::claim(dir.path);
    ASSERT_TRUE(std::holds_alternative<instance::Hold>(first));
  }
  // Let go of: the socket is gone, the lock file stays and does not block.
  EXPECT_FALSE(fs::exists(dir.path / instance::SOCKET_NAME));
  EXPECT_TRUE(fs::exists(dir.path / instance::LOCK_NAME));
  EXPECT_TRUE(std::holds_alternative<instance::Hold>(instance::claim(dir.path, 300ms)));
}

TEST(instance, ACrashedHolderLeavesTheFolderFree) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    instance::Claim held = instance::claim(dir.path);
    const char ok = std::holds_alternative<instance::Hold>(held) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_TRUE(std::holds_alternative<instance::Unanswered>(instance::claim(dir.path, 200ms)));

  // Killed: no code of its own ran, its socket file is still there.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(fs::exists(dir.path / instance::SOCKET_NAME));
  instance::Claim next = instance::claim(dir.path, 300ms);
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(next));
  Raises raises;
  std::get<instance::Hold>(next).serve(raises.app, raises.raise());
  EXPECT_TRUE(std::holds_alternative<instance::Raised>(instance::claim(dir.path)));
  EXPECT_EQ(raises.count, 1);
}

TEST(instance, FoldersSideBySideAndALongPath) {
  TempDir dir;
  // Longer than a socket address holds.
  const fs::path deep = dir.path / std::string(60, 'a') / std::string(60, 'b');
  const fs::path other = dir.path / "other";
  instance::Claim a = instance::claim(deep);
  instance::Claim b = instance::claim(other);
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(a));
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(b));
  Raises raises_a, raises_b;
  std::get<instance::Hold>(a).serve(raises_a.app, raises_a.raise());
  std::get<instance::Hold>(b).serve(raises_b.app, raises_b.raise());
  EXPECT_TRUE(std::holds_alternative<instance::Raised>(instance::claim(deep)));
  EXPECT_EQ(raises_a.count, 1);
  EXPECT_EQ(raises_b.count, 0);
}

TEST(instance, AFolderThatCannotBeMadeIsUnguarded) {
  TempDir dir;
  vt::put(dir.path / "plain", "a file");
  const instance::Claim c = instance::claim(dir.path / "plain" / "data", 100ms);
  ASSERT_TRUE(std::holds_alternative<instance::Unguarded>(c));
  EXPECT_NE(std::get<instance::Unguarded>(c).why.find((dir.path / "plain" / "data").string()), std::string::npos);
}

TEST(instance, ADataFolderRemovedWhileRunningIsMadeAgainAndStillHeld) {
  TempDir dir;
  const fs::path data = dir.path / "数据";
  instance::Claim first = instance::claim(data);
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(first));
  Raises raises;
  std::get<instance::Hold>(first).serve(raises.app, raises.raise());

  fs::remove_all(data);
  // Within a look or two the folder, its lock and its socket are back.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(data / instance::SOCKET_NAME) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(data / instance::LOCK_NAME));
  const instance::Claim second = instance::claim(data);
  ASSERT_TRUE(std::holds_alternative<instance::Raised>(second));
  EXPECT_EQ(raises.count, 1);

  // Only the socket removed: listened for again too.
  fs::remove(data / instance::SOCKET_NAME);
  std::this_thread::sleep_for(instance::RENEW_EVERY * 3);
  EXPECT_TRUE(std::holds_alternative<instance::Raised>(instance::claim(data)));
  EXPECT_EQ(raises.count, 2);
}

TEST(instance, ARenewalLosesToACopyThatTookTheNewFolderFirst) {
  TempDir dir;
  instance::Claim first = instance::claim(dir.path / "d");
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(first));
  fs::remove_all(dir.path / "d");
  instance::Claim other = instance::claim(dir.path / "d", 100ms);
  ASSERT_TRUE(std::holds_alternative<instance::Hold>(other));
  EXPECT_FALSE(std::get<instance::Hold>(first).renew());
  // The other copy's socket stays in place, also when the first one ends.
  first = instance::Unguarded{};
  EXPECT_TRUE(fs::exists(dir.path / "d" / instance::SOCKET_NAME));
}

}  // namespace
