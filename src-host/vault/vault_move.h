#pragma once
// Moving the current vault file, with its history versions, into another
// folder while the vault stays open in the page. Same disk: a rename per
// file. Another disk: copy (atomic write), read back, compare, then delete
// the source. Any failure moves back everything moved so far.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failure.h"

class AppHandle;

inline constexpr const char* MOVE_PROGRESS_EVENT = "vault-move-progress";
inline constexpr const char* WRITE_PROBE_NAME = ".kestrelane-write-probe";

// Where the progress events go: the page through the application handle, or
// a recorder in tests.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

struct MoveCheck {
  std::string dir;       // the given folder, trimmed
  std::string target;    // dir joined with the vault's file name
  std::string fileName;  // the vault's file name (never renamed)
  std::optional<std::string> block;     // "link", "same-dir", "missing", "conflict", "readonly"
  std::optional<std::string> conflict;  // the path in the way, for "conflict"
  bool crossDisk = false;
  bool cloud = false;
  std::uint64_t versions = 0;

  // Kept for the move itself (the texts above are lossy).
  std::filesystem::path dirPath;
  std::filesystem::path targetPath;
};

nlohmann::ordered_json to_json(const MoveCheck& check);

// Whether the path's text lies inside a cloud-sync folder.
bool cloud_path(std::string_view path_text);

// Looks at `dir` as a new home for `vault`. Changes nothing but the short
// lived write probe. Fails with "路径没有文件名：{}" / "路径没有父目录：{}".
std::expected<MoveCheck, std::string> check_move_target(const std::filesystem::path& vault,
                                                        std::string_view dir);

// One file, by rename (same disk) or by copy, verify and delete. A copy
// that does not read back as the original fails as failure_kind::MOVE_VERIFY.
std::expected<void, Failure> move_one_file(const std::filesystem::path& from,
                                               const std::filesystem::path& to, bool same_disk);

// (new path, old path) of each file moved so far, in the order moved.
using MovedFiles = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// Moves every file back, last first; gives `error`, plus the paths that
// could not be returned: "{}；{} 没能退回原处", which then also carries
// failure_kind::NOT_RETURNED.
Failure roll_back_moves(const MovedFiles& moved, const Failure& error);

void emit_move_progress(EventSender* events, std::uint64_t done, std::uint64_t total);

// The vault's path is a symbolic link: the move leaves both where they are.
inline constexpr const char* LINK_BLOCK =
    "库文件是指向别处的符号链接，移动会让链接失效，所以没有移动。请在文件管理器里移动链接指向的文件，再用「切换密码库…」打开它。";

// The sentence for a block code, as the move dialog words it.
std::string block_message(const MoveCheck& check);

// Bridge command bodies. The vault is the current one (vault_path); the data
// folder comes from app_data_dir. With `expected` (vault.h's token) the vault
// is moved only while it holds that content: the page must not carry another
// program's content away as its own. A refused folder fails with its block
// sentence as failure_kind::MOVE_BLOCKED.
std::expected<nlohmann::ordered_json, std::string> vault_move_check(const std::string& dir);
std::expected<nlohmann::ordered_json, Failure> vault_move(
    const std::string& dir, EventSender* events, const std::optional<std::string>& expected = std::nullopt);
std::expected<nlohmann::ordered_json, Failure> vault_move(
    const std::string& dir, AppHandle* app, const std::optional<std::string>& expected = std::nullopt);
