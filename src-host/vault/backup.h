#pragma once
// The backup mirror: one copy of the vault file in a folder the user chose
// (typically one a sync client keeps on a network store), with history
// versions of that copy beside it, named and pruned like the vault's own.
//
// A run never fails the command that started it: every failure is reported
// inside the BackupRun and recorded as `lastBackupError` in the settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wipe.h"
#include "settings/config.h"
#include "vault/versions.h"

namespace backup {

inline constexpr std::int64_t STALE_AFTER_SECONDS = 86'400;

struct BackupStatus {
  bool configured = false;
  bool autoMirror = true;  // `auto` in answers
  std::optional<std::string> dir;
  std::uint32_t keepVersions = 10;
  std::optional<std::string> lastAt;
  std::optional<std::string> lastError;
  bool stale = false;
  // lastError says that a copy into `dir` has not answered, and that copy is
  // still under way in this process: not failed yet.
  bool pending = false;
};

struct BackupOutcome {
  std::string dest;  // the backup copy's path (lossy UTF-8)
  std::uint64_t bytes = 0;
  bool unchanged = false;
  std::optional<std::string> rotated;  // version made of the previous copy
  std::uint64_t pruned = 0;
};

// Exactly one of outcome, skipped and error is set.
struct BackupRun {
  BackupStatus status;
  std::optional<BackupOutcome> outcome;
  std::optional<std::string> skipped;
  std::optional<std::string> error;
};

// How many (vault, folder) records of what the program wrote are kept (the
// mirror's in backup folders, and the versions beside each vault); the
// least recently used goes first, and its files then count as foreign.
inline constexpr std::size_t MIRROR_RECORDS_KEPT = 32;

// SHA-256 of the bytes, lower-case hex: how the mirror knows its copies.
std::string content_digest(std::string_view bytes);

// Mirrors `vault` into the backup folder of the settings in `data_dir`
// (automatic run when `manual` is false), then records the outcome.
//
// The backup copy is replaced, rotated into a version or left as it is only
// when it is this vault's: the copy the mirror last wrote for this vault into
// that folder (its record in `backupMirrors`), or one equal to the vault's
// content just before this save (`before`, the digest vault_save passes: a
// copy an older build or a lost settings file left) that no other vault
// still on disk claims. Any other file under that name is left untouched and
// the run fails with FOREIGN_COPY. Only versions the mirror made of this
// vault's copies, still holding what it put there, are pruned.
//
// `given`: the bytes a save has just written to `vault`, with their digest,
// which the copy is made of instead of the vault file read back. Without
// them the run reads the vault file.
struct Given {
  std::shared_ptr<const wipe::WipedString> bytes;
  std::string digest;
};
BackupRun run_backup(const std::filesystem::path& data_dir, const std::filesystem::path& vault,
                     bool manual, const WallClock& clock = system_wall_clock(),
                     const std::optional<std::string>& before = std::nullopt,
                     const std::optional<Given>& given = std::nullopt);

// The same run in two steps, for a caller that copies on one worker and
// records on another: the copy touches the backup folder and reads the
// settings, and writes them only to record what it is about to write when
// no save recorded it before (record_intents): a run without a save
// behind it; the record writes the settings file and touches nothing else.
// run_backup is the two in a row.
//
// Copies into one folder run one at a time (on its lane), and the record of
// one may come after the next copy started: the copy starts from what the
// copy before it left, recorded or not, and the record merges what this copy
// changed into the record as it is then. So whatever order the two lanes
// finish in, every version made is recorded, pruned and known as this
// vault's. Only a copy into the folder chosen at its record sets
// `lastBackupAt` and `lastBackupError`.
//
// `folder`: the folder the copy was asked for; when another one is chosen by
// the time it starts, it is skipped (FOLDER_CHANGED).
struct Mirrored {
  BackupRun run;  // status not yet final, unless skipped
  config::AppConfig start;
  config::MirrorRecord record;
  config::MirrorRecord known;
  std::optional<std::string> at;
  std::uint64_t copy = 0;  // which copy left `record`, when it changed it
  // The intents this copy settled, taken out of the record when it is
  // written; later saves' intents stay.
  std::vector<config::MirrorVersion> settled;
};
Mirrored mirror_copy(const std::filesystem::path& data_dir, const std::filesystem::path& vault, bool manual,
                     const WallClock& clock = system_wall_clock(),
                     const std::optional<std::string>& before = std::nullopt,
                     const std::optional<Given>& given = std::nullopt,
                     const std::optional<std::string>& folder = std::nullopt);
inline constexpr const char* FOLDER_CHANGED = "备份目录已改为 {}，这一份没有再写入原来的 {}";
BackupRun record_mirror(const std::filesystem::path& data_dir, Mirrored mirrored,
                        const WallClock& clock = system_wall_clock());

// How many intents one record keeps: a kill leaves at most a few, and a
// folder that does not answer settles each save's own when its run fails.
inline constexpr std::size_t INTENTS_KEPT = 16;

// Records, in one write of the settings file and before any of it is
// written, what a save of `vault` is about to write: `version`, the version
// beside the vault (its name, and the digest of what it will hold), and,
// when `mirror_dir` is given, the copy its mirror makes there of the bytes
// whose digest is `digest`. After a kill at any moment the next save then
// knows those files as its own: the version is pruned in its turn, and the
// copy (and the version later made of it) is neither refused as another
// vault's nor kept forever. Best effort: when the settings cannot be
// written, a killed save's files are only kept, as before.
void record_intents(const std::filesystem::path& data_dir, const std::filesystem::path& vault,
                    const std::optional<config::MirrorVersion>& version, const std::optional<std::string>& mirror_dir,
                    const std::string& digest);

// The run of a save whose automatic mirror has nothing to do with the
// backup folder (none set, or the mirror switched off); none when a copy is
// due.
std::optional<BackupRun> skipped_run(const config::AppConfig& settings, bool manual,
                                     const WallClock& clock = system_wall_clock());

// The run a save answers with when its copy into `dir` has not answered
// within `seconds`: the copy goes on, and records itself when it ends.
BackupRun unanswered_run(const config::AppConfig& settings, const std::string& dir, long seconds,
                         const WallClock& clock = system_wall_clock());
// Records that failure as `lastBackupError` while `dir` is the folder chosen:
// until the copy lands, the status does not read as fine.
void record_unanswered(const std::filesystem::path& data_dir, const std::string& dir, long seconds);
inline constexpr const char* MIRROR_UNANSWERED = "磁盘没有回应…备份目录 {} 在 {} 秒内没有写完，它回应后会接着写";
// MIRROR_UNANSWERED's promise, and what a status says instead once no copy
// into that folder runs any more (the program ended while it was out, say).
inline constexpr const char* MIRROR_GOES_ON = "，它回应后会接着写";
inline constexpr const char* MIRROR_NEVER_LANDED = "，后来也没有写成";

// Whether a copy into `dir` is running in this process (mirror_copy's).
bool copy_running(const std::string& dir);

// The failure of a copy that is not this vault's, with its path.
inline constexpr const char* FOREIGN_COPY =
    "备份目录里已有同名文件 {}，它不是这个库的备份，没有覆盖。请换一个备份目录，或把那个文件移走。";

// After the vault moved from `from` to `to`: its records follow it, so its
// copies stay its own. Best effort (a failed save only costs the adoption
// rule above one more chance).
void follow_moved_vault(const std::filesystem::path& data_dir, const std::filesystem::path& from,
                        const std::filesystem::path& to);

// Deletes the versions of `file_name` in `dir` this program made (`own`,
// each with the digest of what it put there) beyond the newest `keep`; the
// version named `made` (the one just made) is kept whatever its place and
// counts among them. Any other file with a version name is neither counted
// nor touched, and one of `own` no longer holding what was put there is
// somebody else's now: it is only forgotten. `own` is left naming the
// versions that remain. Returns how many were deleted; a deletion that fails
// is tried again next time.
std::uint64_t prune_own_versions(const std::filesystem::path& dir, std::string_view file_name, std::uint32_t keep,
                                 std::vector<config::MirrorVersion>& own,
                                 const std::optional<std::string>& made = std::nullopt);

// The versions a save made beside the vault are recorded the way the mirror
// records its own: a record of `backupMirrors` whose folder is the vault's
// own folder, naming each version with the digest of what was put there.
// Only those are ever pruned there; a user's own file named like a version
// stays. After a save has replaced `vault`: records `made` (the version the save made, if any), prunes the
// vault's own versions to the newest `keep` (never `made`), and, when the
// vault's name is a version name of another file beside it (a history
// version opened and saved), takes that name out of that file's versions:
// it holds this vault's content now and never counts in that file's
// pruning. The intents left by saves that a kill stopped are settled
// here: a version they name that holds what was to be put there is this
// vault's and joins the pruning; one holding anything else, or missing,
// is only forgotten. How many were pruned. The record is best effort: when
// the settings cannot be written, the versions are only kept longer.
std::uint64_t settle_local_versions(const std::filesystem::path& data_dir, const std::filesystem::path& vault,
                                    std::uint32_t keep, const std::optional<config::MirrorVersion>& made);

// The state shown to the user, with `stale` judged at the clock's now.
BackupStatus backup_status_of(const config::AppConfig& settings,
                              const WallClock& clock = system_wall_clock());

// backup_status_of as the user is shown it for `vault`: a folder that is the
// vault's own folder (by its text) reads as that failure, and a folder
// holding no copy of this vault that the mirror knows of (chosen since the
// last success) as waiting for its first backup, whatever another folder's
// last success was.
// `follow_links` false: the vault's folder by its name only, no disk looked at.
BackupStatus status_of(const config::AppConfig& settings, const std::filesystem::path& vault,
                       const WallClock& clock = system_wall_clock(), bool follow_links = true);

// `t` in local time as RFC 3339 with whole seconds and a numeric offset
// ("+00:00" in UTC, never "Z"), e.g. "2026-03-15T09:42:07+08:00".
std::string format_backup_time(std::chrono::system_clock::time_point t);

// Seconds since the epoch of an RFC 3339 date-time (fraction dropped, offset
// applied); none when the text is not one.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

nlohmann::ordered_json write_backup_status(const BackupStatus& status);
nlohmann::ordered_json write_backup_run(const BackupRun& run);

// Bridge command bodies (data folder from app_data_dir, vault from vault_path).
nlohmann::ordered_json backup_run_command(bool manual, const WallClock& clock = system_wall_clock());
nlohmann::ordered_json backup_status_command(const WallClock& clock = system_wall_clock());

}  // namespace backup
