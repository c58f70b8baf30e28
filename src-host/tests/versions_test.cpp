// The history versions beside a file: their names, listing, pruning and the
// rotation's refusals.
#include "vault/versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/vault_fixture.h"
#include "vault/backup.h"

namespace {

using namespace vt;

// ---------------------------------------------------------------- names

TEST(vault_versions, RecognisesOnlyTheExactShape) {
  // A case pairs a name with the stamp version_stamp_of must return for it, or nullptr when it
  // must return nothing.
  struct Case { const char* name; const char* stamp; };  // stamp nullptr: not a version
  // The accepted shape, as these cases fix it, is the parent name, a dot, eight digits, a dash and
  // four digits. An optional dash and counter from 2 to 999 with no leading zero may follow, and a
  // lowercase ".bak" must end the name. The digits are not checked as a date, and the stamp
  // returned never includes the counter, so "-2" and "-999" both give "20260315-0942".
  const Case cases[] = {
      {"vault.kdbx.20260315-0942.bak", "20260315-0942"},
      {"vault.kdbx.99999999-9999.bak", "99999999-9999"},  // no date, still a version
      {"vault.kdbx.20260315-0942.bak.tmp", nullptr},      // a copy in progress
      {"vault.kdbx.tmp", nullptr},
      {"vault.kdbx.20260315-0942.BAK", nullptr},
      {"vault.kdbx.20260315-094207.bak", nullptr},        // seconds
      {"vault.kdbx.20260315-0942-2.bak", "20260315-0942"},  // the minute's name was taken
      {"vault.kdbx.20260315-0942-999.bak", "20260315-0942"},
      {"vault.kdbx.20260315-0942-1.bak", nullptr},
      {"vault.kdbx.20260315-0942-02.bak", nullptr},
      {"vault.kdbx.20260315-0942-1000.bak", nullptr},
      {"vault.kdbx.20260315-0942-.bak", nullptr},
      {"vault.kdbx.20260315-0942-x.bak", nullptr},
      {"vault.kdbx.2026031-0942.bak", nullptr},
      {"vault.kdbx.2026031a-0942.bak", nullptr},
      {"vault.kdbx.20260315_0942.bak", nullptr},
      {"vault.kdbx-20260315-0942.bak", nullptr},
      {"vault.kdbxx.20260315-0942.bak", nullptr},
      {"other.kdbx.20260315-0942.bak", nullptr},
      {"vault.kdbx", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent name is matched exactly, so names starting "vault.kdbxx", "other.kdbx" or
    // "vault.kdbx-" all fail.
    auto stamp = version_stamp_of(c.name, "vault.kdbx");
    if (c.stamp) {
      // ASSERT ends this case before the dereference below when no stamp came back.
      ASSERT_TRUE(stamp.has_value());
      EXPECT_EQ(*stamp, c.stamp);
    } else {
      EXPECT_FALSE(stamp.has_value());
    }
  }
}

// list_versions sorts by modification time, newest first; only among equal times does the greater
// stamp come first.
TEST(vault_versions, ListsByWhenMadeNewestFirst) {
  TempDir dir;
  // Made at 09:mm, in an order the stamps do not follow (a clock set back,
  // another time zone); at the same time, the greater stamp is the newer.
  struct Made {
    const char* name;
    int minute;
  };
  // Traced: 99999999-9999 (09:04) comes first, then 0942 and 0941 (both 09:03, greater stamp
  // first), the folder (09:02), 2025 (09:01) and 2030 (09:00) last.
  const Made made[] = {{"vault.kdbx.20300101-0000.bak", 0}, {"vault.kdbx.20250101-0000.bak", 1},
                       {"vault.kdbx.20260315-0941.bak", 3}, {"vault.kdbx.20260315-0942.bak", 3},
                       {"vault.kdbx.99999999-9999.bak", 4}};
  for (const auto& m : made) put_made(dir.path / m.name, m.name, at(9, m.minute));
  // These are newer (09:05) yet must not be listed: a temporary copy, an uppercase ending, another
  // vault's version and an unrelated file.
  for (auto n : {"vault.kdbx.20260315-0942.bak.tmp", "vault.kdbx.20200101-0000.BAK", "other.kdbx.20260101-0000.bak",
                 "notes.txt"})
    put_made(dir.path / n, n, at(9, 5));
  // A directory with a version name is listed as well, placed by its own time.
  const fs::path folder = dir.path / "vault.kdbx.19990101-0000.bak";  // a folder with the shape
  fs::create_directory(folder);
  // utimensat takes the access time, then the modification time. UTIME_OMIT leaves the access time
  // as it is, and the second entry sets the modification time to 09:02 with zero nanoseconds.
  const struct timespec at_0902[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(at(9, 2)), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), at_0902, 0), 0);

  std::vector<std::string> names;
  for (const auto& p : list_versions(dir.path, "vault.kdbx")) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"vault.kdbx.99999999-9999.bak", "vault.kdbx.20260315-0942.bak",
                                             "vault.kdbx.20260315-0941.bak", "vault.kdbx.19990101-0000.bak",
                                             "vault.kdbx.20250101-0000.bak", "vault.kdbx.20300101-0000.bak"}));

  // A folder that does not exist yields an empty list rather than a failure.
  EXPECT_TRUE(list_versions(dir.path / "missing", "vault.kdbx").empty());
}

TEST(vault_versions, PrunesOnlyItsOwnVersionsStillHoldingWhatItPutThere) {
  TempDir dir;
  // Each file holds its own name as content, so digest(name) is what a version untouched since it
  // was made still holds.
  const auto digest = [](const std::string& s) { return content_token(s); };
  // Newest first: made at 09:05 down to 09:00.
  const char* names[] = {"vault.kdbx.20260315-0905.bak", "vault.kdbx.20260315-0904.bak",
                         "vault.kdbx.20260315-0903.bak", "vault.kdbx.20260315-0902.bak",
                         "vault.kdbx.20260315-0901.bak", "vault.kdbx.20260315-0900.bak"};
  // names[i] is made at 09:(5 - i), so the array order is also the listing order.
  for (int i = 0; i < 6; ++i) put_made(dir.path / names[i], names[i], at(9, 5 - i));
  const fs::path folder = dir.path / "vault.kdbx.19990101-0000.bak";  // a folder with the shape
  fs::create_directory(folder);
  const struct timespec at_0800[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(at(8, 0)), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), at_0800, 0), 0);
  std::vector<config::MirrorVersion> own;
  // 0905 the user's own, 0901 rewritten since, 0900 gone; the folder recorded by mistake.
  for (int i : {1, 2, 3, 4}) own.push_back({names[i], digest(names[i])});
  // The record for 0901 now names a digest its file does not hold, as if the file had been
  // rewritten since.
  own[3].sha256 = digest("what was put there once");
  // 0859 is recorded but has no file, so the listing never reaches it.
  own.push_back({"vault.kdbx.20260315-0859.bak", digest("gone")});
  own.push_back({"vault.kdbx.19990101-0000.bak", digest("")});
  // Keep 2, the one just made being the oldest by time: it stays and counts.
  EXPECT_EQ(backup::prune_own_versions(dir.path, "vault.kdbx", 2, own, std::string(names[3])), 1u);
  // Traced: the recorded names on disk list as 0904, 0903, 0902, 0901 and the folder. 0902 is the
  // one just made, so room is 2 - 1 = 1, and 0904 takes it. 0903 matches its digest and is
  // unlinked, giving the 1 returned. 0902 stays as made. 0901 fails the digest check and the
  // folder cannot be read, so both stay on disk. 0905 and 0900 were never recorded and are not
  // touched.
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{names[0], names[1], names[3], names[4], names[5],
                                                       "vault.kdbx.19990101-0000.bak"}));
  std::vector<std::string> left;
  for (const auto& v : own) left.push_back(v.name);
  // The record keeps only the versions still kept; 0901, 0859 and the folder drop out of it.
  EXPECT_EQ(left, (std::vector<std::string>{names[1], names[3]}));
}

TEST(vault_versions, ParentOfAVersionName) {
  // The final stamp and ".bak" are removed, with or without a counter.
  EXPECT_EQ(version_parent_of("vault.kdbx.20261217-1048.bak"), "vault.kdbx");
  EXPECT_EQ(version_parent_of("vault.kdbx.20261217-1048-3.bak"), "vault.kdbx");
  // Only the last stamp is removed, so a version of a version names the inner version as its
  // parent.
  EXPECT_EQ(version_parent_of("a.b.20261217-1048.bak.20261217-1051.bak"), "a.b.20261217-1048.bak");
  // A name that would leave an empty parent gives no value.
  EXPECT_EQ(version_parent_of(".20261217-1048.bak"), std::nullopt);
  EXPECT_EQ(version_parent_of("vault.kdbx"), std::nullopt);
  // A trailing ".tmp" means the name is not a version at all.
  EXPECT_EQ(version_parent_of("vault.kdbx.20261217-1048.bak.tmp"), std::nullopt);
}

TEST(vault_versions, KeepsEveryReplacedStateUnderItsOwnName) {
  TempDir dir;
  FixedClock clock;
  // The clock stands at 09:42:10. The stamp keeps only the minute, so every version in this test
  // falls in 0942.
  clock.t = at(9, 42, 10);
  const fs::path file = dir.path / "vault.kdbx";
  put(file, "v0");
  // With no bytes given, the file's current content "v0" is what gets kept.
  EXPECT_EQ(keep_version(file, clock), "vault.kdbx.20260315-0942.bak");
  // The same state again in the minute: already kept.
  EXPECT_EQ(keep_version(file, clock, std::string_view("v0")), std::nullopt);
  // Another state in the same minute, or an hour later on a clock set back.
  EXPECT_EQ(keep_version(file, clock, std::string_view("v1")), "vault.kdbx.20260315-0942-2.bak");
  // "v1" and "v2" take counters 2 and 3, the first free names in the minute.
  EXPECT_EQ(keep_version(file, clock, std::string_view("v2")), "vault.kdbx.20260315-0942-3.bak");
  // Bytes already held by a version of this minute make nothing new.
  EXPECT_EQ(keep_version(file, clock, std::string_view("v1")), std::nullopt);
  EXPECT_EQ(get(dir.path / "vault.kdbx.20260315-0942.bak"), "v0");
  EXPECT_EQ(get(dir.path / "vault.kdbx.20260315-0942-2.bak"), "v1");
  EXPECT_EQ(get(dir.path / "vault.kdbx.20260315-0942-3.bak"), "v2");
  // The listing counts the three versions, not the vault file itself.
  EXPECT_EQ(list_versions(dir.path, "vault.kdbx").size(), 3u);
  // A vault file that does not exist gives no version, and not a failure.
  EXPECT_EQ(keep_version(dir.path / "missing.kdbx", clock), std::nullopt);
  // drop_version removes a version by its name from beside the given file.
  drop_version(file, "vault.kdbx.20260315-0942-3.bak");
  EXPECT_FALSE(present(dir.path / "vault.kdbx.20260315-0942-3.bak"));
  EXPECT_TRUE(list_versions(dir.path / "missing", "vault.kdbx").empty());
}

TEST(vault_versions, OwnTemporaryNamesOldAndNew) {
  struct Case {
    const char* name;
    bool own;
  };
  // From these cases, an own temporary name is the parent name, optionally a stamp with ".bak",
  // then either a token such as 0a1b2c3d or nothing, and then ".tmp". Another parent, another word
  // or an uppercase ".BAK" makes it not the program's.
  const Case cases[] = {
      {"vault.kdbx.0a1b2c3d.tmp", true},
      {"vault.kdbx.20260315-0942.bak.0a1b2c3d.tmp", true},
      {"vault.kdbx.20260315-0942-2.bak.0a1b2c3d.tmp", true},
      {"vault.kdbx.tmp", true},                       // earlier builds' fixed names
      {"vault.kdbx.20260315-0942.bak.tmp", true},
      {"other.kdbx.0a1b2c3d.tmp", false},
      {"vault.kdbx.notes.tmp", false},
      {"vault.kdbx.20260315-0942.BAK.0a1b2c3d.tmp", false},
      {"vault.kdbx.0a1b2c3d", false},
      {"vault.kdbx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::is_own_temp_name(c.name, "vault.kdbx"), c.own);
  }
}

TEST(vault_versions, StaleTemporaryFilesAreRemovedByTheirNames) {
  // What an interrupted write left: gone once older than STALE_TEMP_AGE.
  TempDir dir;
  FixedClock clock;
  // At 09:30 the files from 09:00 are thirty minutes old and the one from 09:25 is five minutes
  // old, so the test needs STALE_TEMP_AGE to fall between those ages.
  clock.t = at(9, 30);
  const std::set<std::string> stale{"vault.kdbx.0a1b2c3d.tmp", "vault.kdbx.20260315-0900.bak.ffffffff.tmp",
                                    "vault.kdbx.tmp", "vault.kdbx.20260315-0900.bak.tmp"};
  const std::set<std::string> kept{"vault.kdbx.12345678.tmp",  // younger: may still be written
                                   "other.kdbx.0a1b2c3d.tmp", "vault.kdbx.notes.tmp", "vault.kdbx"};
  for (const auto& n : stale) put_made(dir.path / n, n, at(9, 0));
  for (const auto& n : kept) put_made(dir.path / n, n, n == "vault.kdbx.12345678.tmp" ? at(9, 25) : at(9, 0));
  // The count returned is the number removed, here the four stale ones. Another vault's temp, the
  // word-named temp and the vault itself stay whatever their age.
  EXPECT_EQ(files::remove_stale_temps(dir.path, "vault.kdbx", clock.now()), stale.size());
  EXPECT_EQ(names_in(dir.path), kept);
}

TEST(vault_versions, FileNameAndParentRules) {
  EXPECT_EQ(file_name_of("/a/vault.kdbx"), "vault.kdbx");
  // A path ending in ".." has no file name, and the failure text carries the path.
  EXPECT_EQ(file_name_of("/a/b/.."), std::unexpected(std::string("路径没有文件名：/a/b/..")));
  FixedClock clock;
  // A bare name and "/" both lack a parent folder, so keep_version fails with a text naming the
  // path instead of returning no version.
  auto bare = keep_version("vault.kdbx", clock);
  EXPECT_EQ(bare, std::unexpected(std::string("路径没有父目录：vault.kdbx")));
  EXPECT_EQ(keep_version("/", clock), std::unexpected(std::string("路径没有父目录：/")));
}

}  // namespace
