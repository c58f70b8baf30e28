#include "settings/paths.h"
#include "settings/vault_path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ScopedEnv vh("VAULT_HOME", c.vault_home);
    ScopedEnv h("HOME", c.home);
    ScopedEnv x("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(paths::app_data_dir().native(), c.expected);
  }
}

// A folder an earlier build made under the macOS name stays in use until
// the mapped folder exists; VAULT_HOME still wins over both.
TEST(paths_data_folder, EarlierFolderIsStillFound) {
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
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "Library");
    fs::remove_all(home / ".local");
    if (c.earlier_exists) fixtures::write_file(earlier / "config.json", "{}");
    if (c.earlier_is_file) fixtures::write_file(earlier, "not a folder");
    if (c.mapped_exists) fs::create_directories(mapped);
    ScopedEnv vh("VAULT_HOME", c.vault_home);
    EXPECT_EQ(paths::app_data_dir(), c.expected);
    if (!c.vault_home) EXPECT_EQ(paths::vault_path(), c.expected / "vault.kdbx");
  }
  // Only looked at, never moved or created.
  EXPECT_TRUE(fs::is_directory(earlier));
  EXPECT_FALSE(fs::exists(home / ".local"));

  // With XDG_DATA_HOME the mapped folder lies there, and the earlier one is
  // still found under HOME.
  TempDir data;
  ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  EXPECT_EQ(paths::app_data_dir(), earlier);
  fs::create_directories(data / "Kestrelane密码管理");
  EXPECT_EQ(paths::app_data_dir(), data / "Kestrelane密码管理");
}

TEST(paths_rules, JoinParentLastComponentAndTempSibling) {
  EXPECT_EQ(paths::join("/a", "b").native(), "/a/b");
  EXPECT_EQ(paths::join("/a/", "b").native(), "/a/b");
  EXPECT_EQ(paths::join("", "b").native(), "b");

  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
    const char* last;    // nullptr: none
    const char* temp;
  };
  const Case cases[] = {
      {"/a/vault.kdbx", "/a", "vault.kdbx", "/a/vault.kdbx.0a1b2c3d.tmp"},
      {"/a/config.json", "/a", "config.json", "/a/config.json.0a1b2c3d.tmp"},
      {"vault.kdbx", nullptr, "vault.kdbx", "vault.kdbx.0a1b2c3d.tmp"},
      {"./vault.kdbx", ".", "vault.kdbx", "./vault.kdbx.0a1b2c3d.tmp"},
      {"/vault.kdbx", "/", "vault.kdbx", "/vault.kdbx.0a1b2c3d.tmp"},
      {"/a/b/", "/a", "b", "/a/b.0a1b2c3d.tmp"},
      {"/a/b/.", "/a", "b", "/a/b.0a1b2c3d.tmp"},
      {"/", nullptr, nullptr, "/unnamed.0a1b2c3d.tmp"},
      {"", nullptr, nullptr, "unnamed.0a1b2c3d.tmp"},
      {"/a/..", "/a", nullptr, "/a/../unnamed.0a1b2c3d.tmp"},
      {"/a/\xFF.kdbx", "/a", "\xFF.kdbx", "/a/\uFFFD.kdbx.0a1b2c3d.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parent = paths::parent_of(c.path);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->native()) : std::nullopt,
              c.parent ? std::optional<std::string>(c.parent) : std::nullopt);
    EXPECT_EQ(paths::last_component(c.path), c.last ? std::optional<std::string>(c.last) : std::nullopt);
    EXPECT_EQ(paths::temp_path_for(c.path, "0a1b2c3d").native(), c.temp);
  }
}

TEST(paths_rules, TheTargetOfATemporaryName) {
  struct Case {
    const char* name;
    const char* target;  // nullptr: not a temporary file of ours
  };
  const Case cases[] = {
      {"vault.kdbx.0a1b2c3d.tmp", "vault.kdbx"},
      {"vault.kdbx.20260315-0942.bak.ffffffff.tmp", "vault.kdbx.20260315-0942.bak"},
      {"x.00000000.tmp", "x"},
      {".00000000.tmp", nullptr},              // no name before the tag
      {"vault.kdbx.tmp", nullptr},             // no tag
      {"vault.kdbx.0A1B2C3D.tmp", nullptr},    // capitals
      {"vault.kdbx.0a1b2c3.tmp", nullptr},     // seven digits
      {"vault.kdbx.0a1b2c3de.tmp", nullptr},   // nine
      {"vault.kdbx-0a1b2c3d.tmp", nullptr},
      {"vault.kdbx.0a1b2c3d.TMP", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = paths::temp_target_name(c.name);
    EXPECT_EQ(target, c.target ? std::optional<std::string_view>(c.target) : std::nullopt);
  }
}

TEST(paths_texts, TrimLossyAndErrorText) {
  EXPECT_EQ(paths::trim_space("\t\u3000\u00A0 a b \u2028\u205F\n"), "a b");
  EXPECT_EQ(paths::trim_space("\u3000\u3000"), "");
  EXPECT_EQ(paths::trim_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(paths::lossy_utf8("a\xFF" "b\xE3\x80" "c"), "a\uFFFDb\uFFFDc");
  EXPECT_TRUE(paths::is_valid_utf8("均衡"));
  EXPECT_FALSE(paths::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(paths::os_error_text(2), "No such file or directory (os error 2)");
}

class paths_location : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv vh{"VAULT_HOME", dir.path().c_str()};
};

TEST_F(paths_location, DefaultRememberedAndNamed) {
  const std::string def = (dir / "vault.kdbx").string();
  EXPECT_EQ(paths::vault_path().native(), def);
  for (const char* stored : {"null", "\"\"", "\" \u3000\""}) {
    SCOPED_TRACE(stored);
    std::string text = config::settings_file_text(config::AppConfig{});
    const std::string key = "\"lastOpenedVault\": ";
    text.replace(text.find(key) + key.size(), 4, stored);
    fixtures::write_file(dir / "config.json", text);
    EXPECT_EQ(paths::last_opened_vault(dir.path()), std::nullopt);
    EXPECT_EQ(paths::vault_path().native(), def);
  }

  auto remembered = paths::remember_vault_path(dir.path(), std::string(" /nas/v.kdbx "));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::vault_path().native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::resolve_vault_path(std::string("  ")).native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::resolve_vault_path(std::nullopt).native(), "/nas/v.kdbx");
  EXPECT_EQ(paths::resolve_vault_path(std::string(" /x/y.kdbx\u3000")).native(), "/x/y.kdbx");

  remembered = paths::remember_vault_path(dir.path(), std::string("   "));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->native(), def);
  EXPECT_EQ(config::load_config(dir.path()).lastOpenedVault, std::nullopt);
}

// A file dialog given no folder opens where the user's files are, never in
// the program's working folder.
TEST(paths_location_dialog, StartFolder) {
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
  const Case cases[] = {
      {"a fresh machine: the home folder", true, false, std::nullopt, home},
      {"the default vault's folder", true, true, std::nullopt, data},
      {"the remembered vault's folder", true, true, elsewhere / "v.kdbx", elsewhere},
      {"a remembered folder that is gone: the data folder", true, true, root / "gone/v.kdbx", data},
      {"nothing there at all", false, false, std::nullopt, std::nullopt},
  };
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
    if (c.remembered) ASSERT_TRUE(paths::remember_vault_path(data, c.remembered->string()));
    EXPECT_EQ(paths::dialog_start_folder(), c.expected);
  }
}

// ---------------------------------------------------------------------------

class paths_atomic : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path target = dir / "v/vault.kdbx";
  void SetUp() override { fixtures::write_file(target, "old content"); }
};

TEST_F(paths_atomic, ReplacesAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(paths::write_atomic(target, std::string_view("new")));
  EXPECT_EQ(fixtures::read_file(target), "new");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

// Records where each write goes, and can refuse the first names as taken.
struct RecordingFs : paths::FileSystem {
  struct Opened {
    std::string path;
    int flags;
  };
  std::vector<Opened> writes;
  int taken = 0;  // how many write opens answer EEXIST first
  int open(const char* path, int flags, mode_t mode) override {
    if (flags & O_WRONLY) {
      writes.push_back({path, flags});
      if (taken > 0) {
        --taken;
        errno = EEXIST;
        return -1;
      }
    }
    return FileSystem::open(path, flags, mode);
  }
};

TEST_F(paths_atomic, EachWriteMakesATemporaryFileOfItsOwnExclusively) {
  RecordingFs recording;
  {
    paths::ScopedFileSystem seam(recording);
    ASSERT_TRUE(paths::write_atomic(target, std::string_view("one")));
    ASSERT_TRUE(paths::copy_atomic(target, dir / "v/copy"));
    recording.taken = 2;  // names someone else holds are passed over
    ASSERT_TRUE(paths::write_atomic(target, std::string_view("two")));
  }
  ASSERT_EQ(recording.writes.size(), 5u);
  std::set<std::string> names;
  for (const auto& w : recording.writes) {
    SCOPED_TRACE(w.path);
    names.insert(w.path);
    EXPECT_EQ(w.flags & (O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC), O_CREAT | O_EXCL | O_NOFOLLOW);
    const auto name = fs::path(w.path).filename().string();
    EXPECT_TRUE(paths::temp_target_name(name) == "vault.kdbx" || paths::temp_target_name(name) == "copy");
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(fixtures::read_file(target), "two");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

TEST_F(paths_atomic, WritersOfOneFileAtOnceAllLandWholeAndLeaveNothing) {
  // Two copies of the program saving together once shared one temporary
  // file: one answered a failure though its bytes were the ones that
  // landed, the other success though its bytes were gone.
  constexpr int kWriters = 8, kRounds = 25;
  std::vector<std::string> failures[kWriters];
  std::set<std::string> written;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) written.insert(fmt::format("writer {} round {} ", w, r) + std::string(4096, 'a' + w));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string bytes = fmt::format("writer {} round {} ", w, r) + std::string(4096, 'a' + w);
        if (auto ok = paths::write_atomic(target, std::string_view(bytes)); !ok) failures[w].push_back(ok.error());
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
  EXPECT_TRUE(written.contains(fixtures::read_file(target).value_or(""))) << "the file is no write's whole bytes";
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

TEST_F(paths_atomic, CreatesMissingFolders) {
  const fs::path deep = dir / "a/b/c/file.bin";
  const std::uint8_t bytes[] = {0, 1, 2};
  ASSERT_TRUE(paths::write_atomic(deep, std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(fixtures::read_file(deep), std::string("\0\1\2", 3));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
  ~ScopedUmask() { umask(old); }
};

TEST_F(paths_atomic, AReplacedFileKeepsItsModeAndANewOneIsPrivate) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: the target does not exist yet
    mode_t umask;
    mode_t new_mode;
    mode_t after;
  };
  const Case cases[] = {
      {"private vault stays private", 0600, 022, paths::PRIVATE_FILE_MODE, 0600},
      {"group-readable stays so", 0640, 077, paths::PRIVATE_FILE_MODE, 0640},
      {"read-only stays read-only", 0400, 022, paths::PRIVATE_FILE_MODE, 0400},
      {"new vault bytes, open umask", std::nullopt, 0, paths::PRIVATE_FILE_MODE, 0600},
      {"new vault bytes, usual umask", std::nullopt, 022, paths::PRIVATE_FILE_MODE, 0600},
      {"new settings file", std::nullopt, 022, paths::SHARED_FILE_MODE, 0644},
      {"replaced settings file", 0600, 022, paths::SHARED_FILE_MODE, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.before) {
      fixtures::write_file(target, "old");
      ASSERT_EQ(chmod(target.c_str(), *c.before), 0);
    }
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(paths::write_atomic(target, std::string_view("new"), c.new_mode));
    EXPECT_EQ(mode_of(target), c.after);
  }

  // Copies (versions, backup copies) are new private files or keep the mode.
  const fs::path copy = dir / "v/copy.kdbx";
  ScopedUmask mask(0);
  ASSERT_TRUE(paths::copy_atomic(target, copy));
  EXPECT_EQ(mode_of(copy), 0600u);
  ASSERT_EQ(chmod(copy.c_str(), 0640), 0);
  ASSERT_TRUE(paths::copy_atomic(target, copy));
  EXPECT_EQ(mode_of(copy), 0640u);
}

TEST_F(paths_atomic, TheTemporaryFileIsNeverLooserThanTheNewFile) {
  // Looked at while it holds the bytes, just before they are flushed.
  struct ModeAtFlush : paths::FileSystem {
    std::vector<mode_t> modes;
    int fsync(int fd) override {
      struct stat st {};
      if (FileSystem::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) modes.push_back(st.st_mode & 07777);
      return FileSystem::fsync(fd);
    }
  };
  const fs::path fresh = dir / "v/new.kdbx";
  ModeAtFlush seen;
  {
    paths::ScopedFileSystem seam(seen);
    ScopedUmask mask(0);
    ASSERT_TRUE(paths::write_atomic(fresh, std::string_view("secret")));
  }
  EXPECT_EQ(seen.modes, std::vector<mode_t>{0600u});
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST_F(paths_atomic, AReplacedFileKeepsItsGroupWhereThatIsAllowed) {
  gid_t other = 0;
  if (geteuid() == 0) {
    other = 4242;
  } else {
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
      if (groups[i] != getegid()) other = groups[i];
    if (other == 0) GTEST_SKIP() << "needs a second group";
  }
  ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), other), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(paths::write_atomic(target, std::string_view("new")));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(paths_atomic, BareNameHasNoParent) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto written = paths::write_atomic("vault.kdbx", std::string_view("x"));
  fs::current_path(cwd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "路径没有父目录");
  EXPECT_FALSE(fs::exists(dir / "vault.kdbx"));
  EXPECT_EQ(temps_in(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(paths::write_atomic("/", std::string_view("x")).error(), "路径没有父目录");
}

TEST_F(paths_atomic, FailureAtEachStepLeavesTheTargetUntouchedAndNoTemporaryFile) {
  for (const Step step : {Step::Open, Step::Write, Step::Fsync, Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    FailingFs failing;
    failing.step = step;
    failing.match = "vault.kdbx";
    paths::ScopedFileSystem seam(failing);
    auto written = paths::write_atomic(target, std::string_view("new content, longer"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Input/output error (os error 5)");
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(fixtures::read_file(target), "old content");
    EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
  }
}

TEST_F(paths_atomic, FolderCreationAndFolderFlush) {
  {
    FailingFs failing;
    failing.step = Step::Mkdir;
    failing.error = ENOSPC;
    paths::ScopedFileSystem seam(failing);
    auto written = paths::write_atomic(dir / "new/x", std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  {
    // The folder flush failing does not fail the write.
    FailingFs failing;
    failing.step = Step::DirFsync;
    paths::ScopedFileSystem seam(failing);
    ASSERT_TRUE(paths::write_atomic(target, std::string_view("new")));
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(fixtures::read_file(target), "new");
  }
}

TEST_F(paths_atomic, RealFailures) {
  // A folder where the file must go: the rename fails, and takes the
  // temporary file with it.
  fs::create_directories(dir / "v/folder.kdbx");
  auto written = paths::write_atomic(dir / "v/folder.kdbx", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "v/folder.kdbx"));
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});

  // A path below a regular file: the folder cannot be made.
  written = paths::write_atomic(target / "sub/x", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  EXPECT_EQ(fixtures::read_file(target), "old content");
}

TEST_F(paths_atomic, Copy) {
  const fs::path copy = dir / "v/vault.kdbx.20260315-0942.bak";
  ASSERT_TRUE(paths::copy_atomic(target, copy));
  EXPECT_EQ(fixtures::read_file(copy), "old content");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});

  // A missing source creates nothing.
  auto copied = paths::copy_atomic(dir / "v/none", dir / "v/none.bak");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});

  // No folder is created for the target.
  copied = paths::copy_atomic(target, dir / "missing/copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A failed rename keeps the old copy and leaves no copy of the new bytes.
  fixtures::write_file(target, "newer");
  FailingFs failing;
  failing.step = Step::Rename;
  paths::ScopedFileSystem seam(failing);
  ASSERT_FALSE(paths::copy_atomic(target, copy));
  EXPECT_EQ(fixtures::read_file(copy), "old content");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

}  // namespace
