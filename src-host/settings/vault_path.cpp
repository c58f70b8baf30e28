/*
 * Finds the current vault from the settings' trimmed lastOpenedVault, falling back to the data
 * folder's vault.kdbx, and records a new location through the folder's Settings owner. An explicit
 * command path wins over both.
 */
#include "settings/vault_path.h"

#include "core/files.h"
#include "core/utf8.h"
#include "settings/config.h"
#include "settings/data_folder.h"

#include <cstdlib>

namespace paths {

// load_config never fails, so an unusable settings file gives none here and so the default vault.
std::optional<std::string> last_opened_vault(const std::filesystem::path& data_dir) {
  return config::trim_optional(config::load_config(data_dir).lastOpenedVault);
}

std::filesystem::path vault_path() {
  const auto dir = app_data_dir();
  return vault_path_in(dir, last_opened_vault(dir));
}

std::filesystem::path resolve_vault_path(const std::optional<std::string>& path) {
  if (path) {
    const std::string_view trimmed = utf8::trim_space(*path);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return vault_path();
}

std::vector<folder_look::Candidate> dialog_start_candidates() {
  using folder_look::Found;
  // Only an existing folder counts; an empty Found lets the look try the next candidate.
  const auto folder_if = [](std::optional<std::filesystem::path> p) -> Found {
    return p && folder_look::is_folder(*p) ? Found(*p) : Found();
  };
  return {
      {"the vault's folder", [folder_if] { return folder_if(files::parent_of(vault_path())); }},
      {"the data folder", [folder_if] { return folder_if(app_data_dir()); }},
      {"the home folder", [folder_if] {
         // An unset or empty HOME gives no candidate, never a relative path.
         const char* home = std::getenv("HOME");
         return folder_if(home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt);
       }},
  };
}

std::expected<std::filesystem::path, std::string> remember_vault_path(
    const std::filesystem::path& data_dir, const std::optional<std::string>& path) {
  // One locked step on the owner: settings others wrote meanwhile are kept.
  auto saved = config::settings_of(data_dir).change(
      [&](config::AppConfig& now) { now.lastOpenedVault = config::trim_optional(path); });
  if (!saved) return std::unexpected(saved.error());
  // The record as written decides the answer: a null location gives the data folder's vault.kdbx.
  return vault_path_in(data_dir, saved->lastOpenedVault);
}

}  // namespace paths
