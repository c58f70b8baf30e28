#include "vault/backup.h"
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "bridge/dispatch.h"
#include "core/file_queue.h"
#include "fs_fixtures.h"
#include "settings/vault_path.h"
#include "vault/vault.h"

using backup::BackupRun;
using fixtures::ScopedEnv;
using fixtures::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct FixedClock final : WallClock {
  std::chrono::system_clock::time_point t;
  std::chrono::system_clock::time_point now() const override { return t; }
};

// 2026-03-15T09:42:07Z
constexpr std::int64_t kT0 = 1773567727;
std::chrono::system_clock::time_point at(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void expect_one_result(const BackupRun& run) {
  EXPECT_EQ(int(run.outcome.has_value()) + int(run.skipped.has_value()) + int(run.error.has_value()), 1);
}

class backup_mirror : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv tz{"TZ", "UTC0"};
  fs::path data = root / "data";
  fs::path vault = root / "v/vault.kdbx";
  fs::path nas = root / "nas";
  fs::path copy = root / "nas/vault.kdbx";
  FixedClock clock;

  void SetUp() override {
    tzset();
    clock.t = at(kT0);
    fixtures::write_file(vault, "first");
    fs::create_directories(nas);
  }
  void configure(std::optional<std::string> dir, bool automatic = true, std::uint32_t keep = 10) {
    config::AppConfig c = config::load_config(data);
    c.backupDir = std::move(dir);
    c.backupAuto = automatic;
    c.keepVersions = keep;
    ASSERT_TRUE(config::save_config(data, c));
  }
  BackupRun run(bool manual = false) {
    BackupRun r = backup::run_backup(data, vault, manual, clock);
    expect_one_result(r);
    return r;
  }
};

TEST_F(backup_mirror, Skips) {
  BackupRun r = run(true);
  EXPECT_EQ(r.skipped, "还没有设置备份目录");
  EXPECT_FALSE(r.status.configured);
  EXPECT_FALSE(fs::exists(data));  // nothing written, not even the settings

  configure(nas.string(), /*automatic=*/false);
  const auto settings_before = fixtures::read_file(data / "config.json");
  r = run(false);
  EXPECT_EQ(r.skipped, "「保存后自动镜像」已关闭");
  EXPECT_TRUE(r.status.configured);
  EXPECT_FALSE(r.status.autoMirror);
  EXPECT_EQ(fixtures::read_file(data / "config.json"), settings_before);
  EXPECT_FALSE(fs::exists(copy));

  r = run(true);  // a manual run mirrors even so
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(fixtures::read_file(copy), "first");
  EXPECT_EQ(write_backup_run(r).dump().substr(0, 24), "{\"status\":{\"configured\":");
}

TEST_F(backup_mirror, FailuresAreRecordedAndKeepTheLastSuccess) {
  configure(nas.string());
  ASSERT_TRUE(run().outcome);
  const auto last_ok = config::load_config(data).lastBackupAt;
  ASSERT_EQ(last_ok, "2026-03-15T09:42:07+00:00");
  fixtures::write_file(root / "plain", "x");

  struct Case {
    const char* name;
    std::string dir;
    fs::path vault;
    std::string error;
  };
  const std::string unreachable = "备份目录不可用（Synology Drive 客户端可能没运行或没登录）：";
  const Case cases[] = {
      {"folder missing", (root / "unmounted").string(), vault, unreachable + (root / "unmounted").string()},
      {"folder is a file", (root / "plain").string(), vault, unreachable + (root / "plain").string()},
      {"vault missing", nas.string(), root / "v/none.kdbx",
       "主库文件不存在，无法备份：" + (root / "v/none.kdbx").string()},
      {"vault is a folder", nas.string(), root / "v",
       "读主库失败：" + (root / "v").string() + "（Is a directory (os error 21)）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.dir);
    clock.t += 60s;
    BackupRun r = backup::run_backup(data, c.vault, true, clock);
    expect_one_result(r);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status.lastError, c.error);
    EXPECT_EQ(r.status.lastAt, last_ok);
    const auto stored = config::load_config(data);
    EXPECT_EQ(stored.lastBackupError, c.error);
    EXPECT_EQ(stored.lastBackupAt, last_ok);
  }
  EXPECT_EQ(names_in(nas), std::set<std::string>{"vault.kdbx"});

  // The next success clears the error.
  configure(nas.string());
  BackupRun r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.status.lastError, std::nullopt);
  EXPECT_EQ(config::load_config(data).lastBackupError, std::nullopt);
}

TEST_F(backup_mirror, UnchangedCopyWritesNothingButRefreshesTheTime) {
  configure(nas.string());
  BackupRun first = run();
  ASSERT_TRUE(first.outcome);
  EXPECT_FALSE(first.outcome->unchanged);
  EXPECT_EQ(first.outcome->rotated, std::nullopt);
  EXPECT_EQ(first.outcome->dest, copy.string());
  EXPECT_EQ(first.outcome->bytes, 5u);

  struct stat before {};
  ASSERT_EQ(stat(copy.c_str(), &before), 0);
  clock.t += 90s;
  BackupRun second = run();
  ASSERT_TRUE(second.outcome);
  EXPECT_TRUE(second.outcome->unchanged);
  EXPECT_EQ(second.outcome->rotated, std::nullopt);
  EXPECT_EQ(second.outcome->pruned, 0u);
  EXPECT_EQ(names_in(nas), std::set<std::string>{"vault.kdbx"});
  struct stat after {};
  ASSERT_EQ(stat(copy.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(second.status.lastAt, "2026-03-15T09:43:37+00:00");
}

TEST_F(backup_mirror, RotationAndPruningWithPlantedVersions) {
  configure(nas.string(), true, 2);
  const std::vector<std::string> planted = {"vault.kdbx.20260101-0000.bak", "vault.kdbx.20260101-0001.bak",
                                            "vault.kdbx.20260101-0002.bak"};
  const std::vector<std::string> bystanders = {"vault.kdbx.20250101-0000.BAK", "other.kdbx.20200101-0000.bak",
                                               "vault.kdbx.20200101-0003.bak.tmp", "notes.txt"};
  for (const auto& n : planted) fixtures::write_file(nas / n, n);
  for (const auto& n : bystanders) fixtures::write_file(nas / n, n);

  // No previous copy: no version; the planted ones were not made by this
  // mirror, so none of them is pruned.
  BackupRun r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->rotated, std::nullopt);
  EXPECT_EQ(r.outcome->pruned, 0u);

  // Changed vaults: each previous copy becomes its minute's version, and
  // only those are pruned to the newest two.
  const char* contents[] = {"second", "third", "fourth"};
  for (int i = 0; i < 3; ++i) {
    fixtures::write_file(vault, contents[i]);
    clock.t = at(kT0 + 3600 + 60 * i);
    r = run();
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.outcome->pruned, i == 2 ? 1u : 0u);
  }
  EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-1044.bak");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-1043.bak"), "second");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-1044.bak"), "third");
  EXPECT_EQ(fixtures::read_file(copy), "fourth");

  std::set<std::string> expected(bystanders.begin(), bystanders.end());
  expected.insert(planted.begin(), planted.end());
  expected.insert({"vault.kdbx", "vault.kdbx.20260315-1043.bak", "vault.kdbx.20260315-1044.bak"});
  EXPECT_EQ(names_in(nas), expected);
}

TEST_F(backup_mirror, AfterATimeZoneChangeTheVersionJustMadeStays) {
  // Two hours east of UTC first, then UTC: the last version's stamp reads
  // earlier than the ones before it.
  configure(nas.string(), true, 2);
  const char* contents[] = {"second", "third", "fourth"};
  {
    ScopedEnv east("TZ", "Etc/GMT-2");
    ASSERT_TRUE(run().outcome);
    for (int i = 0; i < 2; ++i) {
      fixtures::write_file(vault, contents[i]);
      clock.t = at(kT0 + 60 * (i + 1));
      ASSERT_TRUE(run().outcome);
    }
  }
  fixtures::write_file(vault, contents[2]);
  clock.t = at(kT0 + 180);
  BackupRun r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-0945.bak");
  EXPECT_EQ(r.outcome->pruned, 1u);
  EXPECT_EQ(names_in(nas), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260315-1144.bak",
                                                  "vault.kdbx.20260315-0945.bak"}));
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-1144.bak"), "second");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0945.bak"), "third");
}

TEST_F(backup_mirror, ChangesInOneMinuteKeepEveryStateOfTheCopy) {
  configure(nas.string());
  ASSERT_TRUE(run().outcome);
  fixtures::write_file(vault, "second");
  clock.t = at(kT0 + 10);
  BackupRun r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-0942.bak");
  fixtures::write_file(vault, "third");
  clock.t = at(kT0 + 40);
  r = run();
  ASSERT_TRUE(r.outcome);
  // The minute's name holds another state: this one gets a name of its own.
  EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-0942-2.bak");
  EXPECT_EQ(names_in(nas), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260315-0942.bak",
                                                  "vault.kdbx.20260315-0942-2.bak"}));
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0942.bak"), "first");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0942-2.bak"), "second");
  EXPECT_EQ(fixtures::read_file(copy), "third");
}

TEST_F(backup_mirror, AClockSetBackOntoAMinuteWithAVersionStillKeepsTheCopy) {
  configure(nas.string());
  ASSERT_TRUE(run().outcome);
  fixtures::write_file(vault, "second");
  clock.t = at(kT0 + 3600);
  ASSERT_EQ(run().outcome->rotated, "vault.kdbx.20260315-1042.bak");
  // An hour back (the autumn's clock change): 10:42 again.
  fixtures::write_file(vault, "third");
  {
    ScopedEnv tz("TZ", "Etc/GMT-1");  // the same instant reads an hour later: 10:42 again
    clock.t = at(kT0 + 30);
    const BackupRun r = run();
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-1042-2.bak");
  }
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-1042.bak"), "first");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-1042-2.bak"), "second");
  EXPECT_EQ(fixtures::read_file(copy), "third");
}

TEST_F(backup_mirror, AFailedCopyKeepsTheOldCopyAndTheVersionsAsTheyWere) {
  configure(nas.string(), true, 1);
  ASSERT_TRUE(run().outcome);
  fixtures::write_file(vault, "second");
  clock.t = at(kT0 + 60);
  ASSERT_EQ(run().outcome->rotated, "vault.kdbx.20260315-0943.bak");  // holds "first"
  fixtures::write_file(vault, "third");
  clock.t = at(kT0 + 120);
  fixtures::FailingFs failing;
  failing.step = fixtures::Step::Rename;
  failing.match = copy.string();
  failing.exact = true;
  BackupRun r;
  {
    files::ScopedFileSystem seam(failing);
    r = run();
  }
  EXPECT_EQ(r.error, "写入备份失败：" + copy.string() + "（Input/output error (os error 5)）");
  EXPECT_EQ(fixtures::read_file(copy), "second");
  // Nothing made, nothing pruned: the only earlier state is still there.
  EXPECT_EQ(names_in(nas), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260315-0943.bak"}));
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0943.bak"), "first");
  EXPECT_EQ(fixtures::temps_in(nas), std::vector<std::string>{});
  EXPECT_EQ(config::load_config(data).lastBackupError, r.error);
  // The next run that lands prunes as before.
  clock.t = at(kT0 + 180);
  r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->pruned, 1u);
  EXPECT_EQ(names_in(nas), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260315-0945.bak"}));
}

TEST_F(backup_mirror, RoutedThroughTheDispatcher) {
  ScopedEnv home("VAULT_HOME", data.c_str());
  configure(nas.string());
  ASSERT_TRUE(paths::remember_vault_path(data, vault.string()));
  auto answer = dispatch_command("backup_run", nlohmann::json::parse(R"({"manual": true})"), Managed{});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer)["outcome"]["dest"], copy.string());
  EXPECT_EQ(fixtures::read_file(copy), "first");
  auto status = dispatch_command("backup_status", nlohmann::json::object(), Managed{});
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status).dump(), (**answer)["status"].dump());
}

// A backup folder on a network store that stopped answering: every call on a
// path inside it waits until the test lets it go.
struct SilentFolder final : files::FileSystem {
  std::string inside;
  std::mutex mutex;
  std::condition_variable answered;
  bool answering = false;

  explicit SilentFolder(std::string dir) : inside(std::move(dir)) {}
  void wait_if_inside(const char* path) {
    if (!std::string_view(path).starts_with(inside)) return;
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answering; });
  }
  void answer() {
    {
      std::lock_guard lock(mutex);
      answering = true;
    }
    answered.notify_all();
  }
  int stat(const char* path, struct ::stat* st) override {
    wait_if_inside(path);
    return FileSystem::stat(path, st);
  }
  int open(const char* path, int flags, mode_t mode) override {
    wait_if_inside(path);
    return FileSystem::open(path, flags, mode);
  }
};

TEST_F(backup_mirror, AFolderThatDoesNotAnswerHoldsUpNeitherTheNextSaveNorAnyOtherFile) {
  ScopedEnv home("VAULT_HOME", data.c_str());
  configure(nas.string());
  ASSERT_TRUE(paths::remember_vault_path(data, vault.string()));
  fixtures::write_file(root / "other.kdbx", "another vault");
  SilentFolder silent(nas.string());
  files::ScopedFileSystem seam(silent);
  const auto save = [&](const std::string& content) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = dispatch_command("vault_save", {{"data", base64_encode(content)}, {"path", vault.string()}}, Managed{});
    return std::pair{std::move(answer), std::chrono::steady_clock::now() - t0};
  };

  // The save answers once the wait for its copy is over, the vault written, the copy said to hang.
  const auto [first, first_took] = save("second");
  ASSERT_TRUE(first && *first) << (first ? first->error() : "");
  EXPECT_GE(first_took, 5s);
  EXPECT_LT(first_took, 9s);
  EXPECT_EQ(fixtures::read_file(vault), "second");
  EXPECT_EQ((**first)["backup"]["error"],
            fmt::format("磁盘没有回应…备份目录 {} 在 5 秒内没有写完，它回应后会接着写", nas.string()));
  EXPECT_TRUE((**first)["backup"]["status"]["configured"]);

  // Still hanging: the next save answers without waiting again, and other files read as ever.
  const auto [second, second_took] = save("third");
  ASSERT_TRUE(second && *second);
  EXPECT_LT(second_took, 2s);
  EXPECT_EQ(fixtures::read_file(vault), "third");
  const auto t0 = std::chrono::steady_clock::now();
  auto other = dispatch_command("vault_read", {{"path", (root / "other.kdbx").string()}}, Managed{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ(**other, base64_encode("another vault"));

  // Once the folder answers, the copies go on in order and record themselves.
  silent.answer();
  EXPECT_TRUE(file_queue::drain(10s) && file_queue::drain(10s));
  EXPECT_EQ(fixtures::read_file(copy), "third");
  const auto settings = config::load_config(data);
  EXPECT_FALSE(settings.lastBackupError);
  EXPECT_TRUE(settings.lastBackupAt);
}

// ---------------------------------------------------------------------------
// The mirror writes only over what it wrote for this vault.

class mirror_ownership : public backup_mirror {
 protected:
  ScopedEnv home{"VAULT_HOME", data.c_str()};
  fs::path other = root / "w/vault.kdbx";  // another vault of the same name

  // A save through the command, as the page makes it, a minute after the last.
  BackupRun save(const fs::path& v, const std::string& content) {
    clock.t += 60s;
    auto answer = vault_save_bytes(content, v.string(), clock);
    EXPECT_TRUE(answer.has_value());
    BackupRun r;
    if (!answer) return r;
    const auto& b = (*answer)["backup"];
    if (!b["error"].is_null()) r.error = b["error"].get<std::string>();
    if (!b["skipped"].is_null()) r.skipped = b["skipped"].get<std::string>();
    if (!b["outcome"].is_null()) {
      r.outcome.emplace();
      r.outcome->unchanged = b["outcome"]["unchanged"].get<bool>();
      if (!b["outcome"]["rotated"].is_null()) r.outcome->rotated = b["outcome"]["rotated"].get<std::string>();
      r.outcome->pruned = b["outcome"]["pruned"].get<std::uint64_t>();
    }
    expect_one_result(r);
    return r;
  }
  std::string refused() const { return fmt::format(fmt::runtime(backup::FOREIGN_COPY), copy.string()); }
  void lose_settings(bool automatic = true) {
    fs::remove(data / "config.json");
    configure(nas.string(), automatic);
  }
};

TEST_F(mirror_ownership, AFileOfTheNameItDidNotWriteIsNeverTouched) {
  // Another KeePass program keeps its own vault.kdbx and versions there.
  configure(nas.string(), true, 1);
  fixtures::write_file(copy, "their vault");
  for (auto n : {"vault.kdbx.20200101-0000.bak", "vault.kdbx.20200101-0001.bak"}) fixtures::write_file(nas / n, n);
  const auto before = names_in(nas);

  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "backup now" : "after a save");
    clock.t += 60s;
    BackupRun r = manual ? run(true) : save(vault, "mine");
    EXPECT_EQ(r.error, refused());
    EXPECT_EQ(fixtures::read_file(copy), "their vault");
    EXPECT_EQ(names_in(nas), before);
    EXPECT_EQ(config::load_config(data).lastBackupError, refused());
  }
  // Once the other file is moved away, the mirror starts.
  fs::rename(copy, root / "their.kdbx");
  BackupRun r = save(vault, "mine, later");
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(fixtures::read_file(copy), "mine, later");
  EXPECT_EQ(config::load_config(data).lastBackupError, std::nullopt);
  EXPECT_EQ(names_in(nas).size(), before.size());  // their versions stay
}

TEST_F(mirror_ownership, TwoVaultsOfOneNameNeverOverwriteEachOthersMirror) {
  configure(nas.string());
  ASSERT_TRUE(save(vault, "a1").outcome);
  fixtures::write_file(other, "b0");
  EXPECT_EQ(save(other, "b1").error, refused());
  EXPECT_EQ(fixtures::read_file(copy), "a1");

  // Still its own mirror for the first vault.
  BackupRun r = save(vault, "a2");
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(fixtures::read_file(copy), "a2");
  EXPECT_EQ(fixtures::read_file(nas / *r.outcome->rotated), "a1");

  // A byte copy of the first vault, opened as well, is still another vault.
  fixtures::write_file(other, "a2");
  EXPECT_EQ(save(other, "b2").error, refused());
  EXPECT_EQ(run(true).outcome->unchanged, true);
  EXPECT_EQ(fixtures::read_file(copy), "a2");
}

TEST_F(mirror_ownership, ItsCopyStaysItsOwnAcrossRestartsAndFolderChanges) {
  const fs::path nas2 = root / "nas2";
  fs::create_directories(nas2);
  configure(nas.string());
  ASSERT_TRUE(save(vault, "1").outcome);
  configure(nas2.string());
  ASSERT_TRUE(save(vault, "2").outcome);
  // Back in the first folder its copy is behind the vault, and still its own.
  configure(nas.string());
  BackupRun r = save(vault, "3");
  ASSERT_TRUE(r.outcome) << r.error.value_or("");
  EXPECT_EQ(fixtures::read_file(copy), "3");
  EXPECT_EQ(fixtures::read_file(nas / *r.outcome->rotated), "1");
  EXPECT_EQ(fixtures::read_file(nas2 / "vault.kdbx"), "2");

  // Without automatic mirroring the copy falls behind; backup now still knows it.
  configure(nas.string(), false);
  EXPECT_EQ(save(vault, "4").skipped, "「保存后自动镜像」已关闭");
  EXPECT_EQ(save(vault, "5").skipped, "「保存后自动镜像」已关闭");
  ASSERT_TRUE(run(true).outcome);
  EXPECT_EQ(fixtures::read_file(copy), "5");
  // The same file under another spelling (a linked folder) is the same vault.
  configure(nas.string());
  fs::create_directory_symlink(vault.parent_path(), root / "link");
  fixtures::write_file(vault, "6");
  ASSERT_TRUE(backup::run_backup(data, root / "link/vault.kdbx", true, clock).outcome);
  EXPECT_EQ(fixtures::read_file(copy), "6");
  // One per backup folder, and one of the versions beside the vault.
  EXPECT_EQ(config::load_config(data).backupMirrors.size(), 3u);
  // What makes it its own is not the name: another vault's copy it is not.
  fixtures::write_file(other, "b0");
  EXPECT_EQ(backup::run_backup(data, other, true, clock).error, refused());
}

TEST_F(mirror_ownership, WithTheSettingsLostOnlyACopyOfThisVaultIsTakenBack) {
  configure(nas.string());
  ASSERT_TRUE(save(vault, "1").outcome);
  // The copy is what the vault held before this save: an older build, or
  // the settings file gone, left it.
  lose_settings();
  BackupRun r = save(vault, "2");
  ASSERT_TRUE(r.outcome) << r.error.value_or("");
  EXPECT_EQ(fixtures::read_file(copy), "2");

  // A copy behind the vault may be anybody's: kept.
  lose_settings(false);
  save(vault, "3");
  configure(nas.string(), true);
  EXPECT_EQ(save(vault, "4").error, refused());
  EXPECT_EQ(fixtures::read_file(copy), "2");
}

TEST_F(mirror_ownership, OnlyVersionsItMadeAndThatStillHoldWhatItPutThereArePruned) {
  configure(nas.string(), true, 1);
  ASSERT_TRUE(save(vault, "1").outcome);  // 09:43, no version
  ASSERT_TRUE(save(vault, "2").outcome);  // 09:44 holds "1"
  fixtures::write_file(nas / "vault.kdbx.20260315-0944.bak", "changed by someone");
  BackupRun r = save(vault, "3");  // 09:45 holds "2"
  EXPECT_EQ(r.outcome->pruned, 0u);
  r = save(vault, "4");  // 09:46 holds "3"; 09:45 goes
  EXPECT_EQ(r.outcome->pruned, 1u);
  EXPECT_EQ(names_in(nas), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260315-0944.bak",
                                                  "vault.kdbx.20260315-0946.bak"}));
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0944.bak"), "changed by someone");
}

TEST_F(mirror_ownership, TheVersionsBesideAMovedVaultStayItsOwn) {
  configure(std::nullopt, true, 1);
  save(vault, "1");
  save(vault, "2");  // a version of "1" beside the vault
  const auto made = list_versions(vault.parent_path(), "vault.kdbx");
  ASSERT_EQ(made.size(), 1u);
  // Moved by hand as the move does it, the vault and its version.
  const fs::path moved_dir = root / "moved";
  fs::create_directories(moved_dir);
  const fs::path moved = moved_dir / "vault.kdbx";
  fs::rename(vault, moved);
  fs::rename(made[0], moved_dir / made[0].filename());
  backup::follow_moved_vault(data, vault, moved);
  // The next save there keeps one version: the one it made; the moved one was its own.
  save(moved, "3");
  const auto left = list_versions(moved_dir, "vault.kdbx");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fixtures::read_file(left[0]), "2");
}

TEST_F(mirror_ownership, WhatItKnowsStaysInTheSettingsFileAndReadsBack) {
  configure(nas.string());
  ASSERT_TRUE(save(vault, "1").outcome);
  ASSERT_TRUE(save(vault, "2").outcome);
  const config::AppConfig c = config::load_config(data);
  ASSERT_EQ(c.backupMirrors.size(), 2u);
  // The versions beside the vault, recorded the same way.
  EXPECT_EQ(c.backupMirrors[1].vault, vault.string());
  EXPECT_EQ(c.backupMirrors[1].dir, vault.parent_path().string());
  ASSERT_EQ(c.backupMirrors[1].versions.size(), 2u);  // of the first content and of "1"
  EXPECT_EQ(c.backupMirrors[1].versions[0].sha256, backup::content_digest("1"));  // newest first
  EXPECT_EQ(c.backupMirrors[0].vault, vault.string());
  EXPECT_EQ(c.backupMirrors[0].dir, nas.string());
  EXPECT_EQ(c.backupMirrors[0].sha256, backup::content_digest("2"));
  ASSERT_EQ(c.backupMirrors[0].versions.size(), 1u);
  EXPECT_EQ(c.backupMirrors[0].versions[0].sha256, backup::content_digest("1"));
  // Nothing of it reaches the page.
  EXPECT_EQ(config::settings_get_in(data).size(), 11u);
  const std::string text = *fixtures::read_file(data / "config.json");
  EXPECT_EQ(text.find("\"2\""), std::string::npos);  // digests, not contents
}

// ---------------------------------------------------------------------------
// A slow backup folder: copies queue, and a copy's record (on the files lane)
// may land after the next copy started (on the mirror's lane).

// The versions of the copy in the folder, and those the record names.
std::set<std::string> versions_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& n : names_in(dir))
    if (n.starts_with("vault.kdbx.") && n.ends_with(".bak")) out.insert(n);
  return out;
}
std::set<std::string> recorded_in(const fs::path& data, const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& r : config::load_config(data).backupMirrors)
    if (r.dir == dir.string())
      for (const auto& v : r.versions) out.insert(v.name);
  return out;
}

TEST_F(backup_mirror, CopiesWhoseRecordsComeLaterAreAllRecordedPrunedAndKnown) {
  configure(nas.string(), true, 1);
  ASSERT_TRUE(run().outcome);
  std::string last = "first";
  const auto copy_of = [&](const std::string& content) {
    clock.t += 60s;
    const std::string before = backup::content_digest(last);
    fixtures::write_file(vault, content);
    last = content;
    return backup::mirror_copy(data, vault, false, clock, before);
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Two saves' copies, both done before either record is written.
    auto a = copy_of(fmt::format("{}a", round));
    auto b = copy_of(fmt::format("{}b", round));
    ASSERT_TRUE(b.run.outcome) << b.run.error.value_or("");
    ASSERT_FALSE(backup::record_mirror(data, std::move(a), clock).error);
    ASSERT_FALSE(backup::record_mirror(data, std::move(b), clock).error);
    EXPECT_EQ(versions_in(nas).size(), 1u);
    EXPECT_EQ(recorded_in(data, nas), versions_in(nas));
  }
  // Backup now while the last copy's record is still on its way: that copy is this vault's.
  auto pending = copy_of("latest");
  BackupRun now = run(true);
  ASSERT_TRUE(now.outcome) << now.error.value_or("");
  EXPECT_TRUE(now.outcome->unchanged);
  (void)backup::record_mirror(data, std::move(pending), clock);
  fixtures::write_file(vault, "after all");
  now = run(true);
  ASSERT_TRUE(now.outcome) << now.error.value_or("");
  EXPECT_EQ(fixtures::read_file(nas / *now.outcome->rotated), "latest");
  EXPECT_EQ(versions_in(nas).size(), 1u);
  EXPECT_EQ(recorded_in(data, nas), versions_in(nas));
}

TEST_F(backup_mirror, AStalledFolderHoldsUpNoCopyIntoTheFolderChosenSince) {
  ScopedEnv home("VAULT_HOME", data.c_str());
  const fs::path healthy = root / "usb";
  fs::create_directories(healthy);
  configure(nas.string());
  ASSERT_TRUE(paths::remember_vault_path(data, vault.string()));
  SilentFolder silent(nas.string());
  files::ScopedFileSystem seam(silent);
  // However the test ends, the folder answers and its copies end before the seam goes.
  struct Release {
    SilentFolder& silent;
    ~Release() {
      silent.answer();
      (void)file_queue::drain(10s);
    }
  } release{silent};
  const auto call = [](const char* command, nlohmann::json args) {
    auto answer = dispatch_command(command, std::move(args), Managed{});
    EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    return answer && *answer ? **answer : nlohmann::ordered_json();
  };
  const auto save = [&](const std::string& content) {
    return call("vault_save", {{"data", base64_encode(content)}, {"path", vault.string()}})["backup"];
  };
  const std::string unanswered = fmt::format(fmt::runtime(backup::MIRROR_UNANSWERED), nas.string(), 5);

  // The folder stops answering: the failure names it, and the status does not read as fine.
  const auto second = save("second");
  EXPECT_EQ(second["error"], unanswered);
  EXPECT_EQ(second["status"]["lastError"], unanswered);
  EXPECT_EQ(second["status"]["pending"], true);
  // Noted on the files lane just after the answer.
  for (int i = 0; i < 50 && !config::load_config(data).lastBackupError; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(call("backup_status", nlohmann::json::object())["lastError"], unanswered);
  // Still being written: not a failure yet.
  EXPECT_EQ(call("backup_status", nlohmann::json::object())["pending"], true);

  // Another folder is chosen: the next save's copy goes there at once.
  (void)call("settings_update", {{"patch", {{"backupDir", healthy.string()}}}});
  const auto t0 = std::chrono::steady_clock::now();
  const auto third = save("third");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(third["error"], nullptr);
  ASSERT_TRUE(third["outcome"].is_object()) << third.dump();
  EXPECT_EQ(third["outcome"]["dest"], (healthy / "vault.kdbx").string());
  EXPECT_EQ(fixtures::read_file(healthy / "vault.kdbx"), "third");
  auto status = call("backup_status", nlohmann::json::object());
  EXPECT_EQ(status["dir"], healthy.string());
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_EQ(status["pending"], false);
  const auto at = status["lastAt"];
  EXPECT_TRUE(at.is_string());

  // The old folder answers at last: its copy lands there, and says nothing of the folder chosen now.
  silent.answer();
  EXPECT_TRUE(file_queue::drain(10s) && file_queue::drain(10s));
  EXPECT_EQ(fixtures::read_file(copy), "second");
  status = call("backup_status", nlohmann::json::object());
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_EQ(status["lastAt"], at);
}

// A copy said not to have answered is pending only while one runs: left in
// the settings by a run that ended (killed while the copy was out), it no
// longer says that anything will write it.
TEST_F(backup_mirror, ACopyNotedAsUnansweredIsPendingOnlyWhileOneRuns) {
  ScopedEnv home("VAULT_HOME", data.c_str());
  ASSERT_TRUE(paths::remember_vault_path(data, vault.string()));
  configure(nas.string());
  const std::string other = (root / "usb-2").string();
  const auto note = [](const std::string& dir) { return fmt::format(fmt::runtime(backup::MIRROR_UNANSWERED), dir, 5); };
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {
      {note(nas.string()), fmt::format("磁盘没有回应…备份目录 {} 在 5 秒内没有写完，后来也没有写成", nas.string())},
      // Another folder's note, and any other failure, read as they were stored.
      {note(other), note(other)},
      {"写入备份失败：/nas（No space left on device）", "写入备份失败：/nas（No space left on device）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    config::AppConfig now = config::load_config(data);
    now.lastBackupError = c.stored;
    ASSERT_TRUE(config::save_config(data, now));
    const auto status = backup::backup_status_command();
    EXPECT_EQ(status["lastError"], c.shown);
    EXPECT_EQ(status["pending"], false);
  }
}

TEST_F(backup_mirror, AFolderWithNoCopyOfThisVaultDoesNotReadAsFine) {
  ScopedEnv home("VAULT_HOME", data.c_str());
  ASSERT_TRUE(paths::remember_vault_path(data, vault.string()));
  configure(nas.string(), false);
  ASSERT_TRUE(run(true).outcome);
  const auto status = [] { return backup::backup_status_command(); };
  EXPECT_TRUE(status()["lastAt"].is_string());
  // Chosen since, with nothing copied there yet: waiting for its first backup.
  fs::create_directories(root / "usb");
  ASSERT_TRUE(config::settings_update_in(data, {{"backupDir", (root / "usb").string()}}));
  EXPECT_EQ(status()["lastAt"], nullptr);
  EXPECT_EQ(status()["lastError"], nullptr);
  EXPECT_TRUE(run(true).outcome);
  EXPECT_TRUE(status()["lastAt"].is_string());
}

TEST_F(backup_mirror, TheVaultsOwnFolderIsNeverTheBackupFolder) {
  ScopedEnv home("VAULT_HOME", data.c_str());
  // The vault is a link to a file in a synced folder.
  const fs::path synced = root / "sync";
  fixtures::write_file(synced / "vault.kdbx", "first");
  fs::remove(vault);
  fs::create_symlink(synced / "vault.kdbx", vault);
  fs::create_directory_symlink(vault.parent_path(), root / "v-link");
  ASSERT_TRUE(paths::remember_vault_path(data, vault.string()));
  const auto refusal = [](const fs::path& dir) {
    return fmt::format(fmt::runtime(config::BACKUP_IN_VAULT_FOLDER), dir.string());
  };

  for (const fs::path& dir : {vault.parent_path(), fs::path(vault.parent_path().string() + "/"), root / "v-link",
                              synced, root / "v/../sync"}) {
    SCOPED_TRACE(dir);
    auto answer = dispatch_command("settings_update", {{"patch", {{"backupDir", dir.string()}}}}, Managed{});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::unexpected(refusal(dir)));
    EXPECT_EQ(config::load_config(data).backupDir, std::nullopt);
  }
  ASSERT_TRUE(config::settings_update_in(data, {{"backupDir", nas.string()}}));

  // Such a folder stored already fails every run, and the status says so before any.
  for (const fs::path& dir : {vault.parent_path(), synced}) {
    SCOPED_TRACE(dir);
    configure(dir.string());
    EXPECT_EQ(backup::backup_status_command()["lastError"], refusal(dir));
    for (bool manual : {true, false}) {
      BackupRun r = run(manual);
      EXPECT_EQ(r.error, refusal(dir));
      EXPECT_EQ(r.status.lastError, refusal(dir));
    }
    EXPECT_EQ(names_in(dir), std::set<std::string>{"vault.kdbx"});
  }
}

// ---------------------------------------------------------------------------
// A save killed between a write and its record: a child process runs it and
// dies right after the rename that lands one of its files.

// Dies (exit 42) right after a rename onto a path `stop` picks.
struct DieAfterRename final : files::FileSystem {
  std::function<bool(const std::string&)> stop;
  int rename(const char* from, const char* to) override {
    const int r = files::FileSystem::rename(from, to);
    if (r == 0 && stop(to)) ::_exit(42);
    return r;
  }
};

// Runs `body` in a child that dies as above; whether it died there.
bool killed_at(const std::function<bool(const std::string&)>& stop, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    DieAfterRename seam;
    seam.stop = stop;
    files::ScopedFileSystem installed(seam);
    body();
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

bool is_version_path(const std::string& path, const fs::path& dir) {
  return fs::path(path).parent_path() == dir && path.ends_with(".bak");
}

std::size_t open_intents(const fs::path& data) {
  std::size_t n = 0;
  for (const auto& r : config::load_config(data).backupMirrors) n += r.intents.size();
  return n;
}

TEST_F(mirror_ownership, ACopyLandedByAKilledSaveIsStillItsOwn) {
  struct Case {
    const char* name;
    // What comes between the kill and the next run: the vault changes.
    std::function<void()> then;
    bool manual;  // the next run is backup now, else a save
  };
  const Case cases[] = {
      {"a sync client replaces the vault", [this] { fixtures::write_file(vault, "theirs"); }, true},
      {"a second kill after the vault's rename",
       [this] {
         EXPECT_TRUE(killed_at([&](const std::string& to) { return to == vault.string(); },
                               [&] { (void)save(vault, "3"); }));
         clock.t += 60s;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(nas);
    fs::create_directories(nas);
    fs::remove(data / "config.json");
    configure(nas.string(), true, 3);
    ASSERT_TRUE(save(vault, "1").outcome);
    // Killed once the copy of "2" is in the backup folder, before it is recorded.
    ASSERT_TRUE(killed_at([&](const std::string& to) { return to == copy.string(); }, [&] { (void)save(vault, "2"); }));
    clock.t += 60s;
    ASSERT_EQ(fixtures::read_file(copy), "2");
    c.then();

    BackupRun r = c.manual ? run(true) : save(vault, "4");
    ASSERT_TRUE(r.outcome) << r.error.value_or("");
    EXPECT_EQ(fixtures::read_file(copy), fixtures::read_file(vault));
    ASSERT_TRUE(r.outcome->rotated);
    EXPECT_EQ(fixtures::read_file(nas / *r.outcome->rotated), "2");
    EXPECT_EQ(config::load_config(data).lastBackupError, std::nullopt);
    // Another vault of the name is still refused there.
    fixtures::write_file(other, "b0");
    EXPECT_EQ(backup::run_backup(data, other, true, clock).error, refused());
    EXPECT_EQ(open_intents(data), 0u);
  }
}

// Where the save is killed, and whether the version it made is then changed
// by somebody: pruned in its turn as the versions are, or, changed, kept.
struct KillPoint {
  const char* name;
  bool beside_vault;  // the killed save's version is the one beside the vault (else the backup copy's)
  std::function<bool(const std::string&, const fs::path& vault, const fs::path& nas)> stop;
};

class killed_saves : public ::testing::TestWithParam<std::tuple<KillPoint, bool>> {
 protected:
  TempDir root;
  ScopedEnv tz{"TZ", "UTC0"};
  fs::path data = root / "data";
  ScopedEnv home{"VAULT_HOME", data.c_str()};
  fs::path vault = root / "v/vault.kdbx";
  fs::path nas = root / "nas";
  FixedClock clock;

  void SetUp() override {
    tzset();
    clock.t = at(kT0);
    fs::create_directories(nas);
    config::AppConfig c = config::load_config(data);
    c.backupDir = nas.string();
    c.keepVersions = 2;
    ASSERT_TRUE(config::save_config(data, c));
  }
  nlohmann::ordered_json save(const std::string& content) {
    clock.t += 60s;
    auto answer = vault_save_bytes(content, vault.string(), clock);
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : nlohmann::ordered_json();
  }
};

TEST_P(killed_saves, TheNextSavesPruneItsVersionsAndKeepAChangedOne) {
  const auto& [point, changed] = GetParam();
  for (const auto* c : {"1", "2", "3"}) ASSERT_TRUE(save(c)["backup"]["error"].is_null());
  const fs::path side = point.beside_vault ? vault.parent_path() : nas;
  const auto before = versions_in(side);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(killed_at([&](const std::string& to) { return point.stop(to, vault, nas); }, [&] { (void)save("4"); }));
  clock.t += 60s;
  // The version the killed save made, beyond the two kept.
  std::set<std::string> made;
  for (const auto& n : versions_in(side))
    if (!before.contains(n)) made.insert(n);
  ASSERT_EQ(made.size(), 1u);
  const fs::path left = side / *made.begin();
  // Killed before its time was set to the clock's: it has its write's, which
  // under the test's clock is not the moment of the save.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.t.time_since_epoch()).count();
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
  if (changed) fixtures::write_file(left, "changed by someone");

  for (int i = 5; i <= 9; ++i) {
    SCOPED_TRACE(i);
    const auto answer = save(fmt::format("{}", i));
    EXPECT_TRUE(answer["backup"]["error"].is_null()) << answer["backup"]["error"];
  }
  // Two of its own on each side, and the changed one besides.
  const std::size_t extra = changed ? 1 : 0;
  EXPECT_EQ(versions_in(vault.parent_path()).size(), 2u + (changed && point.beside_vault ? 1 : 0));
  EXPECT_EQ(versions_in(nas).size(), 2u + (changed && !point.beside_vault ? 1 : 0));
  EXPECT_EQ(fixtures::read_file(left), changed ? std::optional<std::string>("changed by someone") : std::nullopt);
  EXPECT_EQ(recorded_in(data, side).size(), versions_in(side).size() - extra);
  EXPECT_EQ(open_intents(data), 0u);
}

const KillPoint kill_points[] = {
    {"AfterTheVersionBesideTheVault", true,
     [](const std::string& to, const fs::path& v, const fs::path&) { return is_version_path(to, v.parent_path()); }},
    {"AfterTheVaultsRename", true, [](const std::string& to, const fs::path& v, const fs::path&) { return to == v.string(); }},
    {"AfterTheBackupCopysVersion", false,
     [](const std::string& to, const fs::path&, const fs::path& nas) { return is_version_path(to, nas); }},
    {"AfterTheBackupCopy", false,
     [](const std::string& to, const fs::path&, const fs::path& nas) { return to == (nas / "vault.kdbx").string(); }},
};
INSTANTIATE_TEST_SUITE_P(kills, killed_saves, ::testing::Combine(::testing::ValuesIn(kill_points), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "ThenChanged" : "");
                         });

TEST(mirror_digest, IsSha256InLowerCaseHex) {
  struct Case {
    std::string bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(backup::content_digest(c.bytes), c.hex);
  }
}

TEST(backup_status, Staleness) {
  struct Case {
    std::optional<std::string> last_at;
    std::int64_t now;
    bool stale;
  };
  const std::string t = "2026-03-15T09:42:07+08:00";  // kT0 - 8 h
  const std::int64_t t_secs = kT0 - 8 * 3600;
  const Case cases[] = {
      {std::nullopt, kT0, false},
      {t, t_secs + 86'400, false},
      {t, t_secs + 86'401, true},
      {t, t_secs - 1000, false},  // in the future
      {"2026-03-15T01:42:07.999Z", t_secs + 86'400, false},
      {"2026-03-15t01:42:07z", t_secs + 86'401, true},
      {"2026-03-15 03:12:07+01:30", t_secs + 86'400, false},
      {"2026-03-14T20:42:07-05:00", t_secs + 86'401, true},
      {"yesterday", kT0, true},
      {"2026-02-30T09:42:07+08:00", kT0, true},
      {"2026-03-15T09:42:07", kT0, true},
      {"2026-03-15T09:42:07+08:00 ", kT0, true},
      {"2026-03-15T09:42+08:00", kT0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_at.value_or("(null)") + " now " + std::to_string(c.now));
    config::AppConfig settings;
    settings.lastBackupAt = c.last_at;
    FixedClock clock;
    clock.t = at(c.now);
    EXPECT_EQ(backup::backup_status_of(settings, clock).stale, c.stale);
  }
}

TEST(backup_status, TimeFormAndAnswerOrder) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");
  struct Case {
    const char* tz;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", "2026-03-15T09:42:07+00:00"},
      {"CST-8", "2026-03-15T17:42:07+08:00"},
      {"NST+3:30", "2026-03-15T06:12:07-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    tzset();
    const std::string text = backup::format_backup_time(at(kT0) + 999ms);
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(std::regex_match(text, form));
    EXPECT_EQ(backup::parse_rfc3339_seconds(text), kT0);
  }
  tzset();

  backup::BackupStatus s;
  s.configured = true;
  s.dir = "/nas";
  EXPECT_EQ(backup::write_backup_status(s).dump(),
            "{\"configured\":true,\"auto\":true,\"dir\":\"/nas\",\"keepVersions\":10,\"lastAt\":null,"
            "\"lastError\":null,\"stale\":false,\"lastErrorSystem\":[],\"pending\":false}");
  BackupRun run;
  run.outcome = backup::BackupOutcome{"/nas/v", 3, false, "v.20260315-0942.bak", 2};
  const auto j = backup::write_backup_run(run);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "outcome", "skipped", "error", "errorSystem"}));
  // A failed copy's text crosses with the numbers of the system errors it tells of, not of its path.
  BackupRun failed;
  const std::string eio = files::os_error_text(EIO);
  failed.error = "写入备份失败：/nas/x(os error 28)/v.kdbx（" + eio + "）";
  failed.status.lastError = failed.error;
  const auto f = backup::write_backup_run(failed);
  const auto want = nlohmann::ordered_json::parse(R"([{"code":5,"text":")" + eio + R"("}])");
  EXPECT_EQ(f["errorSystem"], want);
  EXPECT_EQ(f["status"]["lastErrorSystem"], want);
  EXPECT_EQ(j["outcome"].dump(),
            "{\"dest\":\"/nas/v\",\"bytes\":3,\"unchanged\":false,\"rotated\":\"v.20260315-0942.bak\","
            "\"pruned\":2}");
}

}  // namespace
