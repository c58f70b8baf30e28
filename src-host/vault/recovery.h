#pragma once
// Recovery copies: when the vault must close without asking (an idle lock,
// a sleep, a locked screen) and its own file cannot take the last changes,
// the page hands the encrypted vault here and it is written into the data
// folder as "恢复副本-20260315-094210.kdbx", readable by the owner only. The
// unlock card finds them again (list_copies) and says where they are.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/vault.h"

namespace recovery {

inline constexpr const char* PREFIX = "恢复副本-";
inline constexpr const char* SUFFIX = ".kdbx";
// Beside the copies: the name and size of each copy this program wrote, so
// that a link or a file of the user's named like a copy is never taken for one.
inline constexpr const char* RECORDS = ".kestrelane-recoveries.json";

// Whether `name` is a recovery copy's name: PREFIX, "YYYYMMDD-HHMMSS" in
// digits, optionally "-" and a number (a second copy in the same second),
// then SUFFIX.
bool is_copy_name(std::string_view name);

// An empty recovery copy would hold nothing to recover, yet the unlock card
// would announce it as the user's changes.
inline constexpr const char* EMPTY_COPY = "恢复副本没有内容（0 字节），没有写入";

// Writes `bytes` as a new recovery copy in `dir` (created when missing),
// never replacing a file: created exclusively with mode 0600, flushed to
// the device, then the folder flushed. The copy's path, or
// "写恢复副本失败：{path}（{error}）"; no bytes at all are refused with
// EMPTY_COPY before anything is created.
std::expected<std::filesystem::path, std::string> write_copy(
    const std::filesystem::path& dir, std::string_view bytes,
    const WallClock& clock = system_wall_clock());

// The recovery copies in `dir` that this program wrote (regular files under
// a recorded name and size), newest first (by name, which is the time). A
// folder without records yet has the copies found there recorded as its own.
std::vector<std::filesystem::path> list_copies(const std::filesystem::path& dir);

// Bodies of "vault_recover" (base64 text, or the bytes as they are) and
// "vault_recoveries", on the data folder of app_data_dir.
std::expected<nlohmann::ordered_json, std::string> recover_command(const std::string& base64);
std::expected<nlohmann::ordered_json, std::string> recover_bytes_command(std::string_view bytes);
nlohmann::ordered_json recoveries_command();

}  // namespace recovery
