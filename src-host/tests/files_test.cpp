// The file-system toolkit: path rules, UTF-8 texts, reading and atomic
// writing and copying through the seam.
#include "core/files.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs_fixtures.h"

using fixtures::FailingFs;
using fixtures::Step;
using fixtures::TempDir;
using fixtures::temps_in;
namespace fs = std::filesystem;

namespace {

// Checks join, parent_of, last_component and temp_path_for over one table. In the table, nullptr
// means "none", and the fixed tag "0a1b2c3d" goes into each temporary sibling. Example: "/a/b/"
// drops its trailing slash, so the parent is "/a", the last name is "b" and the sibling is
// "/a/b.0a1b2c3d.tmp". "/" and "" have no last name, so the sibling falls back to "unnamed" inside
// the path itself.
TEST(files_rules, JoinParentLastComponentAndTempSibling) {
  EXPECT_EQ(files::join("/a", "b").native(), "/a/b");
  EXPECT_EQ(files::join("/a/", "b").native(), "/a/b");
  // An empty base adds no separator, so the result is the bare relative name.
  EXPECT_EQ(files::join("", "b").native(), "b");

  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
    const char* last;    // nullptr: none
    const char* temp;
  };
  // "/a/.." has the parent "/a" but no last name, so its temporary file goes below it as
  // "unnamed". In the last case, last_component keeps a name's invalid UTF-8 bytes as they are,
  // while temp_path_for puts U+FFFD in their place.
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
    const auto parent = files::parent_of(c.path);
    // The expected values are C strings, so both sides are lifted into optional<string>. That way
    // "none" is compared as nullopt and never as an empty string.
    EXPECT_EQ(parent ? std::optional<std::string>(parent->native()) : std::nullopt,
              c.parent ? std::optional<std::string>(c.parent) : std::nullopt);
    EXPECT_EQ(files::last_component(c.path), c.last ? std::optional<std::string>(c.last) : std::nullopt);
    EXPECT_EQ(files::temp_path_for(c.path, "0a1b2c3d").native(), c.temp);
  }
}

// temp_target_name returns the name in front of a ".<tag>.tmp" tail. The cases show the rules for
// that tail. The tag must be exactly eight lowercase hex digits. It must be set off by a dot and
// end in lowercase ".tmp". It must follow a name that is not empty. A ".bak" name keeps its whole
// stem as the target.
TEST(files_rules, TheTargetOfATemporaryName) {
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
    const auto target = files::temp_target_name(c.name);
    EXPECT_EQ(target, c.target ? std::optional<std::string_view>(c.target) : std::nullopt);
  }
}

// trim_space strips Unicode White_Space from both ends (ideographic, no-break and line-separator
// spaces included), not only ASCII, and leaves inner spaces alone. lossy turns each invalid run
// into one U+FFFD, so the two-byte run before "c" yields a single one.
TEST(utf8_texts, TrimLossyAndErrorText) {
  EXPECT_EQ(utf8::trim_space("\t\u3000\u00A0 a b \u2028\u205F\n"), "a b");
  EXPECT_EQ(utf8::trim_space("\u3000\u3000"), "");
  EXPECT_EQ(utf8::trim_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(utf8::lossy("a\xFF" "b\xE3\x80" "c"), "a\uFFFDb\uFFFDc");
  EXPECT_TRUE(utf8::is_valid("均衡"));
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // a surrogate
  // The expected text is the usual strerror message for ENOENT (2), followed by "(os error 2)".
  EXPECT_EQ(files::os_error_text(2), "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------

class files_atomic : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder. The target sits one level down in "v", a folder that
  // exists only because write_file in SetUp creates parents.
  TempDir dir;
  fs::path target = dir / "v/vault.kdbx";
  // "old content" is what the failure tests check is still there after a refused write.
  void SetUp() override { fixtures::write_file(target, "old content"); }
};

// After a successful replace, no ".tmp" name may remain in the target's folder.
TEST_F(files_atomic, ReplacesAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(files::write_atomic(target, std::string_view("new")));
  EXPECT_EQ(fixtures::read_file(target), "new");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

// Records where each write goes, and can refuse the first names as taken.
struct RecordingFs : files::FileSystem {
  // One open with O_WRONLY: the path passed and its flags, checked later for exclusive creation.
  struct Opened {
    std::string path;
    int flags;
  };
  std::vector<Opened> writes;
  // Counts down on each write open. While it is above zero, the open fails with EEXIST without
  // touching the disk, as if another process already held that temporary name.
  int taken = 0;  // how many write opens answer EEXIST first
  int open(const char* path, int flags, mode_t mode) override {
    // Only opens with O_WRONLY are recorded; reads, such as copy_atomic reading its source, pass
    // through uncounted.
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

// Five write opens are expected. The first write and the copy make one each. The second write
// makes two refused opens and then one that works. All five paths must differ, so a retry after
// EEXIST picks a new tag instead of reusing the refused name.
TEST_F(files_atomic, EachWriteMakesATemporaryFileOfItsOwnExclusively) {
  RecordingFs recording;
  {
    // While the seam lives, the file calls go through recording. The inner block ends it before
    // anything is checked.
    files::ScopedFileSystem seam(recording);
    ASSERT_TRUE(files::write_atomic(target, std::string_view("one")));
    ASSERT_TRUE(files::copy_atomic(target, dir / "v/copy"));
    recording.taken = 2;  // names someone else holds are passed over
    ASSERT_TRUE(files::write_atomic(target, std::string_view("two")));
  }
  ASSERT_EQ(recording.writes.size(), 5u);
  std::set<std::string> names;
  for (const auto& w : recording.writes) {
    SCOPED_TRACE(w.path);
    names.insert(w.path);
    // O_CREAT with O_EXCL fails if anything, a link included, already has the name. O_NOFOLLOW
    // refuses a link, and O_TRUNC must be absent because the temporary file is always new.
    EXPECT_EQ(w.flags & (O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC), O_CREAT | O_EXCL | O_NOFOLLOW);
    const auto name = fs::path(w.path).filename().string();
    // Each temporary name must lead back through temp_target_name to the file it stands in for:
    // "vault.kdbx" for the writes, "copy" for copy_atomic.
    EXPECT_TRUE(files::temp_target_name(name) == "vault.kdbx" || files::temp_target_name(name) == "copy");
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(fixtures::read_file(target), "two");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

// Eight threads each write 25 distinct payloads to the same target at once. Each payload is a
// "writer W round R" prefix plus 4096 copies of a per-writer letter from 'a' to 'h'. Every call
// must succeed, the final file must equal one payload whole, and no temporary file may remain.
TEST_F(files_atomic, WritersOfOneFileAtOnceAllLandWholeAndLeaveNothing) {
  // Two copies of the program saving together once shared one temporary
  // file: one answered a failure though its bytes were the ones that
  // landed, the other success though its bytes were gone.
  constexpr int kWriters = 8, kRounds = 25;
  // One failure list per writer, so no two threads push onto the same vector.
  std::vector<std::string> failures[kWriters];
  // Every payload any thread can write, built with the same format as the threads use, so the
  // final content can be looked up.
  std::set<std::string> written;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r) written.insert(fmt::format("writer {} round {} ", w, r) + std::string(4096, 'a' + w));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string bytes = fmt::format("writer {} round {} ", w, r) + std::string(4096, 'a' + w);
        // A failed write_atomic carries its message in error(), which is kept for the report.
        if (auto ok = files::write_atomic(target, std::string_view(bytes)); !ok) failures[w].push_back(ok.error());
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
  // value_or("") turns an unreadable file into a string no payload equals, so the check fails
  // instead of throwing.
  EXPECT_TRUE(written.contains(fixtures::read_file(target).value_or(""))) << "the file is no write's whole bytes";
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}

TEST_F(files_atomic, CreatesMissingFolders) {
  const fs::path deep = dir / "a/b/c/file.bin";
  const std::uint8_t bytes[] = {0, 1, 2};
  // The span overload writes raw bytes, a zero byte included, and creates a/b/c on the way.
  ASSERT_TRUE(files::write_atomic(deep, std::span<const std::uint8_t>(bytes)));
  EXPECT_EQ(fixtures::read_file(deep), std::string("\0\1\2", 3));
}

// Returns the permission bits, setuid, setgid and sticky included, or 0 when stat fails. None of
// the modes these tests expect is 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
struct ScopedUmask {
  // umask returns the previous mask, which is kept here and put back on destruction. The mask is
  // process-wide, so other threads see it too.
  mode_t old;
  explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
  ~ScopedUmask() { umask(old); }
};

// Each row gives: before, the mode set on an existing target; umask, the process mask; new_mode,
// the mode asked for; after, the expected result. An existing target keeps its mode whatever
// new_mode and umask say, so 0640 under umask 077 stays 0640. A new PRIVATE_FILE_MODE file is 0600
// even under umask 0. A new SHARED_FILE_MODE file comes out 0644 under umask 022.
TEST_F(files_atomic, AReplacedFileKeepsItsModeAndANewOneIsPrivate) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: the target does not exist yet
    mode_t umask;
    mode_t new_mode;
    mode_t after;
  };
  const Case cases[] = {
      {"private vault stays private", 0600, 022, files::PRIVATE_FILE_MODE, 0600},
      {"group-readable stays so", 0640, 077, files::PRIVATE_FILE_MODE, 0640},
      {"read-only stays read-only", 0400, 022, files::PRIVATE_FILE_MODE, 0400},
      {"new vault bytes, open umask", std::nullopt, 0, files::PRIVATE_FILE_MODE, 0600},
      {"new vault bytes, usual umask", std::nullopt, 022, files::PRIVATE_FILE_MODE, 0600},
      {"new settings file", std::nullopt, 022, files::SHARED_FILE_MODE, 0644},
      {"replaced settings file", 0600, 022, files::SHARED_FILE_MODE, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from scratch; for rows without a before mode, the target must not exist.
    fs::remove(target);
    if (c.before) {
      fixtures::write_file(target, "old");
      ASSERT_EQ(chmod(target.c_str(), *c.before), 0);
    }
    // Declared inside the loop, so each case's mask is undone before the next case sets its own.
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(files::write_atomic(target, std::string_view("new"), c.new_mode));
    EXPECT_EQ(mode_of(target), c.after);
  }

  // Copies (versions, backup copies) are new private files or keep the mode.
  const fs::path copy = dir / "v/copy.kdbx";
  // A umask of 0 shows that the copy's 0600 comes from copy_atomic itself. The chmod to 0640 that
  // follows then shows that copying onto an existing file keeps that file's mode.
  ScopedUmask mask(0);
  ASSERT_TRUE(files::copy_atomic(target, copy));
  EXPECT_EQ(mode_of(copy), 0600u);
  ASSERT_EQ(chmod(copy.c_str(), 0640), 0);
  ASSERT_TRUE(files::copy_atomic(target, copy));
  EXPECT_EQ(mode_of(copy), 0640u);
}

// Under umask 0, the temporary file must already be 0600 when its bytes are flushed, so they are
// never readable more widely mid-write. Exactly one regular file may be flushed.
TEST_F(files_atomic, TheTemporaryFileIsNeverLooserThanTheNewFile) {
  // Looked at while it holds the bytes, just before they are flushed.
  struct ModeAtFlush : files::FileSystem {
    std::vector<mode_t> modes;
    int fsync(int fd) override {
      struct stat st {};
      // S_ISREG leaves out the folder's fd, which is flushed too.
      if (FileSystem::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) modes.push_back(st.st_mode & 07777);
      return FileSystem::fsync(fd);
    }
  };
  const fs::path fresh = dir / "v/new.kdbx";
  ModeAtFlush seen;
  {
    files::ScopedFileSystem seam(seen);
    ScopedUmask mask(0);
    ASSERT_TRUE(files::write_atomic(fresh, std::string_view("secret")));
  }
  EXPECT_EQ(seen.modes, std::vector<mode_t>{0600u});
  EXPECT_EQ(mode_of(fresh), 0600u);
}

// Gives the target another group and mode 0640, then rewrites it. The replacement must carry both.
// Root may chown to any group; anyone else needs a supplementary group other than the effective
// one, or the test is skipped.
TEST_F(files_atomic, AReplacedFileKeepsItsGroupWhereThatIsAllowed) {
  gid_t other = 0;
  if (geteuid() == 0) {
    other = 4242;
  } else {
    gid_t groups[64];
    // getgroups returns the count it filled, up to 64, or -1. On -1 the loop never runs, other
    // stays 0, and the test is skipped.
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
      if (groups[i] != getegid()) other = groups[i];
    if (other == 0) GTEST_SKIP() << "needs a second group";
  }
  ASSERT_EQ(chown(target.c_str(), static_cast<uid_t>(-1), other), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(files::write_atomic(target, std::string_view("new")));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(files_atomic, BareNameHasNoParent) {
  // A bare relative name has no parent folder, so write_atomic refuses it with the no-parent error
  // and writes nothing; "/" is refused the same way. The working folder is moved into dir so a
  // stray file would land where the checks look, and it is put back before any ASSERT can return
  // early.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto written = files::write_atomic("vault.kdbx", std::string_view("x"));
  fs::current_path(cwd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "路径没有父目录");
  EXPECT_FALSE(fs::exists(dir / "vault.kdbx"));
  EXPECT_EQ(temps_in(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(files::write_atomic("/", std::string_view("x")).error(), "路径没有父目录");
}

TEST_F(files_atomic, FailureAtEachStepLeavesTheTargetUntouchedAndNoTemporaryFile) {
  // For each of open, write, fsync and rename, FailingFs fails the first matching call with EIO.
  // The match "vault.kdbx" also covers the temporary name, which contains it. calls == 1 means the
  // failed call is not retried. For Step::Write, half the bytes land first, so the cleanup must
  // remove a partly written temporary file.
  for (const Step step : {Step::Open, Step::Write, Step::Fsync, Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    FailingFs failing;
    failing.step = step;
    failing.match = "vault.kdbx";
    // Declared inside the loop, so each step gets a fresh FailingFs and the seam ends before the
    // next step.
    files::ScopedFileSystem seam(failing);
    auto written = files::write_atomic(target, std::string_view("new content, longer"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Input/output error (os error 5)");
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(fixtures::read_file(target), "old content");
    EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
  }
}

// A Mkdir failure with ENOSPC surfaces that errno's text and leaves no new folder. A DirFsync
// failure, in the flush of the folder, is not reported, and the new bytes are in place.
TEST_F(files_atomic, FolderCreationAndFolderFlush) {
  {
    FailingFs failing;
    failing.step = Step::Mkdir;
    failing.error = ENOSPC;
    files::ScopedFileSystem seam(failing);
    auto written = files::write_atomic(dir / "new/x", std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  {
    // The folder flush failing does not fail the write.
    FailingFs failing;
    failing.step = Step::DirFsync;
    files::ScopedFileSystem seam(failing);
    ASSERT_TRUE(files::write_atomic(target, std::string_view("new")));
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(fixtures::read_file(target), "new");
  }
}

// A rename onto an existing directory fails with EISDIR and the temporary file is removed. A path
// under a regular file fails with ENOTDIR while making folders, and the file stays untouched.
TEST_F(files_atomic, RealFailures) {
  // A folder where the file must go: the rename fails, and takes the
  // temporary file with it.
  fs::create_directories(dir / "v/folder.kdbx");
  auto written = files::write_atomic(dir / "v/folder.kdbx", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "v/folder.kdbx"));
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});

  // A path below a regular file: the folder cannot be made.
  written = files::write_atomic(target / "sub/x", std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  EXPECT_EQ(fixtures::read_file(target), "old content");
}

// A missing source fails with ENOENT before any temporary file exists. Unlike write_atomic,
// copy_atomic makes no folders, so a missing destination folder also gives ENOENT. A failed rename
// keeps the previous copy.
TEST_F(files_atomic, Copy) {
  const fs::path copy = dir / "v/vault.kdbx.20260315-0942.bak";
  ASSERT_TRUE(files::copy_atomic(target, copy));
  EXPECT_EQ(fixtures::read_file(copy), "old content");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});

  // A missing source creates nothing.
  auto copied = files::copy_atomic(dir / "v/none", dir / "v/none.bak");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});

  // No folder is created for the target.
  copied = files::copy_atomic(target, dir / "missing/copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A failed rename keeps the old copy and leaves no copy of the new bytes.
  fixtures::write_file(target, "newer");
  FailingFs failing;
  failing.step = Step::Rename;
  // The seam lasts to the end of the test, so only the last copy goes through failing.
  files::ScopedFileSystem seam(failing);
  ASSERT_FALSE(files::copy_atomic(target, copy));
  EXPECT_EQ(fixtures::read_file(copy), "old content");
  EXPECT_EQ(temps_in(dir / "v"), std::vector<std::string>{});
}


// ---------------------------------------------------------------------------
// Links: the file a link names takes the bytes; the link stays a link.

void age(const fs::path& p, std::chrono::system_clock::time_point t) {
  // A whole-second time is used for both access and modification. A flags value of 0 follows
  // links, and the ASSERT returns from this void helper on failure.
  const timespec when{std::chrono::system_clock::to_time_t(t), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class files_links : public ::testing::Test {
 protected:
  TempDir dir;
  // The file the links lead to, in a sibling "sync" folder. SetUp sets its mode to 0640 so each
  // write can show it kept the linked file's own mode.
  fs::path real = dir / "sync/vault.kdbx";  // the linked file, elsewhere
  fs::path home = dir / "data";
  void SetUp() override {
    fixtures::write_file(real, "old content");
    fs::permissions(real, static_cast<fs::perms>(0640));
    fs::create_directories(home);
  }
};

using Writer = std::function<std::expected<void, std::string>(const fs::path&)>;
// Three ways to put "new" at a path, so the link and leftover tests run once per writer. The
// copy_atomic entry first writes a "source" file beside the destination; that name does not end in
// ".tmp".
const std::pair<const char*, Writer> WRITERS[] = {
    {"write_atomic", [](const fs::path& p) { return files::write_atomic(p, std::string_view("new")); }},
    {"replace_atomic", [](const fs::path& p) { return files::replace_atomic(p, "new"); }},
    {"copy_atomic", [](const fs::path& p) {
       fixtures::write_file(p.parent_path() / "source", "new");
       return files::copy_atomic(p.parent_path() / "source", p);
     }},
};

// Makes each case's links in home and writes through the first one. Then the link must stay a link
// with its text unchanged, real must hold "new" at 0640, and neither folder may hold a temporary
// file. In the "another folder" chain, home's link "../sync/hop" lands on sync/hop, whose
// "vault.kdbx" is read from sync, which is real.
TEST_F(files_links, EveryWriteThroughALinkReachesItsFileAndKeepsTheLink) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::string>> links;  // name in home, link text; the first is written
  };
  const Case cases[] = {
      {"absolute", {{"vault.kdbx", real.string()}}},
      {"relative", {{"vault.kdbx", "../sync/vault.kdbx"}}},
      {"a chain, relative then absolute", {{"vault.kdbx", "hop"}, {"hop", real.string()}}},
      {"a chain through another folder", {{"vault.kdbx", "../sync/hop"}, {"../sync/hop", "vault.kdbx"}}},
  };
  for (const auto& [writer_name, write] : WRITERS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", writer_name, c.label));
      // write_file truncates in place, so real's mode stays 0640 from SetUp.
      fixtures::write_file(real, "old content");
      for (const auto& [name, text] : c.links) fs::create_symlink(text, home / name);
      const fs::path link = home / c.links.front().first;

      ASSERT_TRUE(write(link)) << writer_name;
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), c.links.front().second);
      EXPECT_EQ(fixtures::read_file(real), "new");
      EXPECT_EQ(mode_of(real), 0640u);  // the file's own mode, not a new file's
      EXPECT_EQ(temps_in(home), std::vector<std::string>{});
      EXPECT_EQ(temps_in(real.parent_path()), std::vector<std::string>{});
      for (const auto& [name, text] : c.links) fs::remove(home / name);
    }
  }
}

// For each writer, a link to a missing file, into a missing folder, or to itself is refused with a
// message naming where the link leads. Relative links are resolved to absolute paths first. The
// link stays, nothing is created, and no temporary file remains.
TEST_F(files_links, ALinkThatLeadsNowhereWritableIsRefusedAndStays) {
  struct Case {
    const char* label;
    std::string text;     // the link's text
    std::string refusal;  // the write's error; empty: the system's, naming the link's file
  };
  // Absolute form of where "../sync/gone.kdbx" leads from home, so the absolute and relative cases
  // expect the same message.
  const std::string gone = (dir / "sync/gone.kdbx").string();
  const Case cases[] = {
      {"dangling", gone, "符号链接指向的文件不存在：" + gone},
      {"dangling into a missing folder", (dir / "nowhere/v.kdbx").string(),
       "符号链接指向的文件不存在：" + (dir / "nowhere/v.kdbx").string()},
      // Named where a relative link leads, not as its ".." wrote it.
      {"dangling, relative", "../sync/gone.kdbx", "符号链接指向的文件不存在：" + gone},
      {"dangling into a missing folder, relative", "../nowhere/v.kdbx",
       "符号链接指向的文件不存在：" + (dir / "nowhere/v.kdbx").string()},
      {"a loop", "vault.kdbx", "符号链接层层相指，找不到文件：" + (home / "vault.kdbx").string()},
      // A folder nobody can create a file in, root included.
      {"a file that cannot be replaced", "/proc/self/comm", ""},
  };
  const fs::path link = home / "vault.kdbx";
  for (const auto& [writer_name, write] : WRITERS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", writer_name, c.label));
      fs::create_symlink(c.text, link);
      auto written = write(link);
      ASSERT_FALSE(written);
      if (!c.refusal.empty()) EXPECT_EQ(written.error(), c.refusal);
      else EXPECT_TRUE(written.error().ends_with("；链接指向的文件：/proc/self/comm")) << written.error();
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), c.text);
      EXPECT_FALSE(fs::exists(dir / "sync/gone.kdbx"));
      EXPECT_FALSE(fs::exists(dir / "nowhere"));
      EXPECT_EQ(temps_in(home), std::vector<std::string>{});
      fs::remove(link);
    }
  }
  // The check before a write says the same.
  fs::create_symlink(gone, link);
  // check_replaceable gives the same refusal without writing anything.
  EXPECT_EQ(files::check_replaceable(link), std::unexpected("符号链接指向的文件不存在：" + gone));
}

// resolve_links must follow ".." where a link lies, not by the text. In
// "synced/../sync/vault.kdbx", synced leads to dir/sync, so ".." goes up to dir, not back to home,
// and "sync/vault.kdbx" from dir is real. Read by the text alone, the path would lead to a name in
// home that does not exist.
TEST_F(files_links, ARelativeLinkLeadsToTheFileAsItLies) {
  // Through a folder that is itself a link, ".." goes up from where it lies.
  fs::create_directory_symlink(dir / "sync", home / "synced");
  const std::pair<const char*, std::string> links[] = {
      {"up and over", "../sync/vault.kdbx"},
      {"through a linked folder", "synced/../sync/vault.kdbx"},
  };
  for (const auto& [label, text] : links) {
    SCOPED_TRACE(label);
    fs::create_symlink(text, home / "vault.kdbx");
    const auto led = files::resolve_links(home / "vault.kdbx");
    ASSERT_TRUE(led) << led.error();
    EXPECT_EQ(*led, fs::canonical(real));
    fs::remove(home / "vault.kdbx");
  }
}

// mode_allows_writing goes by the mode bits, so 0400 is refused even for root. A missing path is
// allowed, since the write would create it. A link is judged by the file it leads to.
TEST_F(files_links, WhetherTheModeLetsTheFileBeWritten) {
  fs::create_symlink(real, home / "link");
  fs::permissions(real, static_cast<fs::perms>(0600));
  EXPECT_TRUE(files::mode_allows_writing(real));
  EXPECT_TRUE(files::mode_allows_writing(home / "absent"));
  fs::permissions(real, static_cast<fs::perms>(0400));  // as its owner set it; root too must respect it
  EXPECT_FALSE(files::mode_allows_writing(real));
  EXPECT_FALSE(files::mode_allows_writing(home / "link"));
}

// ---------------------------------------------------------------------------
// Leftovers of killed writes, in whatever folder the write goes to.

TEST(files_leftovers, EveryWriteRemovesTheStaleTemporaryFilesOfItsOwnTarget) {
  // Stale files are backdated one minute past STALE_TEMP_AGE. A write removes its own target's
  // stale temporary files: tagged names, bare ".tmp" names, and ".bak" names with or without their
  // own tag. It keeps a fresh one, another target's, an uppercase tag, a ".bak" stamp one digit
  // short, and an unknown middle part.
  const auto old = std::chrono::system_clock::now() - files::STALE_TEMP_AGE - std::chrono::minutes(1);
  struct Planted {
    const char* name;
    bool stale;
    bool gone;
  };
  const Planted planted[] = {
      {"copy.kdbx.0a1b2c3d.tmp", true, true},
      {"copy.kdbx.20260101-0000.bak.deadbeef.tmp", true, true},
      {"copy.kdbx.tmp", true, true},
      {"copy.kdbx.20260101-0000.bak.tmp", true, true},
      {"copy.kdbx.0a1b2c3e.tmp", false, false},  // maybe still being written
      {"other.kdbx.0a1b2c3d.tmp", true, false},  // another file's
      {"copy.kdbx.0A1B2C3D.tmp", true, false},   // not a tag of ours
      {"copy.kdbx.2026010-0000.bak.0a1b2c3d.tmp", true, false},
      {"copy.kdbx.notes.tmp", true, false},
  };
  for (const auto& [writer_name, write] : WRITERS) {
    SCOPED_TRACE(writer_name);
    // A fresh folder per writer, so what one writer removed cannot hide what the next one does.
    TempDir dir;
    const fs::path target = dir / "backup/copy.kdbx";
    fixtures::write_file(target, "old");
    for (const Planted& p : planted) {
      fixtures::write_file(dir / "backup" / p.name, "partial");
      // Only stale entries are backdated; "copy.kdbx.0a1b2c3e.tmp" keeps its fresh time and must
      // survive.
      if (p.stale) age(dir / "backup" / p.name, old);
    }
    ASSERT_TRUE(write(target));
    // Each planted file must exist afterwards exactly when its gone flag is false.
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(dir / "backup" / p.name), !p.gone) << p.name;
  }
}

}  // namespace
