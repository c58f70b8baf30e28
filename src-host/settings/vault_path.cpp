#include "settings/vault_path.h"

#include "settings/config.h"
#include "settings/paths.h"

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
    const std::string_view trimmed = trim_space(*path);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return vault_path();
}

std::expected<std::filesystem::path, std::string> remember_vault_path(
    const std::filesystem::path& data_dir, const std::optional<std::string>& path) {
  config::AppConfig settings = config::load_config(data_dir);
  settings.lastOpenedVault = config::trim_optional(path);
  if (auto saved = config::save_config(data_dir, settings); !saved) {
    return std::unexpected(saved.error());
  }
  return vault_path_in(data_dir, settings.lastOpenedVault);
}

}  // namespace paths
