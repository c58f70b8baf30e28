#include "backup.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "dispatch.h"
#include "fs_fixtures.h"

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

  // No previous copy: no version, but the oldest planted one goes.
  BackupRun r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->rotated, std::nullopt);
  EXPECT_EQ(r.outcome->pruned, 1u);
  EXPECT_FALSE(fs::exists(nas / planted[0]));

  // A changed vault: the previous copy becomes this minute's version.
  fixtures::write_file(vault, "second");
  clock.t = at(kT0 + 3600);
  r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-1042.bak");
  EXPECT_EQ(r.outcome->pruned, 1u);
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-1042.bak"), "first");
  EXPECT_EQ(fixtures::read_file(copy), "second");

  std::set<std::string> expected(bystanders.begin(), bystanders.end());
  expected.insert({"vault.kdbx", "vault.kdbx.20260315-1042.bak", planted[2]});
  EXPECT_EQ(names_in(nas), expected);
}

TEST_F(backup_mirror, TwoChangesInOneMinuteKeepOneVersion) {
  configure(nas.string());
  ASSERT_TRUE(run().outcome);
  fixtures::write_file(vault, "second");
  clock.t = at(kT0 + 10);
  ASSERT_TRUE(run().outcome);
  fixtures::write_file(vault, "third");
  clock.t = at(kT0 + 40);
  BackupRun r = run();
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->rotated, "vault.kdbx.20260315-0942.bak");
  EXPECT_EQ(names_in(nas), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260315-0942.bak"}));
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0942.bak"), "second");
  EXPECT_EQ(fixtures::read_file(copy), "third");
}

TEST_F(backup_mirror, FailedCopyKeepsTheOldCopyAndTheNewVersion) {
  configure(nas.string());
  ASSERT_TRUE(run().outcome);
  fixtures::write_file(vault, "second");
  fixtures::FailingFs failing;
  failing.step = fixtures::Step::Rename;
  failing.match = copy.string();
  failing.exact = true;
  BackupRun r;
  {
    paths::ScopedFileSystem seam(failing);
    r = run();
  }
  EXPECT_EQ(r.error, "写入备份失败：" + copy.string() + "（Input/output error (os error 5)）");
  EXPECT_EQ(fixtures::read_file(copy), "first");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.20260315-0942.bak"), "first");
  EXPECT_EQ(fixtures::read_file(nas / "vault.kdbx.tmp"), "second");
  EXPECT_EQ(config::load_config(data).lastBackupError, r.error);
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
            "\"lastError\":null,\"stale\":false}");
  BackupRun run;
  run.outcome = backup::BackupOutcome{"/nas/v", 3, false, "v.20260315-0942.bak", 2};
  const auto j = backup::write_backup_run(run);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "outcome", "skipped", "error"}));
  EXPECT_EQ(j["outcome"].dump(),
            "{\"dest\":\"/nas/v\",\"bytes\":3,\"unchanged\":false,\"rotated\":\"v.20260315-0942.bak\","
            "\"pruned\":2}");
}

}  // namespace
