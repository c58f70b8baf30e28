#pragma once
// The vault file on disk: the seven vault file commands and the strict
// base64 codec the vault bytes cross the bridge in. The history versions
// beside the vault are versions.h's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failure.h"
#include "core/wipe.h"
#include "settings/config.h"
#include "vault/backup.h"
#include "vault/versions.h"

// ---------------------------------------------------------------- base64

// Standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict: canonical padding, no white space, zero trailing bits. Failure
// texts: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The bytes of a vault command's base64 `data`, or the failure as the
// commands word it.
std::expected<wipe::WipedString, std::string> decoded_data(const std::string& data);

// ---------------------------------------------------------------- records

// VaultInfo of `path`: status read once, following links; then `kind` ("file",
// "folder", "other", null when missing), `head` (a regular file's first
// 8 bytes as lowercase hex, null otherwise or when unreadable) and
// `identity` (a regular file's device, inode, size, modification and change
// times in ns as text, null otherwise).
nlohmann::ordered_json file_info(const std::filesystem::path& path, bool configured);

// ---------------------------------------------------------------- the file expected

// A write that replaces the vault file is told what it should find there:
// the token of the content this program last read or wrote at that path
// (content_token), or NO_FILE for a vault not yet written. When the file
// holds anything else, another program wrote it since, and the write fails
// with VAULT_CHANGED before it touches the file, its versions or the mirror.
// A missing file is no conflict: writing it loses nothing. Without a token
// (exports, the acceptance run) nothing is checked.
inline constexpr const char* NO_FILE = "none";
inline constexpr const char* VAULT_CHANGED = "库文件已被其他程序修改，没有覆盖：{}";

// Lower-case hex SHA-256 of the bytes; the page computes the same.
std::string content_token(std::string_view bytes);

struct Expected {
  std::optional<std::string> token;
  // Instead of failing on another program's content: keep it as a copy
  // beside the vault (stem THEIRS_COPY stamp, extension; no rule prunes it),
  // then write.
  bool keep_theirs = false;
};

inline constexpr const char* THEIRS_COPY = "-其他程序的版本-";
// Ends the failure of a write that kept another program's content as a copy
// before it failed; the copy's path follows. A second try with the same
// content finds that copy and makes no other.
inline constexpr const char* THEIRS_KEPT = "；其他程序写的内容已另存为 {}";

// Whether `path` holds what `expected` says; a failure is VAULT_CHANGED (of
// the kind failure_kind::VAULT_CHANGED) or
// the read's failure ("读取库文件失败：{}（{}）"). Never writes.
std::expected<void, Failure> check_expected(const std::filesystem::path& path, const std::string& token);

// ---------------------------------------------------------------- commands
// Bodies of the bridge commands; `path` is the optional argument as decoded.
// The data folder comes from the environment (app_data_dir).

using VaultAnswer = std::expected<nlohmann::ordered_json, Failure>;

// `binary`: the answer is the facts of vault_info with the `bytes` instead
// of base64 text: the bytes as a JSON binary (which the bridge hands to the
// page as an ArrayBuffer), the facts taken from the descriptor they were
// read through, before the read, and the head from the bytes themselves.
VaultAnswer vault_read(const std::optional<std::string>& path, bool binary = false);
// `data` is base64 text; the _bytes forms take the bytes as they are.
VaultAnswer vault_write(const std::string& data, const std::optional<std::string>& path,
                        const Expected& expected = {});
VaultAnswer vault_write_bytes(std::string_view bytes, const std::optional<std::string>& path,
                              const Expected& expected = {});
// The folder an export to `path` (the command's text) writes into, as the
// text names it, without a look at the disk: the key of the export's lane.
std::string export_folder_of(std::string_view path);
// The answer's `keptCopy` is the path of the copy `keep_theirs` made, or
// null; its `token` is the content token of the bytes written.
VaultAnswer vault_save(const std::string& data, const std::optional<std::string>& path,
                       const WallClock& clock = system_wall_clock(), const Expected& expected = {});
VaultAnswer vault_save_bytes(std::string_view bytes, const std::optional<std::string>& path,
                             const WallClock& clock = system_wall_clock(), const Expected& expected = {});

// vault_save in two steps, for a caller that mirrors on a worker of its own
// (file_queue.h): the check, the version and the atomic write of the vault,
// then the answer once the mirror has run (or has been given up on).
// vault_save_bytes is the two with the mirror in between.
struct SavedLocally {
  std::filesystem::path data_dir;
  std::filesystem::path target;
  config::AppConfig settings;  // as the save found them
  std::uint64_t bytes = 0;
  std::optional<std::string> localVersion;
  std::optional<std::string> before;  // digest of the content replaced, for the mirror
  std::optional<std::filesystem::path> keptCopy;
  std::string token;
  std::shared_ptr<const wipe::WipedString> content;  // the bytes written, which the mirror copies
};
std::expected<SavedLocally, Failure> save_locally(std::string_view bytes, const std::optional<std::string>& path,
                                                  const WallClock& clock = system_wall_clock(),
                                                  const Expected& expected = {});
nlohmann::ordered_json save_answer(const SavedLocally& saved, const backup::BackupRun& run);

// Without a path (or a blank one): the current vault's facts, with `defaultPath`.
nlohmann::ordered_json vault_info(const std::optional<std::string>& path);
VaultAnswer vault_set_path(const std::optional<std::string>& path);
nlohmann::ordered_json vault_default_path();
nlohmann::ordered_json vault_versions(const std::optional<std::string>& path);
