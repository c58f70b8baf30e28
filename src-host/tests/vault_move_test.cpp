// Moving the vault with its history versions: the check's blocks, same-disk
// and cross-disk moves, progress events and roll-back.
#include "vault/vault_move.h"

#include "core/files.h"
#include "core/utf8.h"
#include "vault/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/dispatch.h"
#include "settings/vault_path.h"
#include "tests/vault_fixture.h"

namespace {

using namespace vt;
using nlohmann::ordered_json;

// Stores each emitted event as "name done/total" so tests can compare the whole progress sequence
// as strings. Every payload must carry integer "done" and "total" fields for get<int> to succeed.
struct Recorder final : EventSender {
  std::vector<std::string> events;  // "name done/total"
  void emit(std::string_view event, const ordered_json& p) override {
    events.push_back(fmt::format("{} {}/{}", event, p["done"].get<int>(), p["total"].get<int>()));
  }
};

// Each version's content is its own name (see SetUp), so a test can check any copy by comparing it
// with the name. The stamps sort oldest to newest, so index 2 is the newest.
const char* const VERSIONS[] = {"vault.kdbx.20260101-0000.bak", "vault.kdbx.20260201-0000.bak",
                                "vault.kdbx.20260301-0000.bak"};

// Members are built in declaration order: home must come first, because every path below is taken
// from its temporary root. old_dir holds the vault and its history, and new_dir is an empty,
// writable target.
struct vault_moving : ::testing::Test {
  Home home;
  fs::path old_dir = home.root.path / "old";
  fs::path new_dir = home.root.path / "new";
  fs::path vault = old_dir / "vault.kdbx";
  Recorder events;

  void SetUp() override {
    put(vault, "the vault");
    // The modification times 09:00, 09:01 and 09:02 follow the name order, so a copy that lost its
    // time would show up in made_at.
    for (int i = 0; i < 3; ++i) put_made(old_dir / VERSIONS[i], VERSIONS[i], at(9, i));
    // A version of a different vault in the same folder. Every successful move must leave it in
    // old_dir (checked by names_in).
    put(old_dir / "other.kdbx.20260101-0000.bak", "bystander");
    fs::create_directory(new_dir);
    // The settings record the vault as the last opened one. vault_move works from this record, and
    // recorded() reads it back to see whether a move changed it.
    home.settings([&](config::AppConfig& c) { c.lastOpenedVault = vault.string(); });
  }

  // A failed check is reported here, but a default MoveCheck is still returned so that the
  // caller's own expectations run and report too.
  MoveCheck check(const fs::path& dir) {
    auto c = check_move_target(vault, dir.string());
    EXPECT_TRUE(c.has_value()) << c.error();
    return c.value_or(MoveCheck{});
  }
  // Reads the settings file again from disk, so it shows what a move actually saved.
  std::optional<std::string> recorded() const { return config::load_config(home.data).lastOpenedVault; }
  // What every refused or rolled-back move must leave: the vault and all three versions in old_dir
  // with their original bytes.
  void expect_all_at_home() const {
    EXPECT_EQ(get(vault), "the vault");
    for (auto n : VERSIONS) EXPECT_EQ(get(old_dir / n), n) << n;
  }
};

// The link resolves to old_dir, so it counts as the same folder. A regular file counts as a
// missing folder. An existing vault.kdbx in the target is a conflict.
TEST_F(vault_moving, CheckBlocksInOrder) {
  fs::create_directory_symlink(old_dir, home.root.path / "link");
  put(home.root.path / "taken" / "vault.kdbx", "someone else");
  put(home.root.path / "plain", "a file");
  const std::string root = home.root.path.string();

  struct Case { std::string dir; const char* block; };
  const Case cases[] = {
      {old_dir.string(), "same-dir"},
      {old_dir.string() + "/", "same-dir"},
      {old_dir.string() + "/./", "same-dir"},
      {root + "/link", "same-dir"},
      {root + "/nope", "missing"},
      {root + "/plain", "missing"},
      {root + "/taken", "conflict"},
      {"/proc/self", "readonly"},  // a real folder nobody can create a file in, root included
      {new_dir.string(), nullptr},
  };
  // Whatever the block, the check echoes dir exactly as given (trailing "/" or "/./" included) and
  // builds target from it. It counts the same three versions, so the bystander of another vault is
  // never counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const MoveCheck m = check(c.dir);
    EXPECT_EQ(m.dir, c.dir);
    EXPECT_EQ(m.fileName, "vault.kdbx");
    EXPECT_EQ(m.target, utf8::path_text(files::join(c.dir, "vault.kdbx")));
    EXPECT_EQ(m.versions, 3u);
    EXPECT_EQ(m.block, c.block ? std::optional<std::string>(c.block) : std::nullopt);
    // conflict is filled only for the conflict block, and then it names the target itself.
    EXPECT_EQ(m.conflict, c.block && std::string_view(c.block) == "conflict" ? std::optional(m.target) : std::nullopt);
    // crossDisk is pinned only for blocked cases; for new_dir it depends on the machine's disks.
    if (c.block) EXPECT_FALSE(m.crossDisk);
  }
  // Checking the writable folder created the write probe and then removed it.
  EXPECT_FALSE(present(new_dir / WRITE_PROBE_NAME));

  // ordered_json keeps insertion order, so this pins the order in which to_json writes its keys.
  const ordered_json j = to_json(check(new_dir));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "target", "fileName", "block", "conflict", "crossDisk", "cloud",
                                            "versions"}));
}

TEST_F(vault_moving, ReadonlyByTheProbeLeavesNoProbe) {
  FaultyFs faulty;
  // Only opening the probe fails, with EACCES, so the check must read that as "readonly" rather
  // than as an error.
  faulty.fail_open = [](const char* p) { return std::string_view(p).ends_with(WRITE_PROBE_NAME) ? EACCES : 0; };
  files::ScopedFileSystem seam(faulty);
  EXPECT_EQ(check(new_dir).block, "readonly");
  EXPECT_FALSE(present(new_dir / WRITE_PROBE_NAME));
  // The move repeats the check and answers with the readonly sentence instead of moving anything.
  auto moved = vault_move(new_dir.string(), &events);
  EXPECT_EQ(moved, std::unexpected(std::string("这个文件夹不能写入。请选择其他文件夹。")));
}

TEST_F(vault_moving, ProbeNeverFollowsALink) {
  put(home.root.path / "precious", "keep me");
  // A link already standing at the probe's name makes the folder count as readonly. The probe is
  // never written through the link, so precious keeps its bytes.
  fs::create_symlink(home.root.path / "precious", new_dir / WRITE_PROBE_NAME);
  EXPECT_EQ(check(new_dir).block, "readonly");
  EXPECT_EQ(get(home.root.path / "precious"), "keep me");
}

TEST_F(vault_moving, CloudMarkersWarnButDoNotBlock) {
  const fs::path icloud = home.root.path / "Library/Mobile Documents/com~apple~CloudDocs";
  fs::create_directories(icloud);
  // A folder on an iCloud path is flagged cloud, but cloud is only a warning: block stays empty.
  const MoveCheck m = check(icloud);
  EXPECT_TRUE(m.cloud);
  EXPECT_FALSE(m.block.has_value());
  fs::create_directory_symlink(icloud, home.root.path / "docs");  // through a link: the resolved path counts
  EXPECT_TRUE(check(home.root.path / "docs").cloud);
  // cloud is judged from the path alone: a CloudStorage folder that does not exist is both missing
  // and cloud.
  const MoveCheck missing = check(home.root.path / "Library/CloudStorage/Drive");
  EXPECT_EQ(missing.block, "missing");
  EXPECT_TRUE(missing.cloud);
  EXPECT_FALSE(check(new_dir).cloud);
}

TEST_F(vault_moving, BlockedMoveAnswersTheSentenceAndMovesNothing) {
  put(home.root.path / "taken" / "vault.kdbx", "someone else");
  struct Case { std::string dir, message; };
  const Case cases[] = {
      {old_dir.string(), "库文件已经在这个文件夹里。请选择其他文件夹。"},
      {(home.root.path / "nope").string(), "这个文件夹打不开。请选择其他文件夹。"},
      {(home.root.path / "taken").string(),
       "这个文件夹里已有同名文件 " + (home.root.path / "taken" / "vault.kdbx").string() +
           "。请选择其他文件夹，或先重命名该文件。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Each refusal arrives as the block's own sentence. The conflict sentence names the file that
    // is in the way.
    EXPECT_EQ(vault_move(c.dir, &events), std::unexpected(c.message));
  }
  expect_all_at_home();
  // A blocked move emits no progress event and leaves the settings as they were.
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(recorded(), vault.string());

  fs::remove(vault);
  // With the vault gone, the move answers that the vault file is missing, even though the target
  // folder is usable.
  EXPECT_EQ(vault_move(new_dir.string(), &events), std::unexpected("库文件不存在：" + vault.string()));
}

TEST_F(vault_moving, SameDiskMoveCarriesTheVersionsAndRecordsTheTarget) {
  // Spaces around the folder are trimmed before the move.
  auto r = vault_move("  " + new_dir.string() + " ", &events);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(), ordered_json({{"path", (new_dir / "vault.kdbx").string()}, {"versions", 3}}).dump());
  // total is 4: the vault plus its three versions, with one event after each.
  EXPECT_EQ(events.events, (std::vector<std::string>{"vault-move-progress 1/4", "vault-move-progress 2/4",
                                                     "vault-move-progress 3/4", "vault-move-progress 4/4"}));
  EXPECT_EQ(get(new_dir / "vault.kdbx"), "the vault");
  for (auto n : VERSIONS) EXPECT_EQ(get(new_dir / n), n);
  // Only the vault and its own versions leave old_dir.
  EXPECT_EQ(names_in(old_dir), (std::set<std::string>{"other.kdbx.20260101-0000.bak"}));
  EXPECT_EQ(recorded(), (new_dir / "vault.kdbx").string());
}

TEST_F(vault_moving, MovesOnlyTheContentThePageExpects) {
  // The token is the SHA-256 of what the page expects. On a mismatch the move refuses with the
  // "changed by another program" sentence and touches nothing in either folder.
  EXPECT_EQ(vault_move(new_dir.string(), &events, content_token("what the page last wrote")),
            std::unexpected("库文件已被其他程序修改，没有覆盖：" + vault.string()));
  expect_all_at_home();
  EXPECT_TRUE(names_in(new_dir).empty());
  ASSERT_TRUE(vault_move(new_dir.string(), &events, content_token("the vault")).has_value());
  EXPECT_EQ(get(new_dir / "vault.kdbx"), "the vault");
}

TEST_F(vault_moving, TheMovedVaultKeepsItsBackupCopyAsItsOwn) {
  const fs::path nas = home.root.path / "nas";
  fs::create_directory(nas);
  home.settings([&](config::AppConfig& c) { c.backupDir = nas.string(); });
  // A first backup run makes the backup folder's copy of this vault.
  ASSERT_TRUE(backup::run_backup(home.data, vault, true).outcome);
  put(vault, "the vault, changed since");  // the copy is behind now
  ASSERT_TRUE(vault_move(new_dir.string(), &events).has_value());

  // After the move, a backup from the new path still counts the existing copy as its own and
  // replaces it with the newer bytes.
  const backup::BackupRun r = backup::run_backup(home.data, new_dir / "vault.kdbx", true);
  ASSERT_TRUE(r.outcome) << r.error.value_or("");
  EXPECT_EQ(get(nas / "vault.kdbx"), "the vault, changed since");

  // A new vault made where the old one was is another vault.
  put(vault, "a new vault");
  // A different vault at the old path is refused by the backup, and the moved vault's copy keeps
  // its bytes.
  EXPECT_TRUE(backup::run_backup(home.data, vault, true).error);
  EXPECT_EQ(get(nas / "vault.kdbx"), "the vault, changed since");
}

TEST_F(vault_moving, MovingIntoTheDefaultPlaceRecordsNoLocation) {
  fs::create_directories(home.data);
  // The trailing "/" must still be recognised as the data folder itself.
  auto r = vault_move(home.data.string() + "/", &events);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(get(home.data / "vault.kdbx"), "the vault");
  // Moving into the default place clears the recorded location, so vault_path falls back to
  // data/vault.kdbx.
  EXPECT_EQ(recorded(), std::nullopt);
  EXPECT_EQ(paths::vault_path(), home.data / "vault.kdbx");
}

TEST_F(vault_moving, CrossDiskMoveCopiesVerifiesAndRemovesTheSources) {
  struct ::stat here{}, shm{};
  // A cross-disk move needs a second device; the test is skipped when /dev/shm is missing or
  // shares a device with the temporary folder.
  if (::stat(home.root.path.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another device than " << home.root.path;
  TempDir other("/dev/shm");
  ASSERT_TRUE(check(other.path).crossDisk);

  auto r = vault_move(other.path.string(), &events);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["versions"], 3);
  EXPECT_EQ(events.events.size(), 4u);
  EXPECT_EQ(get(other.path / "vault.kdbx"), "the vault");
  for (auto n : VERSIONS) EXPECT_EQ(get(other.path / n), n);
  EXPECT_EQ(names_in(old_dir), (std::set<std::string>{"other.kdbx.20260101-0000.bak"}));
  // Exactly four names: the copy step leaves no temporary file behind.
  EXPECT_EQ(names_in(other.path).size(), 4u);  // no temporary file left
  // Each copied version keeps its modification time, so the versions keep their order by time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(made_at(other.path / VERSIONS[i]), at(9, i)) << VERSIONS[i];
  EXPECT_EQ(recorded(), (other.path / "vault.kdbx").string());
}

TEST_F(vault_moving, FailureOnTheSecondVersionMovesEverythingBack) {
  // Versions move newest first: the second one is 20260201.
  const fs::path second = new_dir / VERSIONS[1];
  FaultyFs faulty;
  // Only the rename that lands the second version fails, with ENOSPC. Its system text and error
  // number appear in the sentence.
  faulty.fail_rename = [&](const char*, const char* to) { return second == to ? ENOSPC : 0; };
  files::ScopedFileSystem seam(faulty);

  auto r = vault_move(new_dir.string(), &events);
  EXPECT_EQ(r, std::unexpected("移动失败：" + second.string() + "（No space left on device (os error 28)）"));
  expect_all_at_home();
  EXPECT_TRUE(names_in(new_dir).empty());
  // The count stops at 2/4: no event follows the failure, and the roll-back emits none either.
  EXPECT_EQ(events.events, (std::vector<std::string>{"vault-move-progress 1/4", "vault-move-progress 2/4"}));
  EXPECT_EQ(recorded(), vault.string());
}

TEST_F(vault_moving, AVersionNameTakenInTheNewFolderIsNeverReplaced) {
  // A file already holding the oldest version's name makes that move fail with EEXIST instead of
  // replacing it. Everything else goes back.
  put(new_dir / VERSIONS[0], "another vault's history");
  auto r = vault_move(new_dir.string(), &events);
  EXPECT_EQ(r, std::unexpected("移动失败：" + (new_dir / VERSIONS[0]).string() + "（File exists (os error 17)）"));
  expect_all_at_home();
  EXPECT_EQ(get(new_dir / VERSIONS[0]), "another vault's history");
}

TEST_F(vault_moving, RecordingFailureRollsEverythingBack) {
  FaultyFs faulty;  // the settings cannot be replaced
  // Only the temporary file of the settings write fails, so every file moves but the record cannot
  // be saved. The whole move must then be undone.
  faulty.fail_open = [&](const char* p) { return is_temp_of(p, home.data / "config.json") ? EIO : 0; };
  files::ScopedFileSystem seam(faulty);
  auto r = vault_move(new_dir.string(), &events);
  EXPECT_EQ(r, std::unexpected(std::string("记下新位置失败：Input/output error (os error 5)")));
  expect_all_at_home();
  EXPECT_TRUE(names_in(new_dir).empty());
  EXPECT_EQ(recorded(), vault.string());
}

TEST_F(vault_moving, FilesThatCannotGoBackAreNamed) {
  const fs::path third = new_dir / VERSIONS[0];  // 20260301 moves first, then 20260201, then this one
  FaultyFs faulty;
  faulty.fail_rename = [&](const char* from, const char* to) {
    // The move of the oldest version fails, so everything already moved has to go back.
    if (third == to) return EIO;                                               // the failure
    // Any rename out of new_dir fails, which forces every way back onto copying.
    if (std::string_view(from).starts_with(new_dir.string())) return EACCES;   // no way back by rename...
    return 0;
  };
  // Copying back fails only for the newest version's temporary file in old_dir. That one file
  // stays in new_dir, and the sentence names it after the failure.
  faulty.fail_open = [&](const char* p) {  // ...nor by copy, for the newest version only
    return is_temp_of(p, old_dir / VERSIONS[2]) ? EACCES : 0;
  };
  files::ScopedFileSystem seam(faulty);

  auto r = vault_move(new_dir.string(), &events);
  EXPECT_EQ(r, std::unexpected("移动失败：" + third.string() + "（Input/output error (os error 5)）；" +
                               (new_dir / VERSIONS[2]).string() + " 没能退回原处"));
  // The others came back by copy.
  EXPECT_EQ(get(vault), "the vault");
  EXPECT_EQ(get(old_dir / VERSIONS[1]), VERSIONS[1]);
  EXPECT_EQ(get(new_dir / VERSIONS[2]), VERSIONS[2]);
}

TEST_F(vault_moving, AVaultThatIsALinkIsNeitherMovedNorLeftDangling) {
  // The user's own link, relative, to the file in a synced folder: moving
  // the link would leave it pointing nowhere, moving the file would leave
  // the link dangling. Nothing moves, and the dialog says why.
  const fs::path link = home.root.path / "linked" / "vault.kdbx";
  fs::create_directories(link.parent_path());
  fs::create_symlink("../old/vault.kdbx", link);
  home.settings([&](config::AppConfig& c) { c.lastOpenedVault = link.string(); });

  const auto checked = check_move_target(link, new_dir.string());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->block, "link");
  EXPECT_EQ(vault_move_check(new_dir.string()).value()["block"], "link");
  EXPECT_EQ(vault_move(new_dir.string(), &events), std::unexpected(std::string(LINK_BLOCK)));

  EXPECT_EQ(fs::read_symlink(link), "../old/vault.kdbx");
  expect_all_at_home();
  EXPECT_TRUE(fs::is_empty(new_dir));
  EXPECT_EQ(recorded(), link.string());
  EXPECT_TRUE(events.events.empty());
}

TEST(vault_move_one_file, CrossDiskFailuresNameTheStep) {
  TempDir dir;
  put(dir.path / "a", "bytes");
  EXPECT_EQ(move_one_file(dir.path / "missing", dir.path / "b", false),
            std::unexpected("读取失败：" + (dir.path / "missing").string() + "（No such file or directory (os error 2)）"));
  put(dir.path / "plain", "x");
  EXPECT_EQ(move_one_file(dir.path / "a", dir.path / "plain" / "b", false),
            std::unexpected("写入失败：" + (dir.path / "plain" / "b").string() + "（File exists (os error 17)）"));
  EXPECT_EQ(get(dir.path / "a"), "bytes");
  ASSERT_TRUE(move_one_file(dir.path / "a", dir.path / "c", false).has_value());
  EXPECT_FALSE(present(dir.path / "a"));
  EXPECT_EQ(get(dir.path / "c"), "bytes");
}

TEST(vault_move_one_file, ACopiedFileKeepsItsTime) {
  // A version's time is its place among the versions: a copy to another
  // disk must not make the oldest one the newest.
  TempDir dir;
  put_made(dir.path / "a", "bytes", at(9, 42, 7) + std::chrono::nanoseconds(123456789));
  ASSERT_TRUE(move_one_file(dir.path / "a", dir.path / "b", false).has_value());
  EXPECT_EQ(made_at(dir.path / "b"), at(9, 42, 7) + std::chrono::nanoseconds(123456789));
}

TEST(vault_move_one_file, ACopiedFileIsReadableByWhomTheOriginalWas) {
  TempDir dir;
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(mode);
    put(dir.path / "a", "bytes");
    ASSERT_EQ(::chmod((dir.path / "a").c_str(), mode), 0);
    ASSERT_TRUE(move_one_file(dir.path / "a", dir.path / "b", false).has_value());
    struct ::stat st{};
    ASSERT_EQ(::stat((dir.path / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    fs::remove(dir.path / "b");
  }
}

}  // namespace

// The page chooses its words by the failure's kinds, never by its sentence,
// which names the folder: a folder may be called anything, these words too.
TEST_F(vault_moving, AFailureCarriesItsKindWhateverTheFolderIsCalled) {
  using namespace failure_kind;
  // The folder name contains words from the move's own sentences. Reading the sentence text would
  // therefore mislead, and only Failure::kinds can tell the cases apart.
  const fs::path odd = home.root.path / "校验 没能退回原处 请选择其他文件夹";
  fs::create_directory(odd);
  // Runs a move that must fail. A move that succeeds shows up as {"moved"} so that the comparison
  // reports it.
  const auto kinds = [&](const fs::path& dir, const std::optional<std::string>& expected = std::nullopt) {
    auto r = vault_move(dir.string(), &events, expected);
    EXPECT_FALSE(r.has_value()) << dir;
    return r ? std::vector<std::string>{"moved"} : r.error().kinds;
  };
  using Kinds = std::vector<std::string>;

  // A file in the way: the block's own sentence, as the check words it.
  put(odd / "vault.kdbx", "someone else");
  // A file in the way gives the single kind MOVE_BLOCKED.
  EXPECT_EQ(kinds(odd), Kinds{MOVE_BLOCKED});
  // The command answers them as they are.
  const auto answered = dispatch_command("vault_move", nlohmann::json{{"dir", odd.string()}}, Managed{});
  ASSERT_TRUE(answered && !answered->has_value());
  EXPECT_EQ(answered->error().kinds, Kinds{MOVE_BLOCKED});
  // With a stale token and a file still in the way, the answer is VAULT_CHANGED, not the block.
  EXPECT_EQ(kinds(odd, content_token("what the page last wrote")), Kinds{failure_kind::VAULT_CHANGED});
  fs::remove(odd / "vault.kdbx");
  expect_all_at_home();

  // A write that fails, into that folder: no kind, whatever its sentence says.
  {
    FaultyFs faulty;
    // A plain write failure into that folder carries no kind, although its sentence contains the
    // folder's misleading name.
    faulty.fail_rename = [&](const char*, const char* to) { return fs::path(to) == odd / VERSIONS[1] ? EIO : 0; };
    files::ScopedFileSystem seam(faulty);
    EXPECT_EQ(kinds(odd), Kinds{});
  }
  expect_all_at_home();

  // Nothing can go back: the failure's kind, then the files left behind.
  {
    FaultyFs faulty;
    // As in FilesThatCannotGoBackAreNamed: renames back are refused and copying back fails for the
    // newest version, so that file cannot return.
    faulty.fail_rename = [&](const char* from, const char* to) {
      if (fs::path(to) == odd / VERSIONS[1]) return EIO;
      return std::string_view(from).starts_with(odd.string()) ? EACCES : 0;
    };
    faulty.fail_open = [&](const char* p) { return is_temp_of(p, old_dir / VERSIONS[2]) ? EACCES : 0; };
    files::ScopedFileSystem seam(faulty);
    auto r = vault_move(odd.string(), &events);
    ASSERT_FALSE(r.has_value());
    // Only NOT_RETURNED is reported: the kind of the write that failed first is not added.
    EXPECT_EQ(r.error().kinds, Kinds{NOT_RETURNED});
    EXPECT_TRUE(r.error().message.ends_with((odd / VERSIONS[2]).string() + " 没能退回原处"));
  }
}

TEST(vault_move_one_file, ACopyThatDoesNotReadBackIsAVerifyFailure) {
  TempDir dir;
  put(dir.path / "a", "bytes");
  // The folder takes the verify sentence's own word as its name, so the kind must come from the
  // failure itself and not from the text.
  const fs::path to = dir.path / "校验" / "b";
  fs::create_directory(to.parent_path());
  FaultyFs faulty;
  // Only opening the finished copy at to fails, so the write succeeds and the read-back check
  // fails.
  faulty.fail_open = [&](const char* p) { return fs::path(p) == to ? EIO : 0; };
  files::ScopedFileSystem seam(faulty);
  auto r = move_one_file(dir.path / "a", to, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "校验失败：" + to.string() + "（Input/output error (os error 5)）");
  EXPECT_EQ(r.error().kinds, std::vector<std::string>{failure_kind::MOVE_VERIFY});
  // The failed verify's kind stays under what the roll-back adds.
  const Failure back = roll_back_moves({}, r.error());
  EXPECT_EQ(back.kinds, std::vector<std::string>{failure_kind::MOVE_VERIFY});
}
