// Recovery copies: owner-only, never over another file, found again by name.
#include "vault/recovery.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/dispatch.h"
#include "tests/vault_fixture.h"

namespace {

using namespace vt;

// Masking with 07777 keeps only the permission bits and drops the file type; a failed stat marks
// the test failed.
mode_t mode_of(const fs::path& p) {
  struct ::stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A copy name is the prefix, a stamp with seconds, an optional number of at most three digits, and
// exactly .kdbx. A shorter stamp, an empty or four-digit number, a wrong separator, a trailing
// extension or another prefix is rejected.
TEST(recovery, NamesAreRecognisedByPrefixStampAndNumber) {
  struct Case {
    const char* name;
    bool copy;
  } cases[] = {
      {"恢复副本-20260315-094210.kdbx", true},
      {"恢复副本-20260315-094210-2.kdbx", true},
      {"恢复副本-20260315-094210-100.kdbx", true},
      {"恢复副本-20260315-0942.kdbx", false},          // minute stamp only
      {"恢复副本-20260315-094210-.kdbx", false},
      {"恢复副本-20260315-094210-1234.kdbx", false},   // not one the program makes
      {"恢复副本-20260315x094210.kdbx", false},
      {"恢复副本-20260315-094210.kdbx.tmp", false},
      {"vault.kdbx", false},
      {"vault.kdbx.20260315-0942.bak", false},
      {"副本-20260315-094210.kdbx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recovery::is_copy_name(c.name), c.copy);
  }
}

TEST(recovery, WritesOwnerOnlyNewFilesAndNeverReplacesOne) {
  Home home;  // local time UTC
  const fs::path dir = home.root.path / "数据";  // made when missing
  FixedClock clock;
  clock.t = at(9, 42, 10);
  // A zero umask lets the file mode show only what the program requests; the old mask is put back
  // before any check can return early.
  const mode_t old_mask = ::umask(0);  // the mode is the program's own, not the umask's
  // Two copies in the same second: the second gets the -2 suffix instead of replacing the first,
  // and a new second starts a fresh stamp.
  auto first = recovery::write_copy(dir, "first", clock);
  auto second = recovery::write_copy(dir, "second", clock);
  clock.t = at(9, 43, 0);
  auto later = recovery::write_copy(dir, "later", clock);
  ::umask(old_mask);
  ASSERT_TRUE(first && second && later) << (first ? "" : first.error());
  EXPECT_EQ(first->filename(), "恢复副本-20260315-094210.kdbx");
  EXPECT_EQ(second->filename(), "恢复副本-20260315-094210-2.kdbx");
  EXPECT_EQ(get(*first), "first");
  EXPECT_EQ(get(*second), "second");
  for (const auto& p : {*first, *second, *later}) EXPECT_EQ(mode_of(p), 0600u) << p;
  put(dir / "vault.kdbx", "the vault");
  put(dir / "恢复副本-notes.txt", "");
  // Listing is newest first and skips other names in the folder, even one sharing the prefix.
  EXPECT_EQ(recovery::list_copies(dir), (std::vector<fs::path>{*later, *second, *first}));
}

// Only what the program wrote there is named as holding changes: not a
// link to one of its copies or elsewhere, not a file of the user's under a
// copy's name, not a copy changed since; copies an earlier build left in a
// folder without records are taken as the program's, once.
TEST(recovery, OnlyTheCopiesThisProgramWroteAreListed) {
  Home home;
  const fs::path dir = home.data;
  FixedClock clock;
  clock.t = at(9, 0, 0);
  const fs::path earlier = dir / "恢复副本-20260301-080000.kdbx";
  put(earlier, "an earlier build's");
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    clock.t = at(9, i, 0);
    auto copy = recovery::write_copy(dir, fmt::format("copy {}", i), clock);
    ASSERT_TRUE(copy) << copy.error();
    made.push_back(*copy);
  }
  // The earlier build's copy has no record of its own but is still listed, last as the oldest.
  EXPECT_EQ(recovery::list_copies(dir), (std::vector<fs::path>{made[2], made[1], made[0], earlier}));

  // A link to a copy, a dangling link, a user's file, a folder under a copy's name, and a copy
  // rewritten to another size are all dropped from the list.
  fs::create_symlink(made[0], dir / "恢复副本-20260315-100000.kdbx");
  fs::create_symlink(dir / "nowhere", dir / "恢复副本-20260315-100001.kdbx");
  put(dir / "恢复副本-20260315-100002.kdbx", "the user's own");
  fs::create_directory(dir / "恢复副本-20260315-100003.kdbx");
  put(made[1], "changed since, to another size");
  EXPECT_EQ(recovery::list_copies(dir), (std::vector<fs::path>{made[2], made[0], earlier}));

  // A folder an earlier build wrote copies into, without records: they are adopted once.
  TempDir old;
  // In a folder without records the one real copy is adopted and the link beside it is not.
  put(old.path / "恢复副本-20260301-080000.kdbx", "old");
  fs::create_symlink(old.path / "恢复副本-20260301-080000.kdbx", old.path / "恢复副本-20260301-080001.kdbx");
  EXPECT_EQ(recovery::list_copies(old.path), (std::vector<fs::path>{old.path / "恢复副本-20260301-080000.kdbx"}));
  // A matching file added after adoption is not listed, since adoption happened only once.
  put(old.path / "恢复副本-20260302-080000.kdbx", "the user's, later");
  EXPECT_EQ(recovery::list_copies(old.path), (std::vector<fs::path>{old.path / "恢复副本-20260301-080000.kdbx"}));
}

TEST(recovery, AFolderThatCannotBeMadeIsTheError) {
  TempDir tmp;
  put(tmp.path / "file", "x");
  // The parent is a regular file, so the folder cannot be made; the error names the intended copy
  // path and includes the OS error text.
  auto r = recovery::write_copy(tmp.path / "file" / "sub", "bytes");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写恢复副本失败：" + (tmp.path / "file" / "sub").string() + "/恢复副本-")) << r.error();
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_TRUE(recovery::list_copies(tmp.path / "missing").empty());
}

TEST(recovery, CommandsWriteIntoTheDataFolderAndListThem) {
  Home home;
  // vault_recover takes either JSON binary or base64 text; both of the first two calls yield the
  // same three bytes, and bad padding is refused.
  auto bytes = dispatch_command("vault_recover", {{"data", nlohmann::json::binary({'k', 'd', 'b'})}}, Managed{});
  auto text = dispatch_command("vault_recover", {{"data", "a2Ri"}}, Managed{});
  auto bad = dispatch_command("vault_recover", {{"data", "a2R"}}, Managed{});
  auto listed = dispatch_command("vault_recoveries", nlohmann::json::object(), Managed{});
  // The outer result is whether dispatch worked and the inner one is the command's own result, so
  // bad passes here and carries its error inside.
  ASSERT_TRUE(bytes && *bytes && text && *text && bad && listed && *listed);
  const fs::path a = bytes->value().get<std::string>(), b = text->value().get<std::string>();
  EXPECT_EQ(a.parent_path(), home.data);
  EXPECT_EQ(get(a), "kdb");
  EXPECT_EQ(get(b), "kdb");
  EXPECT_EQ(bad->error(), "数据不是合法的 base64：Invalid padding");
  const auto& list = listed->value();
  ASSERT_EQ(list.size(), 2u);
  // Compared as sets, so the test does not fix the order of the two copies.
  EXPECT_EQ(std::set<std::string>({list[0], list[1]}), std::set<std::string>({a.string(), b.string()}));
}

TEST(recovery, NoBytesAreRefusedAndNothingIsWritten) {
  Home home;
  // Empty binary and an empty string are both refused with EMPTY_COPY, and write_copy called
  // directly refuses empty bytes too, leaving no file.
  for (const nlohmann::json& data : {nlohmann::json::binary({}), nlohmann::json("")}) {
    SCOPED_TRACE(data.dump());
    auto r = dispatch_command("vault_recover", {{"data", data}}, Managed{});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), recovery::EMPTY_COPY);
  }
  EXPECT_TRUE(recovery::list_copies(home.data).empty());
  EXPECT_EQ(recovery::write_copy(home.data, ""), std::unexpected(std::string(recovery::EMPTY_COPY)));
  EXPECT_TRUE(recovery::list_copies(home.data).empty());
}

}  // namespace
