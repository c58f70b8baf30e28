#pragma once
// The vault file on disk: the seven vault file commands and the strict
// base64 codec the vault bytes cross the bridge in. The history versions
// beside the vault are versions.h's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault/versions.h"

// ---------------------------------------------------------------- base64

// Standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict: canonical padding, no white space, zero trailing bits. Failure
// texts: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);

// ---------------------------------------------------------------- records

// VaultInfo of `path`: status read once, following links; then `kind` ("file",
// "folder", "other", null when missing) and `head` (a regular file's first
// 8 bytes as lowercase hex, null otherwise or when unreadable).
nlohmann::ordered_json file_info(const std::filesystem::path& path, bool configured);

// ---------------------------------------------------------------- commands
// Bodies of the bridge commands; `path` is the optional argument as decoded.
// The data folder comes from the environment (app_data_dir).

using VaultAnswer = std::expected<nlohmann::ordered_json, std::string>;

// `binary`: the answer is the bytes themselves (a JSON binary, which the
// bridge hands to the page as an ArrayBuffer) instead of base64 text.
VaultAnswer vault_read(const std::optional<std::string>& path, bool binary = false);
// `data` is base64 text; the _bytes forms take the bytes as they are.
VaultAnswer vault_write(const std::string& data, const std::optional<std::string>& path);
VaultAnswer vault_write_bytes(std::string_view bytes, const std::optional<std::string>& path);
VaultAnswer vault_save(const std::string& data, const std::optional<std::string>& path,
                       const WallClock& clock = system_wall_clock());
VaultAnswer vault_save_bytes(std::string_view bytes, const std::optional<std::string>& path,
                             const WallClock& clock = system_wall_clock());
nlohmann::ordered_json vault_info(const std::optional<std::string>& path);
// The first MiB of the vault file, which holds its header (far smaller), for
// the key derivation to read its parameters from; nullopt when the file is
// missing, unreadable or not a regular file (never waiting on a FIFO).
inline constexpr std::size_t VAULT_HEAD_BYTES = std::size_t{1} << 20;
std::optional<std::vector<std::uint8_t>> vault_head(const std::optional<std::string>& path);
VaultAnswer vault_set_path(const std::optional<std::string>& path);
nlohmann::ordered_json vault_default_path();
nlohmann::ordered_json vault_versions(const std::optional<std::string>& path);
