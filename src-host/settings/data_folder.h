#pragma once
// Where the program keeps its files: the data folder and the default
// vault in it. Nothing is cached: the environment is read anew on every call.
#include <filesystem>
#include <optional>
#include <string>

namespace paths {

// The data folder's own name, under whichever base folder holds it.
inline constexpr const char* DATA_FOLDER_NAME = "Kestrelane密码管理";

// `VAULT_HOME` trimmed when it is set, valid UTF-8 and not blank; else
// DATA_FOLDER_NAME in $XDG_DATA_HOME when that is an absolute path, or in
// $HOME/.local/share ($HOME "/tmp" when unset or not UTF-8). When that folder
// does not exist but one an earlier build made at
// $HOME/Library/Application Support/DATA_FOLDER_NAME does, that one. Never
// created here.
std::filesystem::path app_data_dir();

// The trimmed text when it is not blank, else the data folder's "vault.kdbx".
std::filesystem::path vault_path_in(const std::filesystem::path& data_dir,
                                    const std::optional<std::string>& path);

}  // namespace paths
