#pragma once
// The settings record and its file "config.json" in the data folder.
//
// One owner per data folder (Settings, settings_of) keeps the record in
// memory: every reader and writer goes through it. It reads the file once,
// and again only when the file is no longer as the owner last read or
// wrote it (another copy of the program, or the user, changed it); reading
// never fails (an unusable file reads as the defaults and is left alone).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace config {

// Saved window position (outer) and size (inner), in logical points.
struct Geometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Geometry&) const = default;
};

// What the backup mirror wrote for one vault into one folder, so that it
// never replaces, rotates away or prunes a file it did not write. Digests
// are SHA-256 (lower-case hex) of encrypted vault bytes: they tell copies
// apart and say nothing about what the vault holds.
struct MirrorVersion {
  std::string name;    // file name of a version the mirror made
  std::string sha256;  // of its content
  bool operator==(const MirrorVersion&) const = default;
};

// `intents`: what is about to be written there (a file name and the digest
// of the bytes), recorded before the write so that after a kill between the
// write and its record the file is still known as this program's: the
// mirror's copy (its name is the vault's, and any version made of it later
// holds the same bytes) and the versions a save makes beside the vault. An
// intent is settled once the file it names is recorded, or known never to
// have landed; a file of that name holding other bytes is not this
// program's.
struct MirrorRecord {
  std::string vault;   // the vault's path text
  std::string dir;     // the backup folder, as `backupDir` names it
  std::string sha256;  // of the last copy the mirror wrote (or found equal) there
  std::vector<MirrorVersion> versions;
  std::vector<MirrorVersion> intents;  // oldest first
  bool operator==(const MirrorRecord&) const = default;
};

// The settings record; member order is the order on disk and in answers.
// `backupMirrors` is the host's own bookkeeping: it is kept only in the file
// (after `window`, and only when it holds records), never in answers.
struct AppConfig {
  std::uint32_t autoLockMinutes = 5;
  std::uint32_t clipboardClearSeconds = 30;
  std::string kdfPreset = "均衡";
  std::optional<std::string> backupDir;
  bool backupAuto = true;
  std::uint32_t keepVersions = 10;
  bool lockOnSleep = true;
  std::optional<std::string> lastOpenedVault;
  std::optional<std::string> lastBackupAt;
  std::optional<std::string> lastBackupError;
  std::optional<Geometry> window;
  std::vector<MirrorRecord> backupMirrors;
  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::array<std::uint32_t, 5> AUTO_LOCK_CHOICES{0, 1, 5, 15, 30};
inline constexpr std::array<std::uint32_t, 4> CLIPBOARD_CHOICES{0, 15, 30, 60};
inline constexpr std::array<std::string_view, 3> KDF_PRESET_CHOICES{"流畅", "均衡", "安全"};
inline constexpr std::string_view DEFAULT_KDF_PRESET = "均衡";
inline constexpr std::uint32_t KEEP_VERSIONS_MIN = 1;
inline constexpr std::uint32_t KEEP_VERSIONS_MAX = 50;
inline constexpr std::array<std::string_view, 7> PATCHABLE_KEYS{
    "autoLockMinutes", "clipboardClearSeconds", "kdfPreset", "backupDir",
    "backupAuto",      "keepVersions",          "lockOnSleep"};
inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr const char* MIRRORS_KEY = "backupMirrors";

// The legal values, as answered by "settings_choices".
struct SettingsChoices {
  std::span<const std::uint32_t> autoLockMinutes = AUTO_LOCK_CHOICES;
  std::span<const std::uint32_t> clipboardClearSeconds = CLIPBOARD_CHOICES;
  std::span<const std::string_view> kdfPresets = KDF_PRESET_CHOICES;
  std::uint32_t keepVersionsMin = KEEP_VERSIONS_MIN;
  std::uint32_t keepVersionsMax = KEEP_VERSIONS_MAX;
};

AppConfig default_config();

// The settings of one data folder. The record is the folder's
// "config.json" read strictly and normalised, or the defaults; the file is
// read again only when its identity (files::Identity) is no longer the one
// this owner last read or wrote, so a save's several readers cost a status
// each. Any thread may read and write: each write is one step under the
// owner's lock (change, revise), so that what another lane wrote meanwhile
// stays; the settings commands run on the data folder's lane (file_queue.h).
class Settings {
 public:
  explicit Settings(std::filesystem::path data_dir);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The record now. Never fails, never writes.
  AppConfig get();

  // Whether a record whose text the file already holds is written again.
  enum class Unchanged { Write, Skip };

  // Creates the folder, normalises a copy and replaces "config.json"
  // atomically; with Skip nothing is written when the file holds that very
  // text already (a missing or unusable file is still replaced). The error
  // is the system error text (callers word it), or PATH_HAS_NUL for a
  // location that could not name a file.
  std::expected<void, std::string> put(const AppConfig& record, Unchanged unchanged = Unchanged::Write);

  // The record now, changed by `edit` and written, in one step: what others
  // wrote to the file meanwhile stays. The record as written.
  std::expected<AppConfig, std::string> change(const std::function<void(AppConfig&)>& edit);

  // The record now made into the next one by `next` and written (with
  // Skip: not when the file holds its text already), in one step, as
  // change. A failure of `next` writes nothing and is given back as it is;
  // one of the write is worded by `write_failed` ("{}": the system's text).
  std::expected<AppConfig, std::string> revise(
      const std::function<std::expected<AppConfig, std::string>(const AppConfig&)>& next, const char* write_failed);

 private:
  void refresh();
  std::expected<void, std::string> write(const AppConfig& record, Unchanged unchanged);

  const std::filesystem::path data_dir_;
  const std::filesystem::path file_;
  std::mutex mutex_;
  // Of the regular file the record is, with the moment it was looked at: it
  // spares a read only while its times could not hide a write. None: read again.
  std::optional<files::Stamp> seen_;
  AppConfig record_;
  bool canonical_ = false;  // the file's bytes are settings_file_text(record_)
};

// The owner of the folder's settings, the same one for every caller.
Settings& settings_of(const std::filesystem::path& data_dir);

// settings_of(data_dir).get() and .put(record).
AppConfig load_config(const std::filesystem::path& data_dir);
std::expected<void, std::string> save_config(const std::filesystem::path& data_dir,
                                             const AppConfig& record);

// Snaps numbers to their lists, unknown presets to "均衡", keepVersions into
// 1..50, trims optional texts (blank -> null), drops a window that is not
// finite or not of positive size. Idempotent.
AppConfig normalize_config(AppConfig record);

// The list entry nearest to value; on a tie the smaller one. `choices` ascending, not empty.
std::uint32_t nearest_allowed(std::span<const std::uint32_t> choices, std::uint32_t value);

// Trimmed text, or null for null and for a blank text.
std::optional<std::string> trim_optional(const std::optional<std::string>& text);

// The text as JSON, or null when there is none (the settings file's and the
// mirror's records write their optional texts so).
nlohmann::ordered_json optional_text(const std::optional<std::string>& text);

// An optional value as the JSON object `fields(object, value)` fills, or
// null when there is none (the window in the record, a run's outcome).
template <class T, class Fields>
nlohmann::ordered_json optional_object(const std::optional<T>& value, Fields fields) {
  if (!value) return nullptr;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  fields(o, *value);
  return o;
}

// ---------------------------------------------------------------------------
// Forms.

// The record as a JSON object of all eleven keys in order (compact when
// dumped), as answered to the page: without `backupMirrors`.
nlohmann::ordered_json to_json(const AppConfig& record);

// The exact bytes of the settings file (two-space layout, no final line feed).
std::string settings_file_text(const AppConfig& record);

// Strict reading of a settings file's bytes; none when the file is unusable
// (not UTF-8, BOM, not exactly one object, repeated record key, missing
// required key, ill-typed value). The result is not yet normalised.
// `backupMirrors` is optional; a record in it of another form is passed over
// (the mirror then treats that folder's copy as not its own, which keeps it).
std::optional<AppConfig> parse_settings_file(std::string_view bytes);

nlohmann::ordered_json to_json(const SettingsChoices& choices);

// ---------------------------------------------------------------------------
// Commands. The *_in forms take the data folder; the plain forms use app_data_dir().

nlohmann::ordered_json settings_get();
nlohmann::ordered_json settings_get_in(const std::filesystem::path& data_dir);

// A backup folder that is the vault's own folder would make the vault file
// its own backup copy: no copy would exist anywhere, yet every run would
// read as done. It is refused when chosen, and a stored one fails each run.
inline constexpr const char* BACKUP_IN_VAULT_FOLDER = "备份目录不能是库文件所在的文件夹：{}。请换一个文件夹。";

// Whether `dir` is the folder `vault` sits in, or the folder of the file a
// linked vault names. By the texts alone (no call on the backup folder's
// file system, which may not answer), unless `look`: then also by what the
// folders are on disk, after links (a linked folder, a bind mount), and by
// what they show: a second view of the folder through another mount
// (bindfs, sshfs to this machine, one share mounted twice) has a device and
// inode of its own, so a file is made in the vault's folder and looked for
// in `dir` (or the other way round, where the vault's folder takes no new
// file), and removed again. A look may wait on both folders' disks: never
// from a thread that serves the window.
bool is_vault_folder(const std::string& dir, const std::filesystem::path& vault, bool look);
// Whether `dir` names the vault's folder as written, links not followed: a
// judgement that looks at no disk.
bool names_vault_folder(const std::string& dir, const std::filesystem::path& vault);
inline constexpr const char* PROBE_PREFIX = ".kestrelane-probe-";

// The answer is the saved record; errors are the command's messages. A
// backupDir that is_vault_folder of the current vault is refused with
// BACKUP_IN_VAULT_FOLDER.
std::expected<nlohmann::ordered_json, std::string> settings_update(const nlohmann::json& patch);
std::expected<nlohmann::ordered_json, std::string> settings_update_in(
    const std::filesystem::path& data_dir, const nlohmann::json& patch);

nlohmann::ordered_json settings_choices();

}  // namespace config
