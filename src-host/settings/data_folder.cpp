#include "settings/data_folder.h"

#include <cstdlib>

#include "core/files.h"
#include "core/utf8.h"

namespace paths {

namespace {
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::filesystem::path app_data_dir() {
  if (auto home = env_utf8("VAULT_HOME")) {
    const std::string_view trimmed = utf8::trim_space(*home);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  const std::string home = env_utf8("HOME").value_or("/tmp");
  // A relative XDG_DATA_HOME is invalid by its own rules and is ignored.
  const std::optional<std::string> xdg = env_utf8("XDG_DATA_HOME");
  const std::filesystem::path base = xdg && !xdg->empty() && xdg->front() == '/' ? std::filesystem::path(*xdg)
                                                                                 : files::join(home, ".local/share");
  const std::filesystem::path mapped = files::join(base, DATA_FOLDER_NAME);
  // Earlier builds kept the folder where macOS keeps it. It stays in use
  // where it is rather than being moved: it may lie on another disk than the
  // new place, and an older build still running would lose its files.
  const std::filesystem::path earlier = files::join(files::join(home, "Library/Application Support"), DATA_FOLDER_NAME);
  if (!files::is_dir(mapped) && files::is_dir(earlier)) return earlier;
  return mapped;
}

std::filesystem::path vault_path_in(const std::filesystem::path& data_dir,
                                    const std::optional<std::string>& path) {
  if (path) {
    const std::string_view trimmed = utf8::trim_space(*path);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return files::join(data_dir, "vault.kdbx");
}

}  // namespace paths
