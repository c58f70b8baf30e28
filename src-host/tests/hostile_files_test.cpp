// Paths that cannot name a file (a NUL byte) and files that are not regular
// (devices, FIFOs, links to them, oversized files): refused with a clear
// message, nothing written, nothing blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <string>

#include "settings/config.h"
#include "bridge/dispatch.h"
#include "core/files.h"
#include "vault/vault.h"
#include "vault_fixture.h"

using nlohmann::json;
using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;
using vt::get;
using vt::Home;
using vt::names_in;
using vt::put;

// Every name and byte below the data folder, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    out[p.string()] = it->is_regular_file() ? get(p) : "<not a file>";
  }
  return out;
}

// The answer of a command, as the page gets it; fails the test when it
// does not come within 10 s (the old code blocked on a FIFO for ever).
std::string answer(std::string_view name, const json& args) {
  auto got = std::async(std::launch::async, [&] { return dispatch_command(name, args, Managed{}); });
  if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    std::abort();  // the blocked thread cannot be joined
  }
  auto r = got.get();
  if (!r) return "<unknown command>";
  return *r ? "ok " + r->value().dump() : r->error().message;
}

std::string b64(const std::string& s) { return base64_encode(s); }

class Hostile : public ::testing::Test {
 protected:
  Home home;
  fs::path vault = home.data / "vault.kdbx";
  void SetUp() override { put(vault, "old vault"); }
};

TEST_F(Hostile, EveryCommandRefusesAPathWithANul) {
  const std::string nul = vault.string() + "\0.x"s;
  const std::string shown = "路径里有空字符（NUL），不能用作文件名：" + vault.string() + "\\0.x";
  struct Case {
    const char* name;
    json args;
  };
  const Case cases[] = {
      {"vault_info", {{"path", nul}}},
      {"vault_read", {{"path", nul}}},
      {"vault_write", {{"data", b64("new")}, {"path", nul}}},
      {"vault_save", {{"data", b64("new")}, {"path", nul}}},
      {"vault_set_path", {{"path", nul}}},
      {"vault_versions", {{"path", nul}}},
      {"vault_move_check", {{"dir", (home.data / "b").string() + "\0x"s}}},
      {"vault_move", {{"dir", (home.data / "b").string() + "\0x"s}}},
  };
  const auto before = snapshot(home.root.path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = answer(c.name, c.args);
    if (std::string_view(c.name).starts_with("vault_move"))
      EXPECT_EQ(got, "路径里有空字符（NUL），不能用作文件名：" + (home.data / "b").string() + "\\0x");
    else
      EXPECT_EQ(got, shown);
    EXPECT_EQ(snapshot(home.root.path), before);
  }
}

TEST_F(Hostile, TheSettingsNeverHoldAPathWithANul) {
  // Through the page: refused, the file stays as it was.
  home.settings([](config::AppConfig&) {});
  const std::string before = get(home.data / "config.json");
  EXPECT_EQ(answer("settings_update", {{"patch", {{"backupDir", "/b\0c"s}}}}),
            "路径里有空字符（NUL），不能用作文件名：/b\\0c");
  EXPECT_EQ(get(home.data / "config.json"), before);

  // In the file: such a file reads as the defaults (the vault location
  // falls back to the default vault instead of a cut path).
  for (const char* key : {"lastOpenedVault", "backupDir"}) {
    SCOPED_TRACE(key);
    put(home.data / "config.json",
        R"({"autoLockMinutes": 1, "clipboardClearSeconds": 30, "kdfPreset": "均衡", "backupAuto": true,
            "keepVersions": 10, "lockOnSleep": true, ")" + std::string(key) + R"(": "/x/v.kdbx\u0000.y"})");
    const auto c = config::load_config(home.data);
    EXPECT_EQ(c.autoLockMinutes, 5u);
    EXPECT_FALSE(c.lastOpenedVault.has_value());
    EXPECT_FALSE(c.backupDir.has_value());
  }

  // And nothing writes such a record.
  config::AppConfig bad;
  bad.lastOpenedVault = "/x\0y"s;
  EXPECT_EQ(config::save_config(home.data, bad).error(), files::PATH_HAS_NUL);
}

TEST_F(Hostile, HelpersRefuseANulBeforeAnySystemCall) {
  const fs::path cut = fs::path(vault.string() + "\0.x"s);
  EXPECT_EQ(files::read_file(cut).error().message, files::PATH_HAS_NUL);
  EXPECT_EQ(files::write_atomic(cut, std::string_view("x")).error(), files::PATH_HAS_NUL);
  EXPECT_EQ(files::copy_atomic(vault, cut).error(), files::PATH_HAS_NUL);
  EXPECT_EQ(files::create_dir_all(fs::path((home.data / "d").string() + "\0e"s)).error(), files::PATH_HAS_NUL);
  EXPECT_EQ(get(vault), "old vault");
  EXPECT_EQ(names_in(home.data), (std::set<std::string>{"vault.kdbx"}));
}

TEST_F(Hostile, OnlyRegularFilesAreRead) {
  const fs::path fifo = home.data / "fifo.kdbx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_zero = home.data / "zero.kdbx";
  fs::create_symlink("/dev/zero", to_zero);
  const fs::path to_fifo = home.data / "to-fifo.kdbx";
  fs::create_symlink(fifo, to_fifo);
  for (const fs::path& p : {fs::path("/dev/zero"), fs::path("/dev/null"), fifo, to_zero, to_fifo}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(files::read_file(p).error().message, files::NOT_REGULAR);
    EXPECT_EQ(answer("vault_read", {{"path", p.string()}}),
              "读取库文件失败：" + p.string() + "（不是普通文件）");
  }
  // A folder keeps the system's own words.
  EXPECT_EQ(files::read_file(home.data).error().message, "Is a directory (os error 21)");
}

// The head the page is shown is read only from a regular file: a FIFO
// would hold the file worker, and every file command after it, for ever.
TEST_F(Hostile, TheHeadIsReadOnlyFromARegularFile) {
  const fs::path fifo = home.data / "fifo.kdbx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = home.data / "folder.kdbx";
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    std::string refusal;
  };
  const Case cases[] = {{fifo, files::NOT_REGULAR},
                        {"/dev/zero", files::NOT_REGULAR},
                        {folder, "Is a directory (os error 21)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(files::read_head(c.path, 8).error().message, c.refusal);
    // The worker is free for the next command.
    EXPECT_EQ(answer("vault_read", json::object()), "ok " + json(b64("old vault")).dump());
  }
  EXPECT_EQ(*files::read_head(vault, 3), "old");
  EXPECT_EQ(*files::read_head(vault, 100), "old vault");
}

TEST_F(Hostile, OnlyRegularFilesAreReplaced) {
  const fs::path fifo = home.data / "fifo.kdbx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_zero = home.data / "zero.kdbx";
  fs::create_symlink("/dev/zero", to_zero);
  for (const fs::path& p : {fifo, to_zero}) {
    SCOPED_TRACE(p.string());
    const auto before = names_in(home.data);
    EXPECT_EQ(answer("vault_save", {{"data", b64("new")}, {"path", p.string()}}),
              "写入库文件失败：" + p.string() + "（不是普通文件）");
    EXPECT_EQ(answer("vault_write", {{"data", b64("new")}, {"path", p.string()}}),
              "写入库文件失败：" + p.string() + "（不是普通文件）");
    EXPECT_EQ(names_in(home.data), before);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(fs::read_symlink(to_zero), "/dev/zero");
}

TEST_F(Hostile, TheTemporarySiblingIsNeverALinkOrAFifo) {
  // Whatever stands under a name drawn for a temporary file (a link to
  // another file, a FIFO) is passed over for another new name; the fixed
  // name of earlier builds is not used at all.
  const fs::path elsewhere = home.root.path / "elsewhere.txt";
  put(elsewhere, "not yours");
  const fs::path old_name = home.data / "vault.kdbx.tmp";
  const fs::path link = home.data / "vault.kdbx.0a1b2c3d.tmp";
  const fs::path fifo = home.data / "vault.kdbx.0a1b2c3e.tmp";
  fs::create_symlink(elsewhere, old_name);
  fs::create_symlink(elsewhere, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first names the write draws are the planted ones.
  struct Planted : files::FileSystem {
    std::vector<fs::path> names;
    int open(const char* p, int flags, mode_t mode) override {
      if ((flags & O_CREAT) == 0 || names.empty()) return FileSystem::open(p, flags, mode);
      const fs::path taken = names.front();
      names.erase(names.begin());
      return FileSystem::open(taken.c_str(), flags, mode);
    }
  } planted;
  planted.names = {link, fifo};
  {
    files::ScopedFileSystem seam(planted);
    ASSERT_TRUE(files::write_atomic(vault, std::string_view("new")));
  }
  EXPECT_TRUE(planted.names.empty());
  EXPECT_EQ(get(vault), "new");
  EXPECT_EQ(get(elsewhere), "not yours");
  EXPECT_EQ(fs::read_symlink(old_name), elsewhere);
  EXPECT_EQ(fs::read_symlink(link), elsewhere);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(Hostile, ASettingsFileThatIsNotRegularReadsAsTheDefaultsAndStays) {
  const fs::path file = home.data / "config.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(config::load_config(home.data).autoLockMinutes, 5u);
  EXPECT_EQ(answer("settings_get", json::object()).substr(0, 3), "ok ");
  EXPECT_EQ(answer("settings_update", {{"patch", {{"keepVersions", 3}}}}), "保存设置失败：不是普通文件");
  EXPECT_TRUE(fs::is_fifo(file));

  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(config::load_config(home.data).keepVersions, 10u);
  EXPECT_EQ(fs::read_symlink(file), "/dev/zero");
}

TEST_F(Hostile, WhatIsReadWholeIsBounded) {
  // Sparse: no disk is used for the size.
  const fs::path big = home.data / "big.kdbx";
  {
    std::ofstream(big).put('x');
  }
  fs::resize_file(big, files::READ_LIMIT + 1);
  EXPECT_EQ(files::read_file(big).error().message, "文件超过 512 MiB 的读取上限");
  EXPECT_EQ(answer("vault_read", {{"path", big.string()}}),
            "读取库文件失败：" + big.string() + "（文件超过 512 MiB 的读取上限）");
  // A save over it cannot keep it as a version, and so changes nothing.
  EXPECT_EQ(answer("vault_save", {{"data", b64("new")}, {"path", big.string()}}).rfind("存历史版本失败：", 0), 0u);
  EXPECT_EQ(fs::file_size(big), files::READ_LIMIT + 1);
}

}  // namespace

namespace {

// Sets a file's change time (without following links).
void touch_at(const fs::path& p, std::chrono::system_clock::time_point t) {
  const timespec when{std::chrono::system_clock::to_time_t(t), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(Hostile, StaleTemporaryFilesOfAKilledWriteGoAtTheNextSave) {
  vt::FixedClock clock;
  // Now: every write also clears its own target's leftovers by the system's clock.
  clock.t = std::chrono::system_clock::now();
  const auto old = clock.t - std::chrono::minutes(11);
  const auto fresh = clock.t - std::chrono::minutes(2);
  const fs::path elsewhere = home.root.path / "elsewhere";
  put(elsewhere, "x");
  struct Planted {
    const char* name;
    bool stale;  // old enough
    bool gone;   // removed by the save
  };
  const Planted planted[] = {
      {"vault.kdbx.20260101-0000.bak.tmp", true, true},
      {"vault.kdbx.20260315-0930.bak.tmp", true, true},
      {"vault.kdbx.tmp", true, true},
      {"vault.kdbx.20260315-0941.bak.tmp", false, false},  // maybe still being written
      {"other.kdbx.20260101-0000.bak.tmp", true, false},   // another file's
      {"vault.kdbx.20260101-0000.bak.tmp.x", true, false},
      {"vault.kdbx.2026010-0000.bak.tmp", true, false},
      {"notes.tmp", true, false},
  };
  for (const Planted& p : planted) {
    put(home.data / p.name, "partial");
    touch_at(home.data / p.name, p.stale ? old : fresh);
  }
  fs::create_symlink(elsewhere, home.data / "vault.kdbx.20260102-0000.bak.tmp");  // not a file of ours
  fs::create_directory(home.data / "vault.kdbx.20260103-0000.bak.tmp");
  touch_at(home.data / "vault.kdbx.20260102-0000.bak.tmp", old);
  touch_at(home.data / "vault.kdbx.20260103-0000.bak.tmp", old);

  auto saved = vault_save(b64("new"), std::nullopt, clock);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  for (const Planted& p : planted) EXPECT_EQ(vt::present(home.data / p.name), !p.gone) << p.name;
  EXPECT_TRUE(vt::present(home.data / "vault.kdbx.20260102-0000.bak.tmp"));
  EXPECT_TRUE(fs::is_directory(home.data / "vault.kdbx.20260103-0000.bak.tmp"));
  EXPECT_EQ(get(elsewhere), "x");
  EXPECT_EQ(get(vault), "new");
  // Temporary files are never versions.
  for (const auto& v : vault_versions(std::nullopt)) EXPECT_FALSE(v["name"].get<std::string>().ends_with(".tmp"));
}

TEST(TempNames, TheProgramKnowsItsOwn) {
  struct Case {
    const char* entry;
    bool own;
  } const cases[] = {
      {"vault.kdbx.tmp", true},
      {"vault.kdbx.20260315-0942.bak.tmp", true},
      {"vault.kdbx.20260315-0942.bak", false},
      {"vault.kdbx", false},
      {"vault.kdbx.20260315-0942.BAK.tmp", false},
      {"vault.kdbx.20260315-0942.bak.TMP", false},
      {"xvault.kdbx.tmp", false},
      {".tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(files::is_own_temp_name(c.entry, "vault.kdbx"), c.own) << c.entry;
}

}  // namespace

namespace {

TEST_F(Hostile, AnEmptySettingsPatchWritesNothing) {
  // A file: left byte for byte, not even rewritten (a missing or unusable
  // one is still replaced by the defaults).
  home.settings([](config::AppConfig& c) { c.keepVersions = 3; });
  const fs::path file = home.data / "config.json";
  struct ::stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string got = answer("settings_update", {{"patch", json::object()}});
  EXPECT_NE(got.find("\"keepVersions\":3"), std::string::npos) << got;
  struct ::stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Nor a patch to the values the file already holds.
  answer("settings_update", {{"patch", {{"keepVersions", 3}}}});
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(InvalidText, EveryRuleRefusesTheMarkerUnderItsKey) {
  const std::string why = std::string(": ") + NOT_TEXT;
  struct Case {
    const char* cmd;
    json args;
    const char* key;
  };
  const Case cases[] = {
      {"lock_arm", {{"minutes", invalid_text_marker()}, {"lockOnSleep", true}}, "minutes"},
      {"lock_arm", {{"minutes", 5}, {"lockOnSleep", invalid_text_marker()}}, "lockOnSleep"},
      {"lock_label", {{"reason", invalid_text_marker()}}, "reason"},
      {"vault_read", {{"path", invalid_text_marker()}}, "path"},
      {"vault_save", {{"data", invalid_text_marker()}, {"path", "/x"}}, "data"},
      {"vault_move", {{"dir", invalid_text_marker()}}, "dir"},
      {"settings_update", {{"patch", invalid_text_marker()}}, "patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(answer(c.cmd, c.args),
              fmt::format("invalid args `{}` for command `{}`{}", c.key, c.cmd, why));
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Links, read-only files and exports onto the vault.

class Linked : public ::testing::Test {
 protected:
  Home home;
  fs::path vault = home.data / "vault.kdbx";
  fs::path real = home.root.path / "Sync" / "vault.kdbx";
  void SetUp() override {
    put(real, "old vault");
    fs::permissions(real, static_cast<fs::perms>(0640));
    fs::create_directories(home.data);
    fs::create_symlink("../Sync/vault.kdbx", vault);
  }
};

TEST_F(Linked, ASaveThroughALinkWritesTheLinkedFileAndChecksIt) {
  auto saved = vault_save(b64("new vault"), std::nullopt, system_wall_clock(),
                          Expected{content_token("old vault"), false});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(fs::read_symlink(vault), "../Sync/vault.kdbx");
  EXPECT_EQ(get(real), "new vault");
  struct ::stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const json info = vault_info(std::nullopt);
  EXPECT_EQ(info["exists"], true);
  EXPECT_EQ(info["size"], 9);

  // Another device's edit arrives in the linked file: the next save sees it.
  put(real, "their edit");
  EXPECT_EQ(vault_save(b64("mine"), std::nullopt, system_wall_clock(), Expected{(*saved)["token"].get<std::string>(), false}),
            std::unexpected(fmt::format(fmt::runtime(VAULT_CHANGED), vault.string())));
  EXPECT_EQ(get(real), "their edit");
  EXPECT_TRUE(fs::is_symlink(vault));
}

TEST_F(Linked, TheSettingsFileBehindALinkStaysALink) {
  const fs::path settings = home.root.path / "Sync" / "config.json";
  put(settings, "{}");
  fs::create_symlink(settings, home.data / "config.json");
  EXPECT_EQ(answer("settings_update", {{"patch", {{"keepVersions", 3}}}}).substr(0, 3), "ok ");
  EXPECT_TRUE(fs::is_symlink(home.data / "config.json"));
  EXPECT_EQ(config::load_config(settings.parent_path()).keepVersions, 3u);
}

TEST_F(Hostile, AReadOnlyVaultIsNotReplaced) {
  fs::permissions(vault, static_cast<fs::perms>(0400));  // as its owner set it
  const auto before = snapshot(home.root.path);
  const std::string refused = "写入库文件失败：" + vault.string() + "（没有写入权限：文件是只读的）";
  EXPECT_EQ(answer("vault_save", {{"data", b64("new")}, {"path", nullptr}}), refused);
  EXPECT_EQ(answer("vault_write", {{"data", b64("new")}, {"path", nullptr}, {"expected", content_token("old vault")}}),
            refused);
  EXPECT_EQ(snapshot(home.root.path), before);
}

TEST_F(Hostile, AnExportOntoTheVaultOrOneOfItsVersionsIsRefused) {
  const fs::path version = home.data / "vault.kdbx.20260101-0000.bak";
  put(version, "a version");
  const fs::path link = home.root.path / "link.kdbx";
  fs::create_symlink(vault, link);
  const fs::path hard = home.root.path / "hard.kdbx";
  fs::create_hard_link(vault, hard);
  const auto before = snapshot(home.root.path);
  for (const fs::path& onto : {vault, link, hard, version}) {
    SCOPED_TRACE(onto.string());
    EXPECT_EQ(answer("vault_write", {{"data", b64("export")}, {"path", onto.string()}}),
              "不能导出到当前的库文件或它的历史版本上：" + onto.string() + "。请换一个文件名。");
  }
  EXPECT_EQ(snapshot(home.root.path), before);
  // Anywhere else, as always; also over an earlier export.
  const fs::path elsewhere = home.root.path / "export.kdbx";
  EXPECT_EQ(answer("vault_write", {{"data", b64("export")}, {"path", elsewhere.string()}}), "ok 6");
  EXPECT_EQ(answer("vault_write", {{"data", b64("again")}, {"path", elsewhere.string()}}), "ok 5");
  EXPECT_EQ(get(elsewhere), "again");
}

}  // namespace
