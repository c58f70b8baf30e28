// The history versions beside a file: their names, listing, pruning and the
// rotation's refusals.
#include "vault/versions.h"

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

TEST(vault_versions, ListsNewestFirstAndPrunesOnlyVersions) {
  TempDir dir;
  const char* planted[] = {"vault.kdbx.20250101-0000.bak", "vault.kdbx.99999999-9999.bak",
                           "vault.kdbx.20260315-0942.bak", "vault.kdbx.20260315-0942.bak.tmp",
                           "vault.kdbx.20200101-0000.BAK", "other.kdbx.20260101-0000.bak", "notes.txt"};
  for (auto n : planted) put(dir.path / n, n);
  fs::create_directory(dir.path / "vault.kdbx.19990101-0000.bak");  // a folder with the shape

  const auto listed = list_versions(dir.path, "vault.kdbx");
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"vault.kdbx.99999999-9999.bak", "vault.kdbx.20260315-0942.bak",
                                             "vault.kdbx.20250101-0000.bak", "vault.kdbx.19990101-0000.bak"}));
  EXPECT_EQ(listed.front(), dir.path / "vault.kdbx.99999999-9999.bak");

  // The folder counts as a version but is never deleted.
  EXPECT_EQ(prune_versions(dir.path, "vault.kdbx", 1), 2u);
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"vault.kdbx.99999999-9999.bak", "vault.kdbx.19990101-0000.bak",
                                                       "vault.kdbx.20260315-0942.bak.tmp", "vault.kdbx.20200101-0000.BAK",
                                                       "other.kdbx.20260101-0000.bak", "notes.txt"}));
  EXPECT_TRUE(list_versions(dir.path / "missing", "vault.kdbx").empty());
}

TEST(vault_versions, FileNameAndParentRules) {
  EXPECT_EQ(file_name_of("/a/vault.kdbx"), "vault.kdbx");
  EXPECT_EQ(file_name_of("/a/b/.."), std::unexpected(std::string("路径没有文件名：/a/b/..")));
  auto bare = rotate_version("vault.kdbx", 10);
  EXPECT_EQ(bare, std::unexpected(std::string("路径没有父目录：vault.kdbx")));
  EXPECT_EQ(rotate_version("/", 10), std::unexpected(std::string("路径没有父目录：/")));
}

}  // namespace
