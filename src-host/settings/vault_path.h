#pragma once
// Where the current vault is: the settings' `lastOpenedVault` over the data
// folder's default. Above both the paths and the settings file, which
// neither of them needs to know.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/folder_look.h"

namespace paths {

// `lastOpenedVault` of the folder's settings, trimmed; none when absent or blank.
std::optional<std::string> last_opened_vault(const std::filesystem::path& data_dir);

// The current vault of the data folder from app_data_dir.
std::filesystem::path vault_path();

// A command's `path` argument: the trimmed text when it is not blank, else vault_path().
std::filesystem::path resolve_vault_path(const std::optional<std::string>& path);

// Where a file dialog opens when it is given no folder of its own, in this
// order: the current vault's folder, the data folder, $HOME (the first that
// is a folder, folder_look::first_folder). Nothing is read until a look
// runs: the settings and the folders are read on the look's threads, never
// on the caller's.
std::vector<folder_look::Candidate> dialog_start_candidates();

// Records the location (trimmed; null when absent or blank) as
// `lastOpenedVault` and gives the resulting current vault path, or the
// settings save error (the system error text; callers word it).
std::expected<std::filesystem::path, std::string> remember_vault_path(
    const std::filesystem::path& data_dir, const std::optional<std::string>& path);

}  // namespace paths
