// The data folder and the current vault's location.
#include "core/files.h"
#include "core/utf8.h"
#include "settings/data_folder.h"
#include "settings/vault_path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "settings/config.h"
#include "fs_fixtures.h"

using fixtures::FailingFs;
using fixtures::ScopedEnv;
using fixtures::Step;
using fixtures::TempDir;
using fixtures::temps_in;
namespace fs = std::filesystem;

namespace {

// VAULT_HOME is trimmed, including ideographic spaces, and used as given: relative, with ~
// unexpanded. Blank, empty or non-UTF-8 values fall through. XDG_DATA_HOME is used only when
// absolute and valid UTF-8, even with HOME unset. Otherwise HOME/.local/share is used, with HOME
// untrimmed and a trailing slash not doubled; an empty HOME gives a relative path and an unset one
// gives /tmp.
TEST(paths_data_folder, FromEnvironment) {
  struct Case {
    const char* vault_home;  // nullptr: unset
    const char* home;
    const char* xdg_data_home;
    const char* expected;
  };
  const Case cases[] = {
      {"  /srv/my vault \t", "/home/u", "/d", "/srv/my vault"},
      {"\u3000/v\u3000", "/home/u", nullptr, "/v"},
      {"rel/dir", "/home/u", nullptr, "rel/dir"},
      {"~/x", "/home/u", nullptr, "~/x"},
      {"   ", "/home/u", nullptr, "/home/u/.local/share/Kestrelane密码管理"},
      {"", "/home/u", nullptr, "/home/u/.local/share/Kestrelane密码管理"},
      {nullptr, "/home/u/", nullptr, "/home/u/.local/share/Kestrelane密码管理"},
      {nullptr, " /h ", nullptr, " /h /.local/share/Kestrelane密码管理"},
      {nullptr, "", nullptr, ".local/share/Kestrelane密码管理"},
      {nullptr, nullptr, nullptr, "/tmp/.local/share/Kestrelane密码管理"},
      {"\xFF/v", nullptr, nullptr, "/tmp/.local/share/Kestrelane密码管理"},
      {nullptr, "/home/u", "/data/", "/data/Kestrelane密码管理"},
      {nullptr, nullptr, "/data", "/data/Kestrelane密码管理"},
      {nullptr, "/home/u", "", "/home/u/.local/share/Kestrelane密码管理"},
      {nullptr, "/home/u", "rel/data", "/home/u/.local/share/Kestrelane密码管理"},
      {nullptr, "/home/u", "\xFF/data", "/home/u/.local/share/Kestrelane密码管理"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.vault_home ? c.vault_home : "(unset)", c.home ? c.home : "(unset)",
                             c.xdg_data_home ? c.xdg_data_home : "(unset)"));
    // A null value unsets the variable, so each case starts from exactly the three values in its
    // row.
    ScopedEnv vh("VAULT_HOME", c.vault_home);
    ScopedEnv h("HOME", c.home);
    ScopedEnv x("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(paths::app_data_dir().native(), c.expected);
  }
}

// A folder an earlier build made under the macOS name stays in use until
// the mapped folder exists; VAULT_HOME still wins over both.
TEST(paths_data_folder, EarlierFolderIsStillFound) {
  // The earlier folder is taken only when it is a directory and the mapped one does not exist;
  // VAULT_HOME overrides both.
  TempDir home;
  const fs::path earlier = home / "Library/Application Support/Kestrelane密码管理";
  const fs::path mapped = home / ".local/share/Kestrelane密码管理";
  struct Case {
    const char* name;
    bool earlier_exists;
    bool earlier_is_file;
    bool mapped_exists;
    const char* vault_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"neither", false, false, false, nullptr, mapped},
      {"only the earlier one", true, false, false, nullptr, earlier},
      {"both", true, false, true, nullptr, mapped},
      {"only the mapped one", false, false, true, nullptr, mapped},
      {"a file under the earlier name", false, true, false, nullptr, mapped},
      {"VAULT_HOME over the earlier one", true, false, false, "/v", "/v"},
  };
  // HOME points at the temp folder and XDG_DATA_HOME is unset, so the mapped folder is
  // HOME/.local/share.
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared so no case sees folders left by the one before.
    fs::remove_all(home / "Library");
    fs::remove_all(home / ".local");
    if (c.earlier_exists) fixtures::write_file(earlier / "config.json", "{}");
    if (c.earlier_is_file) fixtures::write_file(earlier, "not a folder");
    if (c.mapped_exists) fs::create_directories(mapped);
    ScopedEnv vh("VAULT_HOME", c.vault_home);
    EXPECT_EQ(paths::app_data_dir(), c.expected);
    // The vault file sits directly in the chosen folder; this is skipped for the VAULT_HOME case,
    // whose folder is not under the temp home.
    if (!c.vault_home) EXPECT_EQ(paths::vault_path(), c.expected / "vault.kdbx");
  }
  // Only looked at, never moved or created.
  EXPECT_TRUE(fs::is_directory(earlier));
  // The last case left only the earlier folder, so a missing .local shows that app_data_dir
  // created nothing.
  EXPECT_FALSE(fs::exists(home / ".local"));

  // With XDG_DATA_HOME the mapped folder lies there, and the earlier one is
  // still found under HOME.
  TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  // The XDG folder does not exist yet, so the earlier folder under HOME is still chosen; once the
  // XDG folder exists it wins.
  EXPECT_EQ(paths::app_data_dir(), earlier);
  fs::create_directories(data / "Kestrelane密码管理");
  EXPECT_EQ(paths::app_data_dir(), data / "Kestrelane密码管理");
}

// Every test gets a fresh temp folder as VAULT_HOME, so the data folder and its config.json live
// there.
class paths_location : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv vh{"VAULT_HOME", dir.path().c_str()};
};

TEST_F(paths_location, DefaultRememberedAndNamed) {
  const std::string def = (dir / "vault.kdbx").string();
  EXPECT_EQ(paths::vault_path().native(), def);
  // null, an empty string and a whitespace-only string (ASCII and ideographic) all count as no
  // remembered vault.
  for (const char* stored : {"null", "\"\"", "\" \u3000\""}) {
    SCOPED_TRACE(stored);
    std::string text = config::settings_file_text(config::AppConfig{});
    const std::string key = "\"lastOpenedVault\": ";
    // Overwrites the four characters after the key, which in the default settings text hold its
    // value, with the stored form under test.
    text.replace(text.find(key) + key.size(), 4, stored);
    fixtures::write_file(dir / "config.json", text);
    EXPECT_EQ(paths::last_opened_vault(dir.path()), std::nullopt);
    EXPECT_EQ(paths::vault_path().native(), def);
  }

  // Remembering trims the path, stores it and returns it; vault_path then follows it.
  auto remembered = paths::remember_vault_path(dir.path(), std::string(" /nas/v.kdbx "));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::vault_path().native(), "/nas/v.kdbx");
  // A blank or absent argument falls back to the remembered path; a given one is trimmed,
  // ideographic space included.
  EXPECT_EQ(paths::resolve_vault_path(std::string("  ")).native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::resolve_vault_path(std::nullopt).native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::resolve_vault_path(std::string(" /x/y.kdbx\u3000")).native(), "/x/y.kdbx");

  // Remembering a blank path clears the stored value back to null and returns the default vault
  // path.
  remembered = paths::remember_vault_path(dir.path(), std::string("   "));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->native(), def);
  EXPECT_EQ(config::load_config(dir.path()).lastOpenedVault, std::nullopt);
}

// Where the looks at the start candidates end, waited for here.
std::optional<fs::path> start_folder() {
  // first_folder hands its answer to the callback; the promise carries it back, and get blocks
  // until the callback has run.
  std::promise<std::optional<fs::path>> found;
  auto answer = found.get_future();
  folder_look::first_folder(paths::dialog_start_candidates(), std::chrono::seconds(10),
                            [&found](std::optional<folder_look::Chosen> f) {
                              found.set_value(f ? std::optional<fs::path>(f->folder) : std::nullopt);
                            });
  return answer.get();
}

// A file dialog given no folder opens where the user's files are, never in
// the program's working folder.
TEST(paths_location_dialog, StartFolder) {
  // Everything lives under one temp root: a home, an XDG data folder, and a separate existing
  // folder for a remembered vault.
  TempDir root;
  const fs::path home = root / "home";
  const fs::path data = root / "data/Kestrelane密码管理";
  const fs::path elsewhere = root / "nas";
  struct Case {
    const char* name;
    bool home_exists, data_exists;
    std::optional<fs::path> remembered;
    std::optional<fs::path> expected;
  };
  // The cases give the preference: the remembered vault's folder if it exists, then the data
  // folder, then home, then nothing.
  const Case cases[] = {
      {"a fresh machine: the home folder", true, false, std::nullopt, home},
      {"the default vault's folder", true, true, std::nullopt, data},
      {"the remembered vault's folder", true, true, elsewhere / "v.kdbx", elsewhere},
      {"a remembered folder that is gone: the data folder", true, true, root / "gone/v.kdbx", data},
      {"nothing there at all", false, false, std::nullopt, std::nullopt},
  };
  // VAULT_HOME is unset so the data folder comes from XDG_DATA_HOME.
  ScopedEnv vh("VAULT_HOME", nullptr);
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv x("XDG_DATA_HOME", (root / "data").c_str());
  fs::create_directories(elsewhere);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(root / "data");
    if (c.home_exists) fs::create_directories(home);
    if (c.data_exists) fs::create_directories(data);
    // The remembered path is written into the data folder's config, which exists in every case
    // that remembers one.
    if (c.remembered) ASSERT_TRUE(paths::remember_vault_path(data, c.remembered->string()));
    EXPECT_EQ(start_folder(), c.expected);
  }
}

}  // namespace
