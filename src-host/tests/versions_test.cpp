// The history versions beside a file: their names, listing, pruning and the
// rotation's refusals.
#include "vault/versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/vault_fixture.h"

namespace {

using namespace vt;

// ---------------------------------------------------------------- names

TEST(vault_versions, RecognisesOnlyTheExactShape) {
  struct Case { const char* name; const char* stamp; };  // stamp nullptr: not a version
  const Case cases[] = {
      {"vault.kdbx.20260315-0942.bak", "20260315-0942"},
      {"vault.kdbx.99999999-9999.bak", "99999999-9999"},  // no date, still a version
      {"vault.kdbx.20260315-0942.bak.tmp", nullptr},      // a copy in progress
      {"vault.kdbx.tmp", nullptr},
      {"vault.kdbx.20260315-0942.BAK", nullptr},
      {"vault.kdbx.20260315-094207.bak", nullptr},        // seconds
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
    auto stamp = version_stamp_of(c.name, "vault.kdbx");
    if (c.stamp) {
      ASSERT_TRUE(stamp.has_value());
      EXPECT_EQ(*stamp, c.stamp);
    } else {
      EXPECT_FALSE(stamp.has_value());
    }
  }
}

TEST(vault_versions, ListsByWhenMadeNewestFirstAndPrunesOnlyVersions) {
  TempDir dir;
  // Made at 09:mm, in an order the stamps do not follow (a clock set back,
  // another time zone); at the same time, the greater stamp is the newer.
  struct Made {
    const char* name;
    int minute;
  };
  const Made made[] = {{"vault.kdbx.20300101-0000.bak", 0}, {"vault.kdbx.20250101-0000.bak", 1},
                       {"vault.kdbx.20260315-0941.bak", 3}, {"vault.kdbx.20260315-0942.bak", 3},
                       {"vault.kdbx.99999999-9999.bak", 4}};
  for (const auto& m : made) put_made(dir.path / m.name, m.name, at(9, m.minute));
  for (auto n : {"vault.kdbx.20260315-0942.bak.tmp", "vault.kdbx.20200101-0000.BAK", "other.kdbx.20260101-0000.bak",
                 "notes.txt"})
    put_made(dir.path / n, n, at(9, 5));
  const fs::path folder = dir.path / "vault.kdbx.19990101-0000.bak";  // a folder with the shape
  fs::create_directory(folder);
  const struct timespec at_0902[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(at(9, 2)), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), at_0902, 0), 0);

  std::vector<std::string> names;
  for (const auto& p : list_versions(dir.path, "vault.kdbx")) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"vault.kdbx.99999999-9999.bak", "vault.kdbx.20260315-0942.bak",
                                             "vault.kdbx.20260315-0941.bak", "vault.kdbx.19990101-0000.bak",
                                             "vault.kdbx.20250101-0000.bak", "vault.kdbx.20300101-0000.bak"}));

  // The one just made stays wherever it sorts and counts among the kept;
  // the folder counts as a version but is never deleted.
  EXPECT_EQ(prune_versions(dir.path, "vault.kdbx", 2, "vault.kdbx.20300101-0000.bak"), 3u);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"vault.kdbx.99999999-9999.bak", "vault.kdbx.20300101-0000.bak",
                                                       "vault.kdbx.19990101-0000.bak", "vault.kdbx.20260315-0942.bak.tmp",
                                                       "vault.kdbx.20200101-0000.BAK", "other.kdbx.20260101-0000.bak",
                                                       "notes.txt"}));
  EXPECT_EQ(prune_versions(dir.path, "vault.kdbx", 1), 1u);
  EXPECT_EQ(list_versions(dir.path, "vault.kdbx"),
            (std::vector<fs::path>{dir.path / "vault.kdbx.99999999-9999.bak", folder}));
  EXPECT_TRUE(list_versions(dir.path / "missing", "vault.kdbx").empty());
}

TEST(vault_versions, OwnTemporaryNamesOldAndNew) {
  struct Case {
    const char* name;
    bool own;
  };
  const Case cases[] = {
      {"vault.kdbx.0a1b2c3d.tmp", true},
      {"vault.kdbx.20260315-0942.bak.0a1b2c3d.tmp", true},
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
    EXPECT_EQ(is_own_temp_name(c.name, "vault.kdbx"), c.own);
  }
}

TEST(vault_versions, StaleTemporaryFilesAreRemovedByTheirNames) {
  // What an interrupted write left: gone once older than STALE_TEMP_AGE.
  TempDir dir;
  FixedClock clock;
  clock.t = at(9, 30);
  const std::set<std::string> stale{"vault.kdbx.0a1b2c3d.tmp", "vault.kdbx.20260315-0900.bak.ffffffff.tmp",
                                    "vault.kdbx.tmp", "vault.kdbx.20260315-0900.bak.tmp"};
  const std::set<std::string> kept{"vault.kdbx.12345678.tmp",  // younger: may still be written
                                   "other.kdbx.0a1b2c3d.tmp", "vault.kdbx.notes.tmp", "vault.kdbx"};
  for (const auto& n : stale) put_made(dir.path / n, n, at(9, 0));
  for (const auto& n : kept) put_made(dir.path / n, n, n == "vault.kdbx.12345678.tmp" ? at(9, 25) : at(9, 0));
  EXPECT_EQ(remove_stale_temps(dir.path, "vault.kdbx", clock), stale.size());
  EXPECT_EQ(names_in(dir.path), kept);
}

TEST(vault_versions, FileNameAndParentRules) {
  EXPECT_EQ(file_name_of("/a/vault.kdbx"), "vault.kdbx");
  EXPECT_EQ(file_name_of("/a/b/.."), std::unexpected(std::string("路径没有文件名：/a/b/..")));
  auto bare = rotate_version("vault.kdbx", 10);
  EXPECT_EQ(bare, std::unexpected(std::string("路径没有父目录：vault.kdbx")));
  EXPECT_EQ(rotate_version("/", 10), std::unexpected(std::string("路径没有父目录：/")));
}

}  // namespace
