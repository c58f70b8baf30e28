#pragma once
// The history versions kept beside a file, one unit for the vault's own
// (vault.cpp) and the backup copy's (backup.cpp): their clock, names,
// listing, pruning and the rotation a save makes.
//
// A history version of "vault.kdbx" is "vault.kdbx.20260315-0942.bak" in the
// same folder: the content just before the minute's first overwrite, one per
// minute at most.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"

// ---------------------------------------------------------------- clock

// Local wall-clock time for version stamps. Tests inject a fixed one; the
// local time zone (TZ) still applies when the stamp is formatted.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's own clock.
const WallClock& system_wall_clock();

// ---------------------------------------------------------------- versions

inline constexpr const char* STAMP_FORMAT = "%Y%m%d-%H%M";
inline constexpr std::size_t STAMP_LEN = 13;  // "20260315-0942"

// `t` in the computer's time zone, formatted with STAMP_FORMAT.
std::string format_stamp(std::chrono::system_clock::time_point t);

// A recognised version: its 13-character stamp and its full path.
struct VersionEntry {
  std::string stamp;
  std::filesystem::path path;
};

// The stamp names a version after the local time, which a time-zone change
// or the clock change in autumn sets back: by name, a version made now may
// sort below older ones. The order of versions is when they were made,
// which a version carries as its modification time (set from the clock
// when it is made; a copy of its file keeps it), newer first; the stamp
// only decides between equal times.

// The stamp when `entry_name` is a version name of `file_name`: the file
// name, ".", 8 digits, "-", 4 digits, ".bak" (exact case). The digits are not
// checked as a date. `entry_name` is read as UTF-8 with U+FFFD replacement.
std::optional<std::string> version_stamp_of(std::string_view entry_name, std::string_view file_name);

// The same rule on one entry of `dir`; the path is `dir` / the stored name.
std::optional<VersionEntry> version_name_filter(const std::filesystem::path& dir,
                                                const std::filesystem::path& entry_name,
                                                std::string_view file_name);

// Versions of `file_name` in `dir`, newest (last made) first. An
// unreadable folder gives the empty list.
std::vector<std::filesystem::path> list_versions(const std::filesystem::path& dir,
                                                 std::string_view file_name);

// Deletes every version of `file_name` in `dir` beyond the newest `keep`;
// the version named `made` (the one just made) is kept whatever its place
// and counts among them. Returns how many were deleted; a deletion that
// fails is skipped silently.
std::uint64_t prune_versions(const std::filesystem::path& dir, std::string_view file_name,
                             std::uint32_t keep, std::optional<std::string_view> made = std::nullopt);

// The file name of `path` as text (U+FFFD for invalid UTF-8), or
// "路径没有文件名：{}".
std::expected<std::string, std::string> file_name_of(const std::filesystem::path& path);

// The temporary files this program makes beside `file_name`: the atomic
// write's sibling of the file and of each version, "<name>.<tag>.tmp" and
// "<name>.<stamp>.bak.<tag>.tmp" (files::temp_path_for), and the same
// without a tag, which earlier builds used. True for exactly those names.
bool is_own_temp_name(std::string_view entry_name, std::string_view file_name);

// A temporary file only outlives its write when the write never finished
// (a kill, a power cut); a version's one is never reused, as the next save
// has another stamp. Those older than this are removed at the next save in
// their folder (younger ones may still be written by another copy of the
// program).
inline constexpr std::chrono::minutes STALE_TEMP_AGE = files::STALE_TEMP_AGE;

// Removes the stale temporary files of `file_name` in `dir` (regular files
// only, last changed more than STALE_TEMP_AGE before `clock`); how many.
std::uint64_t remove_stale_temps(const std::filesystem::path& dir, std::string_view file_name,
                                 const WallClock& clock);

struct Rotation {
  std::optional<std::string> version;  // file name of the version made, if any
  std::uint64_t pruned = 0;            // versions deleted
};

// Keeps the current content of `file` as this minute's version, made at
// the clock's time: the name of the version made, or none when the file
// does not exist or this minute has a version already (which is never
// replaced). `content`, when the caller has the file's content in hand, is
// written instead of the file being read again. Fails with "路径没有父目录：{}",
// "路径没有文件名：{}" or "存历史版本失败：{}（{}）".
std::expected<std::optional<std::string>, std::string> keep_minute_version(
    const std::filesystem::path& file, const WallClock& clock,
    std::optional<std::string_view> content = std::nullopt);

// Removes the stale temporary files beside `file`, keeps its content as this
// minute's version (keep_minute_version, with `content` as there), then
// prunes its versions to the newest `keep`, never the one just made. Fails
// as keep_minute_version; a failed copy prunes nothing.
std::expected<Rotation, std::string> rotate_version(const std::filesystem::path& file,
                                                    std::uint32_t keep,
                                                    const WallClock& clock = system_wall_clock(),
                                                    std::optional<std::string_view> content = std::nullopt);
