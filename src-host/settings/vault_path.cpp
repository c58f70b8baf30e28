#include "settings/vault_path.h"

#include "core/files.h"
#include "core/utf8.h"
#include "settings/config.h"
#include "settings/data_folder.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace paths {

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

std::optional<std::filesystem::path> dialog_start_folder() {
  const auto data_dir = app_data_dir();
  std::vector<std::filesystem::path> candidates;
  if (auto parent = files::parent_of(vault_path_in(data_dir, last_opened_vault(data_dir)))) candidates.push_back(*parent);
  candidates.push_back(data_dir);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') candidates.push_back(home);
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    auto absolute = std::filesystem::absolute(dir, ec);
    if (!ec) return absolute.lexically_normal();
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> remember_vault_path(
    const std::filesystem::path& data_dir, const std::optional<std::string>& path) {
  auto saved = config::settings_of(data_dir).change(
      [&](config::AppConfig& now) { now.lastOpenedVault = config::trim_optional(path); });
  if (!saved) return std::unexpected(saved.error());
  return vault_path_in(data_dir, saved->lastOpenedVault);
}

}  // namespace paths
