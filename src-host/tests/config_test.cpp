/*
 * Tests how the settings file is written byte for byte and how strictly it is read: a file that
 * breaks any rule reads as the defaults. Also covered are the Settings owner, which caches the
 * record and reads the file again only when another writer changed it, normalisation that snaps
 * values to the allowed choices, and patch updates through settings_update_in and the dispatcher.
 * Tests work in TempDir folders and install counting, failing or mount-like file systems through
 * ScopedFileSystem, so reads can be counted and the file's status shaped. Other cases derive their
 * inputs from the text save_config writes for the defaults.
 */
#include "settings/config.h"
#include "core/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "bridge/dispatch.h"
#include "fs_fixtures.h"

using config::AppConfig;
using config::Geometry;
using fixtures::TempDir;
using nlohmann::json;

namespace {

// The exact bytes written for default_config: two-space indent, ": " after each key, every key
// present even when null, and no newline after the closing brace.
const std::string kDefaultsFile =
    "{\n"
    "  \"autoLockMinutes\": 5,\n"
    "  \"clipboardClearSeconds\": 30,\n"
    "  \"kdfPreset\": \"\xE5\x9D\x87\xE8\xA1\xA1\",\n"
    "  \"backupDir\": null,\n"
    "  \"backupAuto\": true,\n"
    "  \"keepVersions\": 10,\n"
    "  \"lockOnSleep\": true,\n"
    "  \"lastOpenedVault\": null,\n"
    "  \"lastBackupAt\": null,\n"
    "  \"lastBackupError\": null,\n"
    "  \"window\": null\n"
    "}";

// The defaults file with one line replaced (matched by its key).
std::string defaults_with(const std::string& key, const std::string& value) {
  // Precondition: the key must appear in the file. The old value runs up to the next comma or
  // newline, and for "window", the last key, up to the file's final newline. For example,
  // ("autoLockMinutes", "10") turns `"autoLockMinutes": 5,` into `"autoLockMinutes": 10,`.
  std::string text = kDefaultsFile;
  const std::string head = "\"" + key + "\": ";
  const auto at = text.find(head);
  const auto end = text.find_first_of(",\n", at + head.size());
  const auto stop = key == "window" ? text.rfind('\n') : end;
  return text.replace(at + head.size(), stop - at - head.size(), value);
}

// The defaults file without the line of one key.
std::string without_line(const std::string& key) {
  // Erases from the line's two-space indent through its newline, so the other lines stay byte for
  // byte.
  std::string text = kDefaultsFile;
  const auto at = text.find("  \"" + key + "\"");
  return text.erase(at, text.find('\n', at) + 1 - at);
}

// Also checks that no temporary file is left next to config.json after a successful save.
TEST(config_file, DefaultsAreWrittenByteForByte) {
  TempDir dir;
  ASSERT_TRUE(config::save_config(dir.path(), config::default_config()));
  EXPECT_EQ(fixtures::read_file(dir / "config.json"), kDefaultsFile);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

// Mirror records are written only when there are any, after "window". They read back equal, and
// to_json leaves them out, so the answer equals that of a default record. Intents appear only when
// non-empty and also read back.
TEST(config_file, MirrorRecordsFollowTheWindowWhenThereAreAny) {
  AppConfig r;
  r.backupMirrors = {{"/v/vault.kdbx", "/nas", "ab", {{"vault.kdbx.20260101-0000.bak", "cd"}}, {}}};
  const std::string tail =
      "  \"window\": null,\n"
      "  \"backupMirrors\": [\n"
      "    {\n"
      "      \"vault\": \"/v/vault.kdbx\",\n"
      "      \"dir\": \"/nas\",\n"
      "      \"sha256\": \"ab\",\n"
      "      \"versions\": [\n"
      "        {\n"
      "          \"name\": \"vault.kdbx.20260101-0000.bak\",\n"
      "          \"sha256\": \"cd\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  const std::string text = config::settings_file_text(r);
  EXPECT_EQ(text.substr(0, text.find("  \"window\"")), kDefaultsFile.substr(0, kDefaultsFile.find("  \"window\"")));
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_EQ(config::parse_settings_file(text), r);
  EXPECT_EQ(config::to_json(r).dump(), config::to_json(AppConfig{}).dump());  // not in answers
  // What is about to be written there, while there is any, reads back too.
  r.backupMirrors[0].intents = {{"vault.kdbx", "ef"}};
  const std::string intending = config::settings_file_text(r);
  EXPECT_NE(intending.find("      \"intents\": [\n"), std::string::npos) << intending;
  EXPECT_EQ(config::parse_settings_file(intending), r);
}

TEST(config_file, SavedWindowAndEscapes) {
  AppConfig r;
  r.window = Geometry{212, -118, 1080, 812.5};
  r.backupDir = "/Volumes/盘/\"q\"\\\t\x01/x";
  const std::string expected =
      "{\n"
      "  \"autoLockMinutes\": 5,\n"
      "  \"clipboardClearSeconds\": 30,\n"
      "  \"kdfPreset\": \"均衡\",\n"
      "  \"backupDir\": \"/Volumes/盘/\\\"q\\\"\\\\\\t\\u0001/x\",\n"
      "  \"backupAuto\": true,\n"
      "  \"keepVersions\": 10,\n"
      "  \"lockOnSleep\": true,\n"
      "  \"lastOpenedVault\": null,\n"
      "  \"lastBackupAt\": null,\n"
      "  \"lastBackupError\": null,\n"
      "  \"window\": {\n"
      "    \"x\": 212.0,\n"
      "    \"y\": -118.0,\n"
      "    \"width\": 1080.0,\n"
      "    \"height\": 812.5\n"
      "  }\n"
      "}";
  TempDir dir;
  ASSERT_TRUE(config::save_config(dir.path(), r));
  EXPECT_EQ(fixtures::read_file(dir / "config.json"), expected);
  EXPECT_EQ(config::load_config(dir.path()), r);
  // Answers carry the same forms, compact.
  EXPECT_EQ(config::to_json(r).dump().substr(0, 42), "{\"autoLockMinutes\":5,\"clipboardClearSecond");
  EXPECT_NE(config::to_json(r).dump().find("\"window\":{\"x\":212.0,\"y\":-118.0,\"width\":1080.0,\"height\":812.5}}"),
            std::string::npos);
}

// save_config normalises its own copy: the caller's record is unchanged. On disk, 7 minutes is
// snapped to 5 and a blank backupDir becomes absent. The missing folders a/b are created first.
TEST(config_file, SaveNormalisesACopyAndCreatesFolders) {
  TempDir dir;
  AppConfig r;
  r.autoLockMinutes = 7;
  r.backupDir = "  ";
  const AppConfig before = r;
  ASSERT_TRUE(config::save_config(dir / "a/b", r));
  EXPECT_EQ(r, before);
  const AppConfig loaded = config::load_config(dir / "a/b");
  EXPECT_EQ(loaded.autoLockMinutes, 5u);
  EXPECT_EQ(loaded.backupDir, std::nullopt);
}

// "plain" is a regular file, so a folder under it cannot be made. The error is the system's
// message followed by its error number.
TEST(config_file, SaveBelowARegularFileFails) {
  TempDir dir;
  fixtures::write_file(dir / "plain", "x");
  auto saved = config::save_config(dir / "plain/sub", config::default_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

// An empty expected means the file should read as default_config.
struct ReadCase {
  const char* name;
  std::string bytes;
  std::optional<AppConfig> expected;  // none: the defaults
};

// Starts from a default record and applies one change, so each case states only what differs.
AppConfig with(auto change) {
  AppConfig r;
  change(r);
  return r;
}

// Leading and trailing space, tab, CR and LF are allowed, but a form feed, a byte-order mark or
// anything after the object rejects the file. A record key given twice rejects it, while unknown
// keys may repeat. Mirror entries that fail are skipped one by one, but a second backupMirrors key
// rejects the file. Snapping is applied while reading, so keepVersions 4294967295 reads as 50 and
// 10 minutes as 5. A zero window width drops only the window.
TEST(config_file, ReadingRules) {
  const std::vector<ReadCase> cases = {
      {"defaults file", kDefaultsFile, AppConfig{}},
      {"empty file", "", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + kDefaultsFile, std::nullopt},
      {"invalid UTF-8", defaults_with("backupDir", "\"\xFF\""), std::nullopt},
      {"trailing text", kDefaultsFile + "x", std::nullopt},
      {"second value", kDefaultsFile + " {}", std::nullopt},
      {"blanks around", " \t\r\n" + kDefaultsFile + "\n\r\t ", AppConfig{}},
      {"form feed around", "\f" + kDefaultsFile, std::nullopt},
      {"NUL after", kDefaultsFile + std::string("\0 junk", 6), std::nullopt},
      {"not an object", "[5, 30]", std::nullopt},
      {"null", "null", std::nullopt},
      {"object without record keys", "{\"a\": 1}", std::nullopt},
      {"required key missing", without_line("autoLockMinutes"), std::nullopt},
      {"optional key missing", without_line("backupDir"), AppConfig{}},
      {"optional keys may be absent",
       "{\"autoLockMinutes\":15,\"clipboardClearSeconds\":60,\"kdfPreset\":\"安全\","
       "\"backupAuto\":false,\"keepVersions\":3,\"lockOnSleep\":false}",
       with([](AppConfig& r) {
         // The comma operator chains the assignments into one statement.
         r.autoLockMinutes = 15, r.clipboardClearSeconds = 60, r.kdfPreset = "安全";
         r.backupAuto = false, r.keepVersions = 3, r.lockOnSleep = false;
       })},
      {"extra keys ignored, may repeat",
       "{\"x\":[1,{\"a\":1,\"a\":2}],\"x\":null," + kDefaultsFile.substr(1), AppConfig{}},
      {"record key twice", "{\"autoLockMinutes\": 1," + kDefaultsFile.substr(1), std::nullopt},
      {"window key twice",
       defaults_with("window", "{\"x\":1,\"y\":1,\"width\":9,\"height\":9,\"x\":2}"), std::nullopt},
      {"other window keys ignored",
       defaults_with("window", "{\"x\":1,\"y\":2,\"width\":9,\"height\":8,\"z\":\"a\",\"z\":1}"),
       with([](AppConfig& r) { r.window = Geometry{1, 2, 9, 8}; })},
      {"window lacks height", defaults_with("window", "{\"x\":1,\"y\":2,\"width\":9}"), std::nullopt},
      {"window number too large", defaults_with("window", "{\"x\":1e400,\"y\":2,\"width\":9,\"height\":8}"),
       std::nullopt},
      {"window number is text", defaults_with("window", "{\"x\":\"1\",\"y\":2,\"width\":9,\"height\":8}"),
       std::nullopt},
      {"window width 0 dropped", defaults_with("window", "{\"x\":1,\"y\":2,\"width\":0,\"height\":8}"),
       AppConfig{}},
      {"window negative position kept",
       defaults_with("window", "{\"x\":-1920,\"y\":-5.5,\"width\":860,\"height\":560}"),
       with([](AppConfig& r) { r.window = Geometry{-1920, -5.5, 860, 560}; })},
      {"window as array", defaults_with("window", "[1,2,9,8]"), std::nullopt},
      {"u32 as float", defaults_with("autoLockMinutes", "5.0"), std::nullopt},
      {"u32 with exponent", defaults_with("autoLockMinutes", "5e0"), std::nullopt},
      {"u32 negative", defaults_with("autoLockMinutes", "-1"), std::nullopt},
      {"u32 too large", defaults_with("keepVersions", "4294967296"), std::nullopt},
      {"u32 largest", defaults_with("keepVersions", "4294967295"),
       with([](AppConfig& r) { r.keepVersions = 50; })},
      {"u32 as text", defaults_with("autoLockMinutes", "\"5\""), std::nullopt},
      {"u32 null", defaults_with("autoLockMinutes", "null"), std::nullopt},
      {"boolean as number", defaults_with("backupAuto", "1"), std::nullopt},
      {"preset as null", defaults_with("kdfPreset", "null"), std::nullopt},
      {"optional text as number", defaults_with("backupDir", "1"), std::nullopt},
      {"snapped on reading", defaults_with("autoLockMinutes", "10"),
       with([](AppConfig& r) { r.autoLockMinutes = 5; })},
      {"preset with trailing blank", defaults_with("kdfPreset", "\"安全 \""), AppConfig{}},
      {"ideographic space only", defaults_with("backupDir", "\"\u3000\""), AppConfig{}},
      {"text trimmed", defaults_with("lastOpenedVault", "\" /v/x.kdbx\u3000\""),
       with([](AppConfig& r) { r.lastOpenedVault = "/v/x.kdbx"; })},
      {"mirror records read back",
       "{\"backupMirrors\":[{\"vault\":\"/v/a.kdbx\",\"dir\":\"/nas\",\"sha256\":\"ab\","
       "\"versions\":[{\"name\":\"a.kdbx.20260101-0000.bak\",\"sha256\":\"cd\"}]}]," + kDefaultsFile.substr(1),
       with([](AppConfig& r) {
         r.backupMirrors = {{"/v/a.kdbx", "/nas", "ab", {{"a.kdbx.20260101-0000.bak", "cd"}}, {}}};
       })},
      {"ill-formed mirror records passed over, the rest read",
       "{\"backupMirrors\":[1,{\"vault\":\"/v/a.kdbx\"},{\"vault\":\"/v/b.kdbx\",\"dir\":\"/nas\","
       "\"sha256\":\"ef\",\"versions\":[]}]," + defaults_with("keepVersions", "3").substr(1),
       with([](AppConfig& r) {
         r.keepVersions = 3;
         r.backupMirrors = {{"/v/b.kdbx", "/nas", "ef", {}, {}}};
       })},
      {"mirror records not a list", "{\"backupMirrors\":{}," + kDefaultsFile.substr(1), AppConfig{}},
      {"mirror records twice", "{\"backupMirrors\":[],\"backupMirrors\":[]," + kDefaultsFile.substr(1),
       std::nullopt},
  };
  // Each case gets a fresh folder, so no cached record carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixtures::write_file(dir / "config.json", c.bytes);
    EXPECT_EQ(config::load_config(dir.path()), c.expected.value_or(config::default_config()));
    // Reading never repairs or rewrites the file.
    EXPECT_EQ(fixtures::read_file(dir / "config.json"), c.bytes);
  }
}

// "15" and "30" are both two characters, so the file keeps its size. Putting back atime and mtime
// leaves only other status fields or the content to show the change, yet the new value must be
// read.
TEST(config_file, AChangedFileIsReadAgainEvenWithItsSizeAndTimeKept) {
  TempDir dir;
  const auto file = dir / "config.json";
  fixtures::write_file(file, defaults_with("autoLockMinutes", "15"));
  EXPECT_EQ(config::load_config(dir.path()).autoLockMinutes, 15u);
  struct ::stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Past the file clock's tick, then edited in place to the same length
  // with its modification time put back.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fixtures::write_file(file, defaults_with("autoLockMinutes", "30"));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(config::load_config(dir.path()).autoLockMinutes, 30u);
  // The host's own write is seen at once, however soon.
  for (std::uint32_t minutes : {5u, 15u, 30u, 1u}) {
    AppConfig r = config::load_config(dir.path());
    r.autoLockMinutes = minutes;
    ASSERT_TRUE(config::save_config(dir.path(), r));
    EXPECT_EQ(config::load_config(dir.path()).autoLockMinutes, minutes);
  }
}

// The owner reads the file once; its own writes are not read back; what
// another program puts there (renamed over it, or written in place with its
// size and time kept) is read once more.
TEST(config_owner, ReadsTheFileAgainOnlyWhenSomeoneElseChangedIt) {
  // settings_of hands back one owner per folder. Three loads cause one counted read of the file,
  // and the owner's own change writes without reading it back.
  TempDir dir;
  const auto file = dir / "config.json";
  fixtures::write_file(file, defaults_with("autoLockMinutes", "15"));
  fixtures::CountingFs counting;
  files::ScopedFileSystem seam(counting);
  config::Settings& owner = config::settings_of(dir.path());
  EXPECT_EQ(&owner, &config::settings_of(dir.path()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(config::load_config(dir.path()).autoLockMinutes, 15u);
  EXPECT_EQ(counting.reads(file), 1);

  auto saved = owner.change([](AppConfig& r) { r.keepVersions = 3; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->autoLockMinutes, 15u);
  EXPECT_EQ(owner.get().keepVersions, 3u);
  EXPECT_EQ(counting.reads(file), 1);

  struct Case {
    const char* change;
    std::uint32_t minutes;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"another file renamed over it", 1, [&] {
         fixtures::write_file(dir / "next", defaults_with("autoLockMinutes", "1"));
         std::filesystem::rename(dir / "next", file);
       }},
      {"written in place, size and time kept", 5, [&] {
         struct ::stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         fixtures::write_file(file, defaults_with("autoLockMinutes", "5"));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"removed", 5, [&] { std::filesystem::remove(file); }},
  };
  // Starts at 1 for the owner's first read. A removed file adds no read and gives defaults, which
  // is why minutes is 5 in the last case. Every case shows keepVersions 10 because the other
  // writer's text lacks the owner's change to 3.
  int reads = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.make();
    EXPECT_EQ(owner.get().autoLockMinutes, c.minutes);
    EXPECT_EQ(owner.get().keepVersions, 10u);
    if (std::filesystem::exists(file)) ++reads;
    EXPECT_EQ(counting.reads(file), reads);
  }
}

// On a mount with whole-second times another program's write of the same
// size in the second of the owner's look leaves the status as it was: the
// owner reads the file again rather than trust it.
TEST(config_owner, OnWholeSecondTimesAWriteInTheSameSecondIsRead) {
  // await_next_second lines the owner's write up with the start of a second, so the other
  // program's same-size writes fall within that second, where whole-second times alone would hide
  // them.
  TempDir dir;
  const auto file = dir / "config.json";
  fixtures::MountFs mount;
  mount.whole_seconds = true;
  files::ScopedFileSystem seam(mount);
  config::Settings& owner = config::settings_of(dir.path());
  fixtures::await_next_second();
  ASSERT_TRUE(owner.change([](AppConfig& r) { r.autoLockMinutes = 15; }));
  // After the owner's own write, then after its read of another program's.
  for (const char* minutes : {"30", "15"}) {
    SCOPED_TRACE(minutes);
    const auto before = std::filesystem::file_size(file);
    fixtures::write_file(file, defaults_with("autoLockMinutes", minutes));
    ASSERT_EQ(std::filesystem::file_size(file), before);
    EXPECT_EQ(owner.get().autoLockMinutes, static_cast<std::uint32_t>(std::stoul(minutes)));
  }
}

// On a mount whose change time is the modification time (sshfs, rclone,
// FAT), another program's edit of the file to the same size with its time
// put back leaves every number of its status as it was, however long after
// the owner's look: the owner reads the file before it writes, so a change
// of another key keeps their edit, and a patch back to the value the owner
// last saw is written, not answered as already there.
TEST(config_owner, WhereTimesCanBePutBackAnEditWithItsTimeRestoredIsRead) {
  // Case one: the owner reads the file before writing, so the other program's 30 survives beside
  // the patched 60. Case two: the owner last saw 15 but the disk holds 30, so 15 must be written
  // again and not skipped as a no-op.
  struct Case {
    const char* name;
    const char* patch;
    std::uint32_t minutes, seconds;  // autoLockMinutes and clipboardClearSeconds on disk after it
  };
  const Case cases[] = {
      {"another key changed", "{\"clipboardClearSeconds\": 60}", 30, 60},
      {"their key set back to what the owner saw", "{\"autoLockMinutes\": 15}", 15, 30},
  };
  fixtures::MountFs mount;
  mount.fs_type = fixtures::MountFs::FUSE_MAGIC;
  mount.ctime_is_mtime = true;
  files::ScopedFileSystem seam(mount);
  // A fixed past time that set_mtime puts on the file after each write, so the other program's
  // edit can restore it exactly.
  const timespec long_ago{1'700'000'000, 250'000'000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "config.json";
    ASSERT_TRUE(config::settings_update_in(dir.path(), json::parse("{\"autoLockMinutes\": 15}")));
    // Long ago by its times, so that no look at it is within a step of them.
    ASSERT_TRUE(fixtures::set_mtime(file, long_ago));
    ASSERT_EQ(config::load_config(dir.path()).autoLockMinutes, 15u);
    // In place, to the same size, its time put back.
    std::string text = *fixtures::read_file(file);
    // 21 is the length of `"autoLockMinutes": 15`: a 17-character quoted key, ": " and two digits.
    text.replace(text.find("\"autoLockMinutes\": 15"), 21, "\"autoLockMinutes\": 30");
    // Written through the same inode, not by rename, so only its content changes.
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ASSERT_TRUE(fixtures::set_mtime(file, long_ago));

    const auto answer = config::settings_update_in(dir.path(), json::parse(c.patch));
    ASSERT_TRUE(answer) << answer.error();
    const auto on_disk = config::parse_settings_file(*fixtures::read_file(file));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->autoLockMinutes, c.minutes);
    EXPECT_EQ(on_disk->clipboardClearSeconds, c.seconds);
    // The answer reports what ended up on disk, not only what the patch asked for.
    EXPECT_EQ((*answer)["autoLockMinutes"], c.minutes);
  }
}

// The folder does not exist: both reading and settings_get answer with defaults, and neither
// creates the folder.
TEST(config_file, MissingFileReadsAsDefaultsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(config::load_config(dir / "none"), config::default_config());
  EXPECT_EQ(config::settings_get_in(dir / "none").dump(), config::to_json(AppConfig{}).dump());
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// A value snaps to the closest choice, and a tie goes to the lower one. Auto-lock choices are 0,
// 1, 5, 15 and 30: 3 is 2 from both 1 and 5 and gives 1, 10 gives 5, and 23 gives 30 (7 away
// rather than 8). Clipboard choices are 0, 15, 30 and 60: 45 gives 30, 7 gives 0 and 8 gives 15.
TEST(config_normalise, NearestAllowed) {
  struct Case {
    std::span<const std::uint32_t> list;
    std::uint32_t value, expected;
  };
  const Case cases[] = {
      {config::AUTO_LOCK_CHOICES, 2, 1},          {config::AUTO_LOCK_CHOICES, 3, 1},
      {config::AUTO_LOCK_CHOICES, 10, 5},         {config::AUTO_LOCK_CHOICES, 23, 30},
      {config::AUTO_LOCK_CHOICES, 4294967295u, 30}, {config::AUTO_LOCK_CHOICES, 0, 0},
      {config::CLIPBOARD_CHOICES, 45, 30},        {config::CLIPBOARD_CHOICES, 50, 60},
      {config::CLIPBOARD_CHOICES, 7, 0},          {config::CLIPBOARD_CHOICES, 8, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(config::nearest_allowed(c.list, c.value), c.expected);
  }
}

// Each output is normalised a second time to show the result stays fixed. keepVersions is held
// between 1 and 50, an unknown preset returns to the default, and all-blank texts become absent. A
// window with a non-finite number or a negative size is dropped, while a small positive size and
// negative positions are kept.
TEST(config_normalise, Record) {
  static constexpr double inf = std::numeric_limits<double>::infinity();
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    AppConfig in, out;
  };
  const Case cases[] = {
      {"clipboard 45", with([](AppConfig& r) { r.clipboardClearSeconds = 45; }),
       with([](AppConfig& r) { r.clipboardClearSeconds = 30; })},
      {"keep 0", with([](AppConfig& r) { r.keepVersions = 0; }), with([](AppConfig& r) { r.keepVersions = 1; })},
      {"keep 500", with([](AppConfig& r) { r.keepVersions = 500; }),
       with([](AppConfig& r) { r.keepVersions = 50; })},
      {"preset case", with([](AppConfig& r) { r.kdfPreset = "流畅"; }),
       with([](AppConfig& r) { r.kdfPreset = "流畅"; })},
      {"unknown preset", with([](AppConfig& r) { r.kdfPreset = "fast"; }), AppConfig{}},
      {"blank texts", with([](AppConfig& r) {
         r.backupDir = "\u00A0\u2003 ";
         r.lastBackupAt = "";
         r.lastBackupError = "\t\n";
       }),
       AppConfig{}},
      {"inner blanks kept", with([](AppConfig& r) { r.backupDir = "\u3000/a b/\u3000"; }),
       with([](AppConfig& r) { r.backupDir = "/a b/"; })},
      {"infinite x", with([](AppConfig& r) { r.window = Geometry{inf, 0, 10, 10}; }), AppConfig{}},
      {"NaN height", with([](AppConfig& r) { r.window = Geometry{0, 0, 10, nan}; }), AppConfig{}},
      {"negative width", with([](AppConfig& r) { r.window = Geometry{0, 0, -10, 10}; }), AppConfig{}},
      {"legal window", with([](AppConfig& r) { r.window = Geometry{-3, -4, 0.5, 1}; }),
       with([](AppConfig& r) { r.window = Geometry{-3, -4, 0.5, 1}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppConfig once = config::normalize_config(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(config::normalize_config(once), once);
  }
}

// Only Unicode white space at the ends is trimmed. Inner white space stays, and text left empty
// becomes absent.
TEST(config_normalise, TrimOptional) {
  EXPECT_EQ(config::trim_optional(std::nullopt), std::nullopt);
  EXPECT_EQ(config::trim_optional("\u3000"), std::nullopt);
  EXPECT_EQ(config::trim_optional("\u3000 x \u3000y\u2029"), "x \u3000y");
  // Invalid UTF-8 is not white space and stays.
  EXPECT_EQ(config::trim_optional(" \xE3\x80 "), "\xE3\x80");
}

// ---------------------------------------------------------------------------

class config_update : public ::testing::Test {
 protected:
  // Each test gets its own folder, and update() parses the patch text before passing it on.
  TempDir dir;
  std::filesystem::path file() const { return dir / "config.json"; }
  auto update(const std::string& patch) { return config::settings_update_in(dir.path(), json::parse(patch)); }
};

// When several keys fail, the error names the first one in byte order. Capitals sort first, so
// AutoLockMinutes comes before autoLockMinutes and zzz, and autoLockMinutes comes before
// backupAuto, which comes before lockOnSleep.
TEST_F(config_update, RefusalsNameTheFirstKeyInByteOrderAndWriteNothing) {
  struct Case {
    const char* patch;
    const char* message;
  };
  const Case cases[] = {
      {"null", "设置补丁必须是一个 JSON 对象"},
      {"[1]", "设置补丁必须是一个 JSON 对象"},
      {"\"x\"", "设置补丁必须是一个 JSON 对象"},
      {"{\"lastBackupAt\": null}", "不能通过设置页修改这一项：lastBackupAt"},
      {"{\"window\": null, \"lastBackupAt\": null}", "不能通过设置页修改这一项：lastBackupAt"},
      {"{\"zzz\": 1, \"AutoLockMinutes\": 5, \"autoLockMinutes\": 5}", "不能通过设置页修改这一项：AutoLockMinutes"},
      {"{\"backupAuto\": 1, \"autoLockMinutes\": \"5\"}",
       "设置的值类型不对：invalid type: string \"5\", expected u32"},
      {"{\"lockOnSleep\": \"yes\", \"backupAuto\": 1}",
       "设置的值类型不对：invalid type: integer `1`, expected a boolean"},
      {"{\"keepVersions\": 1.5}", "设置的值类型不对：invalid type: floating point `1.5`, expected u32"},
      {"{\"keepVersions\": null}", "设置的值类型不对：invalid type: null, expected u32"},
      {"{\"keepVersions\": -1}", "设置的值类型不对：invalid value: integer `-1`, expected u32"},
      {"{\"clipboardClearSeconds\": 4294967296}",
       "设置的值类型不对：invalid value: integer `4294967296`, expected u32"},
      {"{\"kdfPreset\": null}", "设置的值类型不对：invalid type: null, expected a string"},
      {"{\"backupDir\": []}", "设置的值类型不对：invalid type: sequence, expected a string"},
  };
  // This file is not a valid record, so any repair or rewrite would show. Every refusal must leave
  // it byte for byte.
  const std::string before = "{\"keep\": \"this file as it is\"}";
  fixtures::write_file(file(), before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto answer = update(c.patch);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(fixtures::read_file(file()), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
  }
}

// A patch changes only its keys. lastBackupAt, window, backupDir and the mirror records keep their
// stored values, and the reply equals to_json of the expected record.
TEST_F(config_update, ChangesOnlyThePatchedKeys) {
  AppConfig stored;
  stored.lastBackupAt = "2026-03-15T09:42:07+08:00";
  stored.window = Geometry{1, 2, 900, 600};
  stored.backupDir = "/b";
  // The mirror's records are no patch's business and outlive every patch.
  stored.backupMirrors = {{"/v/vault.kdbx", "/b", "ab", {}, {}}};
  ASSERT_TRUE(config::save_config(dir.path(), stored));

  auto answer = update("{\"autoLockMinutes\": 15}");
  ASSERT_TRUE(answer);
  AppConfig expected = stored;
  expected.autoLockMinutes = 15;
  EXPECT_EQ(answer->dump(), config::to_json(expected).dump());
  EXPECT_EQ(config::load_config(dir.path()), expected);

  struct Case {
    const char* patch;
    void (*change)(AppConfig&);
  };
  // Patched values are normalised: 7 becomes 5 and 0 becomes 1. A blank or empty backupDir is
  // cleared, and an unknown preset falls back to the default one.
  const Case cases[] = {
      {"{\"autoLockMinutes\": 7, \"keepVersions\": 0}", [](AppConfig& r) { r.autoLockMinutes = 5, r.keepVersions = 1; }},
      {"{\"backupDir\": null}", [](AppConfig& r) { r.backupDir.reset(); }},
      {"{\"backupDir\": \"\"}", [](AppConfig& r) { r.backupDir.reset(); }},
      {"{\"backupDir\": \"\u3000 \"}", [](AppConfig& r) { r.backupDir.reset(); }},
      {"{\"backupDir\": \" /nas/备份 \", \"kdfPreset\": \"安全\", \"lockOnSleep\": false}",
       [](AppConfig& r) { r.backupDir = "/nas/备份", r.kdfPreset = "安全", r.lockOnSleep = false; }},
      {"{\"kdfPreset\": \"?\"}", [](AppConfig& r) { r.kdfPreset = "均衡"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // The stored record is saved again before each case, so the cases do not build on each other.
    ASSERT_TRUE(config::save_config(dir.path(), stored));
    AppConfig want = stored;
    c.change(want);
    auto got = update(c.patch);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), config::to_json(want).dump());
    EXPECT_EQ(fixtures::read_file(file()), config::settings_file_text(want));
  }
}

// The first update creates the missing nested folder. A duplicate key makes the later file read as
// defaults, and the empty patch then rewrites it as exactly the defaults text.
TEST_F(config_update, FirstUpdateCreatesTheFolderAndEmptyPatchRepairs) {
  TempDir root;
  const auto data = root / "new/data";
  auto answer = config::settings_update_in(data, json::parse("{\"clipboardClearSeconds\": 60}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(config::load_config(data).clipboardClearSeconds, 60u);

  fixtures::write_file(file(), "{\"autoLockMinutes\": 1, \"autoLockMinutes\": 1}");
  ASSERT_TRUE(update("{}"));
  EXPECT_EQ(fixtures::read_file(file()), kDefaultsFile);
}

// FailingFs fails at the rename step. The error puts a settings prefix before the system's
// message, and the old file stays as it was.
TEST_F(config_update, SaveFailureIsWordedAndLeavesTheOldFile) {
  fixtures::write_file(file(), kDefaultsFile);
  fixtures::FailingFs failing;
  failing.step = fixtures::Step::Rename;
  files::ScopedFileSystem seam(failing);
  auto answer = update("{\"autoLockMinutes\": 30}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "保存设置失败：Input/output error (os error 5)");
  EXPECT_EQ(fixtures::read_file(file()), kDefaultsFile);
}

// The reply lists every allowed choice, with the keepVersions bounds 1 and 50.
TEST(config_choices, CompactAnswer) {
  EXPECT_EQ(config::settings_choices().dump(),
            "{\"autoLockMinutes\":[0,1,5,15,30],\"clipboardClearSeconds\":[0,15,30,60],"
            "\"kdfPresets\":[\"流畅\",\"均衡\",\"安全\"],\"keepVersionsMin\":1,\"keepVersionsMax\":50}");
}

TEST(config_choices, RoutedThroughTheDispatcher) {
  TempDir dir;
  // The dispatcher is given an empty Managed, so it finds the folder through VAULT_HOME, pointed
  // here at the temporary one.
  fixtures::ScopedEnv home("VAULT_HOME", dir.path().c_str());
  // Each reply is checked twice: the outer test means the command was handled, the inner one that
  // it succeeded. The patch goes inside a "patch" argument.
  auto updated = dispatch_command("settings_update", json::parse(R"({"patch": {"keepVersions": 3}})"), Managed{});
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((**updated)["keepVersions"], 3);
  auto got = dispatch_command("settings_get", json::object(), Managed{});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).dump(), (**updated).dump());
  auto choices = dispatch_command("settings_choices", json::object(), Managed{});
  ASSERT_TRUE(choices && *choices);
  EXPECT_EQ((**choices).dump(), config::settings_choices().dump());
  auto refused = dispatch_command("settings_update", json::parse(R"({"patch": {"window": null}})"), Managed{});
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "不能通过设置页修改这一项：window");
}

}  // namespace
