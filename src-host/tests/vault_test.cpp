// The vault file commands and the base64 codec; a save's versions as the
// vault makes them.
#include "vault/vault.h"
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/vault_fixture.h"
#include "vault/backup.h"

namespace {

using namespace vt;
using nlohmann::ordered_json;

std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// ---------------------------------------------------------------- base64

TEST(vault_base64, EncodesAndRoundTrips) {
  struct Case { std::string bytes, text; };
  const Case cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"},
                        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
}

TEST(vault_base64, RefusesEverythingButTheCanonicalForm) {
  struct Case { std::string text, message; };
  const Case cases[] = {
      {"QQ", "Invalid padding"},                        // unpadded
      {"QUJDQQ=", "Invalid padding"},                   // short padding
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      {"QUJD\n", "Invalid symbol 10, offset 4."},       // trailing newline
      {"QU JD", "Invalid symbol 32, offset 2."},        // white space inside
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},     // padding in the middle
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},    // trailing bits set
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJD-_==", "Invalid symbol 45, offset 4."},     // URL-safe alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
  }
}

// ---------------------------------------------------------------- saves

struct vault_saving : ::testing::Test {
  Home home;
  fs::path dir = home.root.path / "vaults";
  fs::path vault = dir / "vault.kdbx";
  FixedClock clock;

  VaultAnswer save(const std::string& content, int hh, int mm, int ss = 0) {
    clock.t = at(hh, mm, ss);
    return vault_save(base64_encode(content), vault.string(), clock);
  }
  std::set<std::string> versions() const {
    std::set<std::string> out;
    for (const auto& p : list_versions(dir, "vault.kdbx")) out.insert(p.filename().string());
    return out;
  }
};

TEST_F(vault_saving, FirstSaveCreatesTheFolderAndMakesNoVersion) {
  auto r = save("first", 10, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"bytes", "localVersion", "backup", "keptCopy", "token"}));
  EXPECT_EQ((*r)["bytes"], 5);
  EXPECT_TRUE((*r)["localVersion"].is_null());
  EXPECT_EQ((*r)["backup"]["skipped"], "还没有设置备份目录");
  EXPECT_EQ(get(vault), "first");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"vault.kdbx"}));
}

TEST_F(vault_saving, SavesInOneMinuteKeepEveryStateTheyReplaced) {
  // An accidental mass delete saved, then one more edit in the same minute:
  // the vault as it was opened must still be there, and so must the state
  // in between.
  put(vault, "v0");
  auto a = save("v1", 10, 0, 5);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ((*a)["localVersion"], "vault.kdbx.20260315-1000.bak");
  auto b = save("v2", 10, 0, 40);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ((*b)["localVersion"], "vault.kdbx.20260315-1000-2.bak");
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20260315-1000.bak", "vault.kdbx.20260315-1000-2.bak"}));
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1000.bak"), "v0");
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1000-2.bak"), "v1");
  EXPECT_EQ(get(vault), "v2");
  EXPECT_EQ(temps_in(dir), std::vector<std::string>{});
}

TEST_F(vault_saving, KeepVersionsPrunesTheOldestOfItsOwnAndLeavesOtherFiles) {
  // Among them a user's own file named like a version: never pruned.
  const std::set<std::string> bystanders{"vault.kdbx.20200101-0000.bak", "other.kdbx.20200101-0000.bak",
                                         "vault.kdbx.20200101-0000.BAK", "vault.kdbx.20200101-0000.bak.tmp"};
  for (const auto& n : bystanders) put(dir / n, "x");
  put(vault, "a");
  for (int m = 0; m < 3; ++m) ASSERT_TRUE(save(fmt::format("v{}", m), 9, m).has_value());
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20200101-0000.bak", "vault.kdbx.20260315-0900.bak",
                                               "vault.kdbx.20260315-0901.bak", "vault.kdbx.20260315-0902.bak"}));

  // keepVersions 2, no vault file now: no version, the oldest of its three goes.
  fs::remove(vault);
  home.settings([](config::AppConfig& c) { c.keepVersions = 2; });
  auto r = save("new", 10, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE((*r)["localVersion"].is_null());
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20200101-0000.bak", "vault.kdbx.20260315-0901.bak",
                                               "vault.kdbx.20260315-0902.bak"}));

  // keepVersions 1 with a file: of its own only the version just made remains.
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  r = save("newer", 10, 5);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20200101-0000.bak", "vault.kdbx.20260315-1005.bak"}));
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1005.bak"), "new");
  for (const auto& n : bystanders) EXPECT_EQ(get(dir / n), "x") << n;
}

// A version this process made and nobody touched since is pruned without
// being read; one rewritten since, even to the same size within the same
// second of a whole-second clock, is somebody else's and stays.
TEST_F(vault_saving, PruningTellsItsOwnUntouchedVersionsWithoutReadingThem) {
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  put(vault, "a");
  ASSERT_TRUE(save("b", 9, 0).has_value());
  {
    fixtures::CountingFs counting;
    files::ScopedFileSystem seam(counting);
    ASSERT_TRUE(save("c", 9, 1).has_value());
    EXPECT_EQ(counting.reads(dir / "vault.kdbx.20260315-0900.bak"), 0);
  }
  EXPECT_EQ(versions(), std::set<std::string>{"vault.kdbx.20260315-0901.bak"});

  fixtures::MountFs mount;
  mount.whole_seconds = true;
  files::ScopedFileSystem seam(mount);
  fixtures::await_next_second();
  ASSERT_TRUE(save("d", 9, 2).has_value());
  const fs::path rewritten = dir / "vault.kdbx.20260315-0902.bak";
  ASSERT_EQ(get(rewritten), "c");
  const int fd = ::open(rewritten.c_str(), O_WRONLY);
  ASSERT_EQ(::write(fd, "C", 1), 1);
  ::close(fd);
  ASSERT_TRUE(save("e", 9, 3).has_value());
  EXPECT_EQ(get(rewritten), "C");
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20260315-0902.bak", "vault.kdbx.20260315-0903.bak"}));
}

TEST_F(vault_saving, ClockSetBackNeverPrunesTheVersionJustMade) {
  // A version whose stamp lies ahead of the clock (made before the clock
  // was set back) sorts first by name.
  put(vault, "v0");
  clock.t = std::chrono::sys_days{std::chrono::year{2027} / std::chrono::January / 1};
  ASSERT_TRUE(vault_save(base64_encode("v1"), vault.string(), clock).has_value());
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  auto r = save("v2", 10, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["localVersion"], "vault.kdbx.20260315-1000.bak");
  EXPECT_EQ((*r)["backup"]["skipped"], "还没有设置备份目录");
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20260315-1000.bak"}));
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1000.bak"), "v1");
}

TEST_F(vault_saving, AClockSetBackOntoAMinuteWithAVersionKeepsWhatTheSaveReplaces) {
  // 11:59 at UTC+1, then the clock goes back an hour (the autumn's change):
  // the next minute reads 11:59 again, and its name holds another state.
  put(vault, "v0");
  {
    fixtures::ScopedEnv east("TZ", "Etc/GMT-1");
    ASSERT_EQ((*save("v1", 10, 59))["localVersion"], "vault.kdbx.20260315-1159.bak");
  }
  auto r = save("v2", 11, 59, 30);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["localVersion"], "vault.kdbx.20260315-1159-2.bak");
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1159.bak"), "v0");
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1159-2.bak"), "v1");
  EXPECT_EQ(list_versions(dir, "vault.kdbx"),
            (std::vector<fs::path>{dir / "vault.kdbx.20260315-1159-2.bak", dir / "vault.kdbx.20260315-1159.bak"}));
  // A state this minute's names already hold is not kept twice.
  put(vault, "v1");
  r = save("v3", 11, 59, 40);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE((*r)["localVersion"].is_null());
  EXPECT_EQ(versions().size(), 2u);
}

TEST_F(vault_saving, AfterATimeZoneChangeTheNewestVersionsStay) {
  // Three saves two hours east of UTC, the program started again in UTC,
  // one more save: its stamp reads two hours earlier than the last ones.
  home.settings([](config::AppConfig& c) { c.keepVersions = 2; });
  {
    fixtures::ScopedEnv east("TZ", "Etc/GMT-2");
    for (int m = 0; m < 3; ++m) {
      auto r = save(fmt::format("v{}", m), 10, m);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20260315-1201.bak", "vault.kdbx.20260315-1202.bak"}));
  auto r = save("v3", 10, 3);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["localVersion"], "vault.kdbx.20260315-1003.bak");
  EXPECT_EQ(list_versions(dir, "vault.kdbx"),
            (std::vector<fs::path>{dir / "vault.kdbx.20260315-1003.bak", dir / "vault.kdbx.20260315-1202.bak"}));
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1003.bak"), "v2");
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1202.bak"), "v1");
  EXPECT_EQ(get(vault), "v3");
  EXPECT_EQ(made_at(dir / "vault.kdbx.20260315-1003.bak"), at(10, 3));
}

TEST_F(vault_saving, InvalidBase64ChangesNothing) {
  put(vault, "v0");
  put(dir / "vault.kdbx.20260101-0000.bak", "old");
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  for (const char* data : {"QQ", "Q", "QU JD", "QUJ="}) {
    SCOPED_TRACE(data);
    clock.t = at(10, 0);
    auto r = vault_save(data, vault.string(), clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "数据不是合法的 base64：" + base64_decode(data).error());
    auto w = vault_write(data, vault.string());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), r.error());
  }
  EXPECT_EQ(get(vault), "v0");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"vault.kdbx", "vault.kdbx.20260101-0000.bak"}));
}

TEST_F(vault_saving, BareFileNameIsRefusedAndNothingIsWritten) {
  const fs::path here = fs::current_path();
  fs::current_path(home.root.path);
  auto r = vault_save(base64_encode("x"), "  vault.kdbx ", clock);
  fs::current_path(here);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "路径没有父目录：vault.kdbx");
  EXPECT_FALSE(present(home.root.path / "vault.kdbx"));
  EXPECT_FALSE(present(home.data));
}

TEST_F(vault_saving, FailedVersionCopyPrunesNothingAndKeepsTheVault) {
  put(vault, "v0");
  for (auto n : {"vault.kdbx.20260101-0000.bak", "vault.kdbx.20260201-0000.bak"}) put(dir / n, n);
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  FaultyFs faulty;
  faulty.fail_open = [&](const char* p) { return is_temp_of(p, dir / "vault.kdbx.20260315-1000.bak") ? EIO : 0; };
  files::ScopedFileSystem seam(faulty);

  auto r = save("v1", 10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "存历史版本失败：" + (dir / "vault.kdbx.20260315-1000.bak").string() +
                           "（Input/output error (os error 5)）");
  EXPECT_EQ(get(vault), "v0");
  EXPECT_EQ(versions().size(), 2u);
  EXPECT_EQ(temps_in(dir), std::vector<std::string>{});
}

TEST_F(vault_saving, AFailedFinalWriteKeepsTheVersionsAsTheyWereAndTheOldContent) {
  put(vault, "v0");
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  ASSERT_TRUE(save("v1", 9, 0).has_value());  // the one earlier state: "v0"

  // The last step of the atomic write, by the seam.
  FaultyFs faulty;
  faulty.fail_rename = [&](const char* from, const char*) { return is_temp_of(from, vault) ? EIO : 0; };
  files::ScopedFileSystem seam(faulty);
  auto r = save("v2", 10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入库文件失败：" + vault.string() + "（Input/output error (os error 5)）");
  EXPECT_EQ(get(vault), "v1");
  // Nothing made, nothing pruned.
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20260315-0900.bak"}));
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-0900.bak"), "v0");
  // The changes that could not be written are not left lying beside the vault.
  EXPECT_EQ(temps_in(dir), std::vector<std::string>{});
}

TEST_F(vault_saving, PathBelowARegularFileFailsWithTheSystemText) {
  put(home.root.path / "plain", "file");
  auto r = vault_write(base64_encode("x"), (home.root.path / "plain" / "vault.kdbx").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入库文件失败：" + (home.root.path / "plain" / "vault.kdbx").string() +
                           "（File exists (os error 17)）");
  EXPECT_EQ(get(home.root.path / "plain"), "file");
}

TEST_F(vault_saving, MirrorsIntoTheBackupFolderAfterTheWrite) {
  const fs::path backup_dir = home.root.path / "backup";
  fs::create_directory(backup_dir);
  home.settings([&](config::AppConfig& c) { c.backupDir = backup_dir.string(); });
  auto r = save("v1", 10, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["backup"]["outcome"]["dest"], (backup_dir / "vault.kdbx").string());
  EXPECT_EQ(get(backup_dir / "vault.kdbx"), "v1");
}

TEST_F(vault_saving, EveryFileHoldingVaultBytesIsTheUsersAlone) {
  const fs::path backup_dir = home.root.path / "backup";
  fs::create_directory(backup_dir);
  home.settings([&](config::AppConfig& c) { c.backupDir = backup_dir.string(); });
  const mode_t old_mask = ::umask(0);  // even with nothing masked
  ASSERT_TRUE(save("v1", 10, 0).has_value());  // new vault, new backup copy
  ASSERT_TRUE(save("v2", 10, 1).has_value());  // versions of both
  ASSERT_TRUE(vault_write(base64_encode("export"), (home.root.path / "export.kdbx").string()).has_value());
  ::umask(old_mask);
  const auto mode = [](const fs::path& p) {
    struct ::stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const fs::path& p : {vault, dir / "vault.kdbx.20260315-1001.bak", backup_dir / "vault.kdbx",
                            backup_dir / "vault.kdbx.20260315-1001.bak", home.root.path / "export.kdbx"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(mode(p), 0600u);
  }

  // A vault another program made 0640 stays so, and so does its backup copy.
  ASSERT_EQ(::chmod(vault.c_str(), 0640), 0);
  ASSERT_EQ(::chmod((backup_dir / "vault.kdbx").c_str(), 0640), 0);
  ASSERT_TRUE(save("v3", 10, 2).has_value());
  EXPECT_EQ(mode(vault), 0640u);
  EXPECT_EQ(mode(backup_dir / "vault.kdbx"), 0640u);
  EXPECT_EQ(mode(dir / "vault.kdbx.20260315-1002.bak"), 0600u);
}

// ---------------------------------------------------------------- the file expected

// What this program last wrote, then another program's write before the next save.
struct vault_expecting : vault_saving {
  const fs::path backup_dir = home.root.path / "backup";
  std::string ours = content_token("ours");

  void SetUp() override {
    fs::create_directory(backup_dir);
    home.settings([&](config::AppConfig& c) { c.backupDir = backup_dir.string(); });
  }
  VaultAnswer save_expecting(const std::string& content, std::optional<std::string> token, bool keep = false) {
    clock.t = at(10, 0, 40);
    return vault_save(base64_encode(content), vault.string(), clock, Expected{std::move(token), keep});
  }
  // The sentence, and the kind by which the page knows it.
  Failure changed() const {
    return Failure("库文件已被其他程序修改，没有覆盖：" + vault.string(), failure_kind::VAULT_CHANGED);
  }
};

TEST(vault_token, IsTheSha256OfTheBytes) {
  EXPECT_EQ(content_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(content_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(vault_expecting, AFileAsExpectedOrMissingIsWritten) {
  struct Case { const char* name; std::optional<std::string> on_disk; std::optional<std::string> token; };
  const Case cases[] = {
      {"what this program wrote", "ours", content_token("ours")},
      {"a new vault, no file yet", std::nullopt, NO_FILE},
      {"gone since: nothing there to lose", std::nullopt, content_token("ours")},
      {"no token: unchecked", "anything", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(vault);
    if (c.on_disk) put(vault, *c.on_disk);
    auto r = save_expecting("new", c.token);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE((*r)["keptCopy"].is_null());
    EXPECT_EQ((*r)["token"], content_token("new"));
    EXPECT_EQ(get(vault), "new");
  }
}

TEST_F(vault_expecting, AnotherProgramsContentIsNeitherReplacedVersionedNorMirrored) {
  put(vault, "ours");
  ASSERT_TRUE(save_expecting("ours", ours).has_value());  // the mirror's copy, no version yet
  put(vault, "theirs");
  const auto before = names_in(dir);
  const auto backup_before = names_in(backup_dir);

  struct Case { const char* name; std::string token; };
  for (const Case& c : {Case{"an older content", ours}, Case{"a new vault where a file appeared", NO_FILE}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_expecting("mine", c.token), std::unexpected(changed()));
    EXPECT_EQ(get(vault), "theirs");
    EXPECT_EQ(names_in(dir), before);
    EXPECT_EQ(names_in(backup_dir), backup_before);
    EXPECT_EQ(get(backup_dir / "vault.kdbx"), "ours");
  }
  // The plain write of a rebuild's old content is held to it the same way.
  EXPECT_EQ(vault_write(base64_encode("mine"), vault.string(), Expected{ours, false}), std::unexpected(changed()));
  EXPECT_EQ(get(vault), "theirs");
}

TEST_F(vault_expecting, KeepingTheirsCopiesThemBesideTheVaultThenWrites) {
  put(vault, "theirs");
  auto r = save_expecting("mine", ours, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  const fs::path kept = dir / "vault-其他程序的版本-20260315-100040.kdbx";
  EXPECT_EQ((*r)["keptCopy"], kept.string());
  EXPECT_EQ(get(kept), "theirs");
  EXPECT_EQ(get(vault), "mine");
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1000.bak"), "theirs");

  // A second one in the same second takes the next free name; pruning to one
  // version leaves both copies alone.
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  put(vault, "theirs again");
  r = save_expecting("mine again", ours, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["keptCopy"], (dir / "vault-其他程序的版本-20260315-100040-2.kdbx").string());
  EXPECT_EQ(get(kept), "theirs");
  EXPECT_EQ(get(dir / "vault-其他程序的版本-20260315-100040-2.kdbx"), "theirs again");

  // Content as expected needs no copy.
  r = save_expecting("mine once more", content_token("mine again"), true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE((*r)["keptCopy"].is_null());
}

TEST_F(vault_expecting, AWriteThatFailsAfterKeepingTheirsNamesTheCopyAndTheNextTryMakesNoOther) {
  put(vault, "theirs");
  const fs::path kept = dir / "vault-其他程序的版本-20260315-100040.kdbx";
  {
    FaultyFs faulty;
    faulty.fail_rename = [&](const char* from, const char*) { return is_temp_of(from, vault) ? EIO : 0; };
    files::ScopedFileSystem seam(faulty);
    auto r = save_expecting("mine", ours, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "写入库文件失败：" + vault.string() + "（Input/output error (os error 5)）；其他程序写的内容已另存为 " +
                             kept.string());
    // The page takes the copy from beside the sentence, never out of it.
    EXPECT_EQ(r.error().kinds, std::vector<std::string>{failure_kind::THEIRS_KEPT});
    EXPECT_EQ(r.error().kept_copy, kept.string());
  }
  EXPECT_EQ(get(kept), "theirs");
  EXPECT_EQ(get(vault), "theirs");

  auto r = save_expecting("mine", ours, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["keptCopy"], kept.string());
  EXPECT_EQ(get(vault), "mine");
  std::vector<std::string> copies;
  for (const auto& n : names_in(dir))
    if (n.find(THEIRS_COPY) != std::string::npos) copies.push_back(n);
  EXPECT_EQ(copies, std::vector<std::string>{kept.filename().string()});
}

// A program that writes while the save is under way (here: as the version is
// being copied) is caught just before the rename.
TEST_F(vault_expecting, AWriteDuringTheSaveStopsItBeforeTheRename) {
  put(vault, "v0");
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  ASSERT_TRUE(save("ours", 9, 0).has_value());  // the one earlier state: "v0"
  const auto versions_before = versions();
  FaultyFs faulty;
  bool wrote = false;
  faulty.fail_open = [&](const char* p) {
    if (!wrote && is_temp_of(p, dir / "vault.kdbx.20260315-1000.bak")) {
      wrote = true;
      put(vault, "theirs, meanwhile");
    }
    return 0;
  };
  files::ScopedFileSystem seam(faulty);
  EXPECT_EQ(save_expecting("mine", ours), std::unexpected(changed()));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(get(vault), "theirs, meanwhile");
  EXPECT_EQ(temps_in(dir), std::vector<std::string>{});
  // The save did not land: nothing made, nothing pruned.
  EXPECT_EQ(versions(), versions_before);
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-0900.bak"), "v0");
}

// The open file's owner: while the vault is as this program read or wrote
// it, a save asks the disk for its status only. No read of the vault file
// (the check, the version and the mirror work from the bytes in hand), and
// three writes of the settings: what the save is about to write (the
// version and the mirror's copy, in one), the record of the version made,
// the mirror's.
TEST_F(vault_expecting, ASaveOfTheFileAsItWasLeftReadsNothingOfIt) {
  put(vault, "ours");
  // Elsewhere (an older kernel, another file system) a save right after a
  // save reads the file once, as it must.
  if (struct ::stat st {}; ::stat(vault.c_str(), &st) != 0 || files::stamp_of(st, vault).grain_ns != 0)
    GTEST_SKIP() << "the test folder's file system has no fine-grained change times";
  ASSERT_TRUE(vault_read(vault.string(), true).has_value());  // the unlock's read
  fixtures::CountingFs counting;
  files::ScopedFileSystem seam(counting);
  std::string token = ours;
  for (const std::string content : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(content);
    counting.reset();
    auto r = save_expecting(content, token);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE((*r)["backup"]["error"].is_null()) << (*r)["backup"]["error"];
    EXPECT_EQ(counting.reads(vault), 0);
    // The intents, the versions' record, then the mirror's.
    EXPECT_EQ(counting.renames(home.data / "config.json"), 3);
    EXPECT_EQ(get(vault), content);
    EXPECT_EQ(get(backup_dir / "vault.kdbx"), content);
    token = (*r)["token"].get<std::string>();
  }
  // The minute's versions hold what was there before its first save.
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1000.bak"), "ours");
  EXPECT_EQ(get(backup_dir / "vault.kdbx.20260315-1000.bak"), "v1");
}

// Another program's write after this program's own is told by the file's
// identity, read, and refused when its content is not what the page expects.
TEST_F(vault_expecting, AnotherProgramsWriteAfterThisProgramsIsReadAndRefused) {
  const auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  struct ::stat mine {};
  const auto keep_time = [&](const fs::path& p) {
    const timespec times[2] = {mine.st_atim, mine.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* change;
    std::optional<std::string> theirs;  // none: the content stays this program's
    std::function<void()> make;
  };
  const Case cases[] = {
      {"rewritten in place to the same size, its time put back", "OURS", [&] {
         const int fd = ::open(vault.c_str(), O_WRONLY);
         ASSERT_EQ(::write(fd, "OURS", 4), 4);
         ::close(fd);
         keep_time(vault);
       }},
      {"another file of the same size renamed over it, its times copied", "ouRS", [&] {
         put(dir / "next.part", "ouRS");
         keep_time(dir / "next.part");
         fs::rename(dir / "next.part", vault);
       }},
      {"only touched, its time put back", std::nullopt, [&] { keep_time(vault); }},
  };
  fixtures::CountingFs counting;
  files::ScopedFileSystem seam(counting);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove(vault);
    ASSERT_TRUE(save_expecting("ours", NO_FILE).has_value());
    ASSERT_EQ(::stat(vault.c_str(), &mine), 0);
    tick();
    c.make();
    counting.reset();
    auto r = save_expecting("mine", ours);
    EXPECT_EQ(counting.reads(vault), 1);
    if (c.theirs) {
      EXPECT_EQ(r, std::unexpected(changed()));
      EXPECT_EQ(get(vault), *c.theirs);
      EXPECT_EQ(get(backup_dir / "vault.kdbx"), "ours");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(get(vault), "mine");
    }
  }
}

// Where the times are whole seconds (sshfs, FAT), another program's write of
// the same size in the same second keeps the file's identity: the content
// tells, at the check before the write and at the one before the rename,
// and the other program's bytes stay in the vault file.
TEST_F(vault_expecting, OnWholeSecondTimesASameSizeWriteInTheSameSecondIsSeen) {
  fixtures::MountFs mount;
  mount.whole_seconds = true;
  files::ScopedFileSystem seam(mount);
  const auto write_in_place = [&] {
    const int fd = ::open(vault.c_str(), O_WRONLY);
    ASSERT_EQ(::write(fd, "OURS", 4), 4);
    ::close(fd);
  };
  enum When { Never, BeforeTheSave, WhileItIsWritten };
  struct Case { const char* name; When when; };
  for (const Case& c : {Case{"after this program's save, before the next", BeforeTheSave},
                        Case{"while the next save writes its file", WhileItIsWritten},
                        Case{"not at all: the save goes on", Never}}) {
    SCOPED_TRACE(c.name);
    fs::remove(vault);
    fixtures::await_next_second();
    ASSERT_TRUE(save_expecting("ours", NO_FILE).has_value());
    const auto before = names_in(dir);
    if (c.when == BeforeTheSave) write_in_place();
    bool wrote = false;
    mount.before_open = [&](const char* p) {
      if (c.when == WhileItIsWritten && !wrote && is_temp_of(p, vault)) {
        wrote = true;
        write_in_place();
      }
    };
    const auto r = save_expecting("mine", ours);
    mount.before_open = nullptr;
    if (c.when == Never) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(get(vault), "mine");
      continue;
    }
    EXPECT_EQ(r, std::unexpected(changed()));
    EXPECT_EQ(get(vault), "OURS");
    EXPECT_EQ(names_in(dir), before);
    EXPECT_EQ(get(backup_dir / "vault.kdbx"), "ours");
  }
}

// On a mount whose change time is the modification time (rclone's FUSE
// with nanosecond times, sshfs with whole seconds, FAT), a program that
// rewrites the vault in place to the same size and puts its time back
// (`rsync --inplace -t`, `touch -r`) leaves every number of its status as it
// was, however long after this program's look: the content tells, and the
// save is refused with their bytes still in the file. A file that was only
// touched back is still this program's, and the save goes on.
TEST_F(vault_expecting, WhereTimesCanBePutBackARewriteWithItsTimeRestoredIsSeen) {
  struct Mount {
    const char* name;
    long type;
    bool whole_seconds;
  };
  const Mount mounts[] = {{"FUSE, nanosecond times", fixtures::MountFs::FUSE_MAGIC, false},
                          {"FUSE, whole seconds", fixtures::MountFs::FUSE_MAGIC, true},
                          {"FAT", fixtures::MountFs::MSDOS_MAGIC, true}};
  fixtures::MountFs mount;
  mount.ctime_is_mtime = true;
  files::ScopedFileSystem seam(mount);
  for (const Mount& m : mounts) {
    for (const bool rewritten : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", m.name, rewritten ? "rewritten" : "only touched"));
      mount.fs_type = m.type;
      mount.whole_seconds = m.whole_seconds;
      fs::remove(vault);
      ASSERT_TRUE(save_expecting("ours", NO_FILE).has_value());
      // Long ago by its times, so that no look at it is within a step of them.
      const timespec long_ago{1'700'000'000, m.whole_seconds ? 0 : 250'000'000};
      ASSERT_TRUE(fixtures::set_mtime(vault, long_ago));
      ASSERT_TRUE(vault_read(vault.string(), true).has_value());  // the unlock's read
      if (rewritten) {
        const int fd = ::open(vault.c_str(), O_WRONLY);
        ASSERT_EQ(::write(fd, "OURS", 4), 4);
        ::close(fd);
      }
      ASSERT_TRUE(fixtures::set_mtime(vault, long_ago));
      const auto r = save_expecting("mine", ours);
      if (!rewritten) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(get(vault), "mine");
        continue;
      }
      EXPECT_EQ(r, std::unexpected(changed()));
      EXPECT_EQ(get(vault), "OURS");
      EXPECT_EQ(get(backup_dir / "vault.kdbx"), "ours");
    }
  }
}

// A writer woken by the rename (inotify) may write into the file before the
// renaming program looks at it again: what is remembered as this program's
// write is the status of its own file before the rename, so the next save
// reads that write and is refused. On ext4 the change times are fine-grained;
// a FUSE mount's are not, and the status the rename left is never proof there.
TEST_F(vault_expecting, AWriteRightAfterTheRenameIsNotTakenForThisProgramsOwn) {
  fixtures::MountFs mount;
  files::ScopedFileSystem seam(mount);
  struct Case { const char* name; std::optional<long> type; };
  for (const Case& c : {Case{"the real file system", std::nullopt}, Case{"a FUSE mount", fixtures::MountFs::FUSE_MAGIC}}) {
    SCOPED_TRACE(c.name);
    fs::remove(vault);
    mount.fs_type = c.type;
    bool wrote = false;
    mount.after_rename = [&](const char* to) {
      if (wrote || vault != to) return;
      wrote = true;
      const int fd = ::open(to, O_WRONLY);
      ASSERT_EQ(::write(fd, "OURS", 4), 4);
      ::close(fd);
    };
    ASSERT_TRUE(save_expecting("ours", NO_FILE).has_value());
    mount.after_rename = nullptr;
    ASSERT_TRUE(wrote);
    EXPECT_EQ(save_expecting("mine", ours), std::unexpected(changed()));
    EXPECT_EQ(get(vault), "OURS");
  }
}

// ---------------------------------------------------------------- read, write, info

TEST_F(vault_saving, ReadAndWrite) {
  auto missing = vault_read(vault.string());
  EXPECT_EQ(missing, std::unexpected("库文件不存在：" + vault.string()));
  auto folder = vault_read(dir.parent_path().string());
  EXPECT_EQ(folder, std::unexpected("读取库文件失败：" + dir.parent_path().string() + "（Is a directory (os error 21)）"));

  auto empty = vault_write("", vault.string());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(vault_read(vault.string()), ordered_json(""));

  put(vault, "v0");
  ASSERT_TRUE(vault_write(base64_encode("export"), vault.string()).has_value());
  EXPECT_EQ(vault_read(" " + vault.string() + "\u3000"), ordered_json(base64_encode("export")));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"vault.kdbx"}));  // no version from a write
}

TEST_F(vault_saving, InfoSetPathAndVersions) {
  const std::string def = (home.data / "vault.kdbx").string();
  EXPECT_EQ(vault_default_path(), def);

  auto info = vault_info("   ");
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"path", "exists", "size", "modifiedAt", "configured", "kind", "head", "identity", "defaultPath"}));
  EXPECT_EQ(info["path"], def);
  EXPECT_EQ(info["defaultPath"], def);
  EXPECT_EQ(info["exists"], false);
  EXPECT_EQ(info["size"], 0);
  EXPECT_TRUE(info["modifiedAt"].is_null());
  EXPECT_EQ(info["configured"], false);

  put(vault, "12345");
  ::utimensat(AT_FDCWD, vault.c_str(), std::array<timespec, 2>{timespec{0, 0}, timespec{1700000000, 987654321}}.data(), 0);
  auto set = vault_set_path(vault.string());
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ((*set)["path"], vault.string());
  EXPECT_EQ((*set)["size"], 5);
  EXPECT_EQ((*set)["modifiedAt"], 1700000000987ull);
  EXPECT_EQ((*set)["configured"], true);
  EXPECT_EQ(vault_info(std::nullopt)["configured"], true);
  EXPECT_EQ(vault_info(vault.string())["configured"], false);
  EXPECT_EQ(vault_default_path(), def);  // not moved by the record

  auto cleared = vault_set_path(std::nullopt);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ((*cleared)["path"], def);
  EXPECT_EQ((*cleared)["configured"], false);
  auto spelled = vault_set_path(def);
  EXPECT_EQ((*spelled)["configured"], true);

  put(dir / "vault.kdbx.20260101-0000.bak", "abc");
  put(dir / "vault.kdbx.20260201-0000.bak", "abcd");
  auto versions = vault_versions(vault.string());
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(keys_of(versions[0]), (std::vector<std::string>{"path", "name", "size", "modifiedAt"}));
  EXPECT_EQ(versions[0]["name"], "vault.kdbx.20260201-0000.bak");
  EXPECT_EQ(versions[0]["path"], (dir / "vault.kdbx.20260201-0000.bak").string());
  EXPECT_EQ(versions[0]["size"], 4);
  EXPECT_EQ(vault_versions((home.root.path / "nowhere" / "vault.kdbx").string()), ordered_json::array());
  EXPECT_EQ(vault_versions("vault.kdbx"), ordered_json::array());
}

TEST_F(vault_saving, SetPathFailureKeepsTheSettings) {
  home.settings([](config::AppConfig& c) { c.keepVersions = 7; });
  FaultyFs faulty;
  faulty.fail_open = [&](const char* p) { return is_temp_of(p, home.data / "config.json") ? EIO : 0; };
  files::ScopedFileSystem seam(faulty);
  auto r = vault_set_path(vault.string());
  EXPECT_EQ(r, std::unexpected(std::string("记下库位置失败：Input/output error (os error 5)")));
  EXPECT_FALSE(config::load_config(home.data).lastOpenedVault.has_value());
}

// What stands at the path, known before any password: the page tells a
// folder or a foreign file from a vault at once.
TEST(vault_file_kind, KindAndFirstBytes) {
  TempDir dir;
  const fs::path folder = dir.path / "folder.kdbx";
  fs::create_directory(folder);
  put(dir.path / "text.kdbx", "hello, not a vault");
  put(dir.path / "short.kdbx", "\x03\xd9");
  put(dir.path / "empty.kdbx", "");
  put(dir.path / "vault.kdbx", std::string("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5\x01\x00\x04\x00", 12));
  ::mkfifo((dir.path / "pipe.kdbx").c_str(), 0600);
  put(dir.path / "locked.kdbx", "secret");
  ::chmod((dir.path / "locked.kdbx").c_str(), 0);
  struct Case {
    const char* name;
    ordered_json kind;
    ordered_json head;
  };
  const bool root = ::geteuid() == 0;  // root reads a file of mode 0 all the same
  const Case cases[] = {
      {"missing.kdbx", nullptr, nullptr},
      {"folder.kdbx", "folder", nullptr},
      {"text.kdbx", "file", "68656c6c6f2c206e"},
      {"short.kdbx", "file", "03d9"},
      {"empty.kdbx", "file", ""},
      {"vault.kdbx", "file", "03d9a29a67fb4bb5"},
      {"pipe.kdbx", "other", nullptr},
      {"locked.kdbx", "file", root ? ordered_json("736563726574") : ordered_json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = vault_info((dir.path / c.name).string());
    EXPECT_EQ(info["kind"], c.kind);
    EXPECT_EQ(info["head"], c.head);
  }
}

// Which file stands at the path, in which state: what a read ahead of the
// unlock is compared by when the password is in.
TEST(vault_file_identity, TellsEveryChangeThatKeepsSizeAndTime) {
  TempDir dir;
  const fs::path file = dir.path / "vault.kdbx";
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1700000000, 123456789}};
  const auto keep_time = [&](const fs::path& p) { ::utimensat(AT_FDCWD, p.c_str(), times.data(), 0); };
  put(file, "AAAA");
  keep_time(file);
  // The change time moves by the clock's tick, which may be coarser than the steps here.
  const auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };

  struct Case {
    const char* change;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"another file of the same size renamed over it, its times copied", [&] {
         put(dir.path / "next.part", "BBBB");
         keep_time(dir.path / "next.part");
         fs::rename(dir.path / "next.part", file);
       }},
      {"rewritten in place, its time put back", [&] {
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_EQ(::write(fd, "CCCC", 4), 4);
         ::close(fd);
         keep_time(file);
       }},
      {"only touched", [&] { keep_time(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const auto before = vault_info(file.string());
    ASSERT_TRUE(before["identity"].is_string());
    // A read answers the facts of the file it read, the information's own, with its bytes.
    const auto read = vault_read(file.string(), true);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(keys_of(*read), (std::vector<std::string>{"path", "exists", "size", "modifiedAt", "configured", "kind", "head", "identity", "bytes"}));
    EXPECT_EQ((*read)["identity"], before["identity"]);
    auto facts = *read;
    facts.erase("bytes");
    EXPECT_EQ(facts, before);
    EXPECT_EQ(vault_info(file.string())["identity"], before["identity"]);
    tick();
    c.make();
    const auto after = vault_info(file.string());
    EXPECT_EQ(std::pair(after["size"], after["modifiedAt"]), std::pair(before["size"], before["modifiedAt"]));
    EXPECT_NE(after["identity"], before["identity"]);
  }
  fs::create_directory(dir.path / "folder");
  for (const char* none : {"missing.kdbx", "folder"}) EXPECT_TRUE(vault_info((dir.path / none).string())["identity"].is_null()) << none;
}

TEST(vault_path_texts, InvalidUtf8BecomesReplacementCharacters) {
  TempDir dir;
  const fs::path odd = dir.path / "v\xff\xfe.kdbx";
  put(odd, "x");
  auto info = file_info(odd, false);
  EXPECT_EQ(info["path"], (dir.path / "v\uFFFD\uFFFD.kdbx").string());
  EXPECT_EQ(info["exists"], true);
}

// ---------------------------------------------------------------- a full disk, two writers, a version as a vault

// A real file system of a few hundred KiB (tmpfs; mounting needs root, as
// the CI has): none when it cannot be mounted here.
struct SmallDisk {
  TempDir at;
  bool mounted = false;
  explicit SmallDisk(const char* size) {
    mounted = ::mount("tmpfs", at.path.c_str(), "tmpfs", 0, fmt::format("size={},mode=0700", size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) (void)::umount2(at.path.c_str(), MNT_DETACH);
  }
};

TEST_F(vault_saving, AFullDiskChangesNoVersion) {
  SmallDisk disk("256k");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs here (needs root)";
  dir = disk.at.path / "vaults";
  vault = dir / "vault.kdbx";
  home.settings([](config::AppConfig& c) { c.keepVersions = 1; });
  put(vault, std::string(60 * 1024, '0'));
  ASSERT_TRUE(save(std::string(60 * 1024, '1'), 9, 0).has_value());  // version 09:00 holds the 0s

  // A larger vault does not fit beside the file and the new version.
  auto r = save(std::string(150 * 1024, '2'), 10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入库文件失败：" + vault.string() + "（No space left on device (os error 28)）");
  EXPECT_TRUE(get(vault) == std::string(60 * 1024, '1'));
  EXPECT_EQ(versions(), (std::set<std::string>{"vault.kdbx.20260315-0900.bak"}));
  EXPECT_TRUE(get(dir / "vault.kdbx.20260315-0900.bak") == std::string(60 * 1024, '0'));
  EXPECT_EQ(temps_in(dir), std::vector<std::string>{});
}

// Two copies of the program on two data folders naming one vault file, both
// saving over the state they read at the same moment, round after round:
// one is answered ok, the other refused with the conflict's words, and the
// file holds the one answered ok.
TEST_F(vault_saving, OfTwoWritersOfOneFileAtMostOneIsAnsweredOk) {
  const fs::path other_data = home.root.path / "data2";
  const std::string changed_prefix = "库文件已被其他程序修改，没有覆盖：";
  int both_ok = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const std::string base = fmt::format("base {} {}", round, std::string(64 * 1024, 'b'));
    put(vault, base);
    const std::string mine = fmt::format("parent {}", round), theirs = fmt::format("child {}", round);
    clock.t = at(9, 0) + std::chrono::minutes(round);
    int go[2], told[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("VAULT_HOME", other_data.c_str(), 1);
      char c = 0;
      (void)!::read(go[0], &c, 1);
      const auto r = save_locally(theirs, vault.string(), clock, Expected{content_token(base), false});
      const char answer = r ? 'o' : r.error().message.starts_with(changed_prefix) ? 'c' : 'e';
      (void)!::write(told[1], &answer, 1);
      ::_exit(0);
    }
    (void)!::write(go[1], "g", 1);
    const auto r = save_locally(mine, vault.string(), clock, Expected{content_token(base), false});
    char answer = 0;
    ASSERT_EQ(::read(told[0], &answer, 1), 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], told[0], told[1]}) ::close(fd);
    const char mine_answer = r ? 'o' : r.error().message.starts_with(changed_prefix) ? 'c' : 'e';
    ASSERT_NE(mine_answer, 'e') << r.error();
    ASSERT_NE(answer, 'e');
    if (mine_answer == 'o' && answer == 'o') {
      ++both_ok;
      continue;
    }
    ASSERT_EQ(std::set<char>({mine_answer, answer}), std::set<char>({'o', 'c'}));
    EXPECT_EQ(get(vault), mine_answer == 'o' ? mine : theirs);
  }
  EXPECT_EQ(both_ok, 0);
}

// A history version opened as a vault and saved: the original vault's
// pruning leaves it alone on both sides, and its mirror never replaces the
// backup folder's version of that name.
TEST_F(vault_saving, AVersionSavedAsAVaultTakesNoPartInTheOriginalsVersions) {
  const fs::path backup_dir = home.root.path / "backup";
  fs::create_directory(backup_dir);
  home.settings([&](config::AppConfig& c) {
    c.backupDir = backup_dir.string();
    c.keepVersions = 2;
  });
  put(vault, "v0");
  for (int m = 47; m <= 49; ++m) ASSERT_TRUE(save(fmt::format("v{}", m - 46), 10, m).has_value());
  const std::string version = "vault.kdbx.20260315-1048.bak";
  ASSERT_EQ(get(dir / version), "v1");
  ASSERT_EQ(get(backup_dir / version), "v1");

  clock.t = at(10, 51);
  auto r = vault_save(base64_encode("edited"), (dir / version).string(), clock);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["localVersion"], version + ".20260315-1051.bak");
  EXPECT_EQ((*r)["backup"]["error"],
            fmt::format(fmt::runtime(backup::FOREIGN_COPY), (backup_dir / version).string()));
  EXPECT_EQ(get(backup_dir / version), "v1");

  // The real vault saved again: its newest real versions stay, the edited one too.
  ASSERT_TRUE(save("v4", 10, 52).has_value());
  EXPECT_EQ(versions(), (std::set<std::string>{version, "vault.kdbx.20260315-1049.bak", "vault.kdbx.20260315-1052.bak"}));
  EXPECT_EQ(get(dir / version), "edited");
  EXPECT_EQ(get(dir / "vault.kdbx.20260315-1049.bak"), "v2");
  EXPECT_TRUE(present(backup_dir / "vault.kdbx.20260315-1049.bak"));
  EXPECT_TRUE(present(backup_dir / "vault.kdbx.20260315-1052.bak"));
}

}  // namespace
