// The file lanes: work on one disk never waits behind work on another, a
// lane's thread ends once its lane is idle, and a lane whose job hangs in
// the system keeps one thread however often it is tried again. And the
// export's refusal of the open vault, judged without a look at the vault's
// disk, holds at every step of a save running beside it.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/dispatch.h"
#include "core/file_queue.h"
#include "core/files.h"
#include "settings/config.h"
#include "vault/vault.h"
#include "vault_fixture.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using vt::get;
using vt::Home;
using vt::put;

std::size_t threads_now() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Whether the threads fall to at most `most` within a few seconds (a
// lane's thread leaves a moment after its last job).
bool threads_fall_to(std::size_t most) {
  for (int i = 0; i < 100 && threads_now() > most; ++i) std::this_thread::sleep_for(50ms);
  return threads_now() <= most;
}

// A gate a hung job waits at, opened once.
struct Gate {
  std::promise<void> open_;
  std::shared_future<void> opened = open_.get_future().share();
  void open() { open_.set_value(); }
};

enum class Where { Files, Data, MirrorA, MirrorB, ExportA, ExportB };

void post_to(Where w, std::function<void()> job) {
  switch (w) {
    case Where::Files: return file_queue::post(std::move(job));
    case Where::Data: return file_queue::post(std::move(job), file_queue::Lane::Data);
    case Where::MirrorA: return file_queue::post_mirror("/mnt/a", std::move(job));
    case Where::MirrorB: return file_queue::post_mirror("/mnt/b", std::move(job));
    case Where::ExportA: return file_queue::post_export("/mnt/a", std::move(job));
    case Where::ExportB: return file_queue::post_export("/mnt/b", std::move(job));
  }
}

struct Pair {
  Where hung, other;
  const char* name;
};

class LanesApart : public ::testing::TestWithParam<Pair> {};

TEST_P(LanesApart, AJobThatHangsOnOneLaneHoldsUpNoOther) {
  Gate gate;
  post_to(GetParam().hung, [f = gate.opened] { f.wait(); });
  std::promise<void> ran;
  auto done = ran.get_future();
  post_to(GetParam().other, [&ran] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
  gate.open();
  EXPECT_TRUE(file_queue::drain(10s));
}

INSTANTIATE_TEST_SUITE_P(Lanes, LanesApart,
                         ::testing::Values(Pair{Where::Files, Where::Data, "files_data"},
                                           Pair{Where::Files, Where::ExportA, "files_export"},
                                           Pair{Where::ExportA, Where::ExportB, "export_export"},
                                           Pair{Where::ExportA, Where::Files, "export_files"},
                                           Pair{Where::MirrorA, Where::MirrorB, "mirror_mirror"},
                                           Pair{Where::MirrorA, Where::ExportA, "mirror_export"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lanes, TheLaneOfEachFolderEndsOnceItsWorkIsDone) {
  ASSERT_TRUE(file_queue::drain(10s));
  ASSERT_TRUE(threads_fall_to(threads_now()));
  const std::size_t before = threads_now();
  std::atomic<int> ran{0};
  for (int i = 0; i < 40; ++i) {
    file_queue::post_mirror("/backup/" + std::to_string(i), [&ran] { ++ran; });
    file_queue::post_export("/export/" + std::to_string(i), [&ran] { ++ran; });
  }
  ASSERT_TRUE(file_queue::drain(10s));
  EXPECT_EQ(ran.load(), 80);
  EXPECT_TRUE(threads_fall_to(before)) << threads_now() - before << " threads left";
  // And a lane that ended is made again for new work, in order.
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) file_queue::post_mirror("/backup/0", [&order, i] { order.push_back(i); });
  ASSERT_TRUE(file_queue::drain(10s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Lanes, WorkForALaneThatHangsQueuesThereOnOneThread) {
  ASSERT_TRUE(file_queue::drain(10s));
  const std::size_t before = threads_now();
  Gate gate;
  file_queue::post_mirror("/silent", [f = gate.opened] { f.wait(); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    file_queue::post_mirror("/silent", [&ran] { ++ran; });
    file_queue::post_export("/silent", [&ran] { ++ran; });
  }
  std::this_thread::sleep_for(200ms);
  // The export lane of the folder ran its 20; the mirror's wait behind the hung one.
  EXPECT_EQ(ran.load(), 20);
  EXPECT_TRUE(threads_fall_to(before + 1));
  gate.open();
  ASSERT_TRUE(file_queue::drain(10s));
  EXPECT_EQ(ran.load(), 40);
  EXPECT_TRUE(threads_fall_to(before));
}

// The real file system, but every call on a path under `silent` waits
// until the disk answers again, as a network mount that left its network.
class SilentFs : public files::FileSystem {
 public:
  explicit SilentFs(std::string silent) : silent_(std::move(silent)) {}
  void answer() {
    std::lock_guard lock(mutex_);
    quiet_ = false;
    woken_.notify_all();
  }
  int open(const char* p, int f, mode_t m) override { return wait(p), FileSystem::open(p, f, m); }
  int rename(const char* a, const char* b) override { return wait(a), wait(b), FileSystem::rename(a, b); }
  int mkdir(const char* p, mode_t m) override { return wait(p), FileSystem::mkdir(p, m); }
  int stat(const char* p, struct ::stat* st) override { return wait(p), FileSystem::stat(p, st); }
  int lstat(const char* p, struct ::stat* st) override { return wait(p), FileSystem::lstat(p, st); }
  ssize_t readlink(const char* p, char* b, std::size_t n) override { return wait(p), FileSystem::readlink(p, b, n); }
  int unlink(const char* p) override { return wait(p), FileSystem::unlink(p); }
  int statfs(const char* p, struct ::statfs* st) override { return wait(p), FileSystem::statfs(p, st); }

 private:
  void wait(const char* p) {
    if (!std::string_view(p).starts_with(silent_)) return;
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [&] { return !quiet_; });
  }
  const std::string silent_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool quiet_ = true;
};

std::shared_future<CommandResult> send(std::string_view name, const json& args) {
  auto answered = std::make_shared<std::promise<CommandResult>>();
  auto got = answered->get_future().share();
  EXPECT_TRUE(dispatch_command(name, args, Managed{},
                               Responder([answered](CommandResult r) { answered->set_value(std::move(r)); })));
  return got;
}

// The vault on a disk of its own (which falls silent), the data folder and
// the places exported to on others.
class SilentVaultDisk : public ::testing::Test {
 protected:
  Home home;
  fs::path disk = home.root.path / "vaultdisk";
  fs::path vault = disk / "vault.kdbx";
  fs::path elsewhere = home.root.path / "elsewhere";
  void SetUp() override {
    put(vault, "the vault");
    fs::create_directories(elsewhere);
    home.settings([&](config::AppConfig& c) { c.lastOpenedVault = vault.string(); });
    ASSERT_TRUE(file_queue::drain(10s));
  }
};

// A start or a settings change while the vault's disk does not answer: the
// settings are the data folder's, and answer from it.
TEST_F(SilentVaultDisk, TheSettingsAnswerWhileTheVaultsDiskIsSilent) {
  SilentFs silent(disk.string());
  files::ScopedFileSystem seam(silent);
  auto info = send("vault_info", json::object());  // the start's look at the vault
  auto settings = send("settings_get", json::object());
  auto changed = send("settings_update", {{"patch", {{"keepVersions", 3}}}});
  ASSERT_EQ(settings.wait_for(3s), std::future_status::ready) << "the settings waited for the vault's disk";
  ASSERT_EQ(changed.wait_for(3s), std::future_status::ready) << "the settings waited for the vault's disk";
  ASSERT_TRUE(changed.get()) << changed.get().error().message;
  EXPECT_EQ((*changed.get())["keepVersions"], 3);
  EXPECT_EQ(info.wait_for(0ms), std::future_status::timeout);
  silent.answer();
  EXPECT_EQ(info.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(file_queue::drain(10s));
  EXPECT_EQ(config::load_config(home.data).keepVersions, 3u);
}

struct ExportCase {
  const char* name;
  bool existing;      // the target is there already (yesterday's export)
  bool one_before;    // an export onto the silent disk was sent first
};

class ExportWhileSilent : public SilentVaultDisk, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ExportWhileSilent, AnExportIntoAFolderThatAnswersAnswers) {
  auto opened = send("vault_read", {{"path", vault.string()}});
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  const fs::path target = elsewhere / "副本.kdbx";
  if (GetParam().existing) put(target, "yesterday's copy");
  SilentFs silent(disk.string());
  files::ScopedFileSystem seam(silent);
  std::optional<std::shared_future<CommandResult>> stuck;
  if (GetParam().one_before)
    stuck = send("vault_write", {{"data", base64_encode("onto the silent disk")}, {"path", (disk / "副本.kdbx").string()}});
  auto exported = send("vault_write", {{"data", base64_encode("a copy")}, {"path", target.string()}});
  const bool prompt = exported.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the export waited for the vault's disk";
  if (prompt) {
    ASSERT_TRUE(exported.get()) << exported.get().error().message;
    EXPECT_EQ(get(target), "a copy");
  }
  silent.answer();
  EXPECT_TRUE(file_queue::drain(10s));
  if (stuck) EXPECT_TRUE(stuck->get());
}

INSTANTIATE_TEST_SUITE_P(Lanes, ExportWhileSilent,
                         ::testing::Values(ExportCase{"new_file", false, false},
                                           ExportCase{"existing_file", true, false},
                                           ExportCase{"after_one_onto_the_silent_disk", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real file system, where the `at`-th call of the test's own thread
// (the export) on a path first lets a save of the vault run to its end.
// The settings file's are passed over: they are made under the settings'
// lock, which the save takes too.
class SaveAtStep : public files::FileSystem {
 public:
  SaveAtStep(int at, std::function<void()> save) : at_(at), save_(std::move(save)), mine_(std::this_thread::get_id()) {}
  bool saved() const { return saved_; }
  int open(const char* p, int f, mode_t m) override { return step(p), FileSystem::open(p, f, m); }
  int rename(const char* a, const char* b) override { return step(b), FileSystem::rename(a, b); }
  int stat(const char* p, struct ::stat* st) override { return step(p), FileSystem::stat(p, st); }
  int lstat(const char* p, struct ::stat* st) override { return step(p), FileSystem::lstat(p, st); }
  ssize_t readlink(const char* p, char* b, std::size_t n) override { return step(p), FileSystem::readlink(p, b, n); }

 private:
  void step(const char* path) {
    if (std::this_thread::get_id() != mine_ || std::string_view(path).ends_with(config::CONFIG_FILE_NAME)) return;
    if (calls_++ != at_) return;
    std::thread(save_).join();  // the save's own calls go straight through
    saved_ = true;
  }
  const int at_;
  const std::function<void()> save_;
  const std::thread::id mine_;
  int calls_ = 0;
  bool saved_ = false;
};

struct Onto {
  const char* name;
  std::function<fs::path(const fs::path& vault)> path;
};

class ExportBesideASave : public ::testing::TestWithParam<Onto> {};

// Whatever step of the export's check the save lands at, the export is
// refused: the vault then holds the save, and the version of what it held before.
TEST_P(ExportBesideASave, AnExportOntoTheVaultIsRefusedAtEveryStepOfASave) {
  for (int at = 0;; ++at) {
    SCOPED_TRACE(at);
    Home home;
    const fs::path vault = home.data / "vault.kdbx";
    put(vault, "before");
    ASSERT_TRUE(vault_read(std::nullopt, true));
    const fs::path onto = GetParam().path(vault);
    std::string token = content_token("before");
    const auto save = [&] {
      auto saved = vault_save_bytes("saved", std::nullopt, system_wall_clock(), Expected{token, false});
      ASSERT_TRUE(saved) << saved.error().message;
    };
    SaveAtStep seam_fs(at, save);
    std::optional<VaultAnswer> exported;
    {
      files::ScopedFileSystem seam(seam_fs);
      exported = vault_write_bytes("the export", onto.string());
    }
    EXPECT_FALSE(*exported) << "the export landed on the vault";
    if (!seam_fs.saved()) break;  // the save came after the whole export
    EXPECT_EQ(get(vault), "saved");
    bool version = false;
    for (const auto& e : fs::directory_iterator(home.data))
      version = version || (e.path().extension() == ".bak" && get(e.path()) == "before");
    EXPECT_TRUE(version) << "no version of what the vault held";
    if (at > 200) FAIL() << "the export never ended";
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, ExportBesideASave,
                         ::testing::Values(Onto{"the_vault", [](const fs::path& v) { return v; }},
                                           Onto{"a_link_to_it",
                                                [](const fs::path& v) {
                                                  const fs::path link = v.parent_path().parent_path() / "link.kdbx";
                                                  fs::create_symlink(v, link);
                                                  return link;
                                                }},
                                           Onto{"its_folder_through_a_link",
                                                [](const fs::path& v) {
                                                  const fs::path folder = v.parent_path().parent_path() / "again";
                                                  fs::create_directory_symlink(v.parent_path(), folder);
                                                  return folder / v.filename();
                                                }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
