#pragma once
// The history versions kept beside a file, one unit for the vault's own
// (vault.cpp) and the backup copy's (backup.cpp): their clock, names,
// listing, pruning and the version a save makes.
//
// A history version of "vault.kdbx" is "vault.kdbx.20260315-0942.bak" in the
// same folder: the content a save replaced, made before the write and kept
// only once the write has landed. Every replaced state gets a version; a
// second one within a minute is "vault.kdbx.20260315-0942-2.bak".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/wipe.h"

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
inline constexpr std::size_t STAMP_LEN = files::VERSION_STAMP_LEN;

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
// name, ".", 8 digits, "-", 4 digits, ".bak" (exact case), or with "-" and a
// number from 2 to 999 before ".bak" when the minute's name was taken by
// another state (see keep_version). The digits are not checked as a date.
// `entry_name` is read as UTF-8 with U+FFFD replacement.
std::optional<std::string> version_stamp_of(std::string_view entry_name, std::string_view file_name);

// The name of a version of `file_name` with `stamp`: "<file>.<stamp>.bak",
// or "<file>.<stamp>-<n>.bak" for n of 2 and more.
std::string version_name(std::string_view file_name, std::string_view stamp, unsigned n = 1);

// The file `entry_name` is a version name of ("vault.kdbx" for
// "vault.kdbx.20261217-1048.bak"), or none.
std::optional<std::string> version_parent_of(std::string_view entry_name);

// The same rule on one entry of `dir`; the path is `dir` / the stored name.
std::optional<VersionEntry> version_name_filter(const std::filesystem::path& dir,
                                                const std::filesystem::path& entry_name,
                                                std::string_view file_name);

// Versions of `file_name` in `dir`, newest (last made) first. An
// unreadable folder gives the empty list.
std::vector<std::filesystem::path> list_versions(const std::filesystem::path& dir,
                                                 std::string_view file_name);

// The file name of `path` as text (U+FFFD for invalid UTF-8), or
// "路径没有文件名：{}".
std::expected<std::string, std::string> file_name_of(const std::filesystem::path& path);

// Keeps the content of `file` (`content`, when the caller has it in hand,
// else the file read) as a new version made at the clock's time, before the
// file is replaced: the name of the version made, or none when the file does
// not exist or a version of this minute already holds exactly that state.
// The minute's name is "<file>.<stamp>.bak"; when that name is taken by
// another state (a second save in the minute, or a clock set back onto a
// minute that has a version), the version gets the first free of
// "<file>.<stamp>-2.bak", "-3" and so on: nothing is ever overwritten.
// Fails with "路径没有父目录：{}", "路径没有文件名：{}" or "存历史版本失败：{}（{}）".
std::expected<std::optional<std::string>, std::string> keep_version(
    const std::filesystem::path& file, const WallClock& clock,
    std::optional<std::string_view> content = std::nullopt);

// keep_version in two steps, for a caller that records the version's name
// and digest before it is written (vault.cpp): the plan names the version
// and holds the state it will keep, or is none when keep_version would make
// none; make_version writes it. Between the two nothing else may write
// versions of the file (the save's write lock).
struct VersionPlan {
  std::string name;
  std::filesystem::path path;
  std::optional<std::string_view> given;  // the caller's content, else `read`
  wipe::WipedString read;
  std::string_view state() const { return given ? *given : std::string_view(read); }
};
std::expected<std::optional<VersionPlan>, std::string> plan_version(
    const std::filesystem::path& file, const WallClock& clock, std::optional<std::string_view> content = std::nullopt);
std::expected<void, std::string> make_version(const VersionPlan& plan, const WallClock& clock);

// Removes the version `name` beside `file` that keep_version made for a
// write that then did not replace the file: the file still holds that state.
void drop_version(const std::filesystem::path& file, const std::string& name);

// Whether the file at `path` is a version keep_version made in this process
// and still is, by a status that could not hide a write (files.h's Stamp),
// as it was made: then it holds what was put there, and pruning need not
// read it to know.
bool made_here_unchanged(const std::filesystem::path& path);
// Called before such a version is deleted: what was known of it goes with
// it, so that the list does not grow with every save.
void forget_made(const std::filesystem::path& path);
