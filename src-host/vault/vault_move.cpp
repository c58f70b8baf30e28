// Moving the vault and its history versions to another folder.
#include "vault/vault_move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/app_handle.h"
#include "vault/backup.h"
#include "core/files.h"
#include "core/utf8.h"
#include "settings/data_folder.h"
#include "settings/vault_path.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Each marker is matched as a substring anywhere in a path's text; no link is resolved here, which
// is why check_move_target tests both the folder as given and as resolved.
constexpr std::string_view CLOUD_MARKERS[] = {"/Library/CloudStorage/", "/Library/Mobile Documents/"};

// A path's components the way path equality sees them: repeated and trailing
// separators and inner "." do not count; a leading "." of a relative path does.
std::vector<std::string_view> components(const std::string& text) {
  // Example: "/a//b/./" gives ["/", "a", "b"] and "a/./b" gives ["a", "b"], but "./a" gives [".",
  // "a"]. A leading "/" is kept as its own component, so "/a" and "a" stay apart. The views point
  // into `text`, which must outlive the result.
  std::vector<std::string_view> out;
  std::string_view rest(text);
  if (rest.starts_with('/')) out.emplace_back("/");
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty()) continue;
    // A "." is dropped only once something is already in `out`, so only a leading "." of a
    // relative path survives.
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// This is a pure text comparison: ".." and links are not resolved, so callers pass resolved paths
// when links matter.
bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

// The folder with every link resolved, or as given when that fails.
fs::path resolved(const fs::path& dir) {
  // realpath allocates its result when given nullptr, and the unique_ptr frees it with std::free.
  // On failure, such as a missing folder, the path comes back unchanged, and the later stat of
  // `dir` reports "missing".
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  return real ? fs::path(real.get()) : dir;
}

std::optional<struct ::stat> stat_of(const fs::path& path) {
  struct ::stat st{};
  if (files::fs().stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whether a file can be created in `dir`. The probe never stays behind.
bool can_write_in(const fs::path& dir) {
  const fs::path probe = files::join(dir, WRITE_PROBE_NAME);
  // O_NOFOLLOW: a link planted under the probe's name must not let the
  // truncation reach whatever file it points to.
  const int fd = files::fs().open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The probe is unlinked before its descriptor is closed. The unlink's result is ignored: only
  // whether the open succeeded decides the answer.
  files::fs().unlink(probe.c_str());
  files::fs().close(fd);
  return true;
}

std::string text(const fs::path& p) { return utf8::path_text(p); }

// Forwards progress events to the application handle; with a null handle every event is dropped.
class AppEvents final : public EventSender {
 public:
  explicit AppEvents(AppHandle* app) : app_(app) {}
  void emit(std::string_view event, const ordered_json& payload) override {
    if (app_) app_->emit(event, payload);
  }

 private:
  AppHandle* app_;
};

}  // namespace

bool cloud_path(std::string_view path_text) {
  for (auto marker : CLOUD_MARKERS)
    if (path_text.find(marker) != std::string_view::npos) return true;
  return false;
}

ordered_json to_json(const MoveCheck& c) {
  ordered_json out;
  out["dir"] = c.dir;
  out["target"] = c.target;
  out["fileName"] = c.fileName;
  // A missing block or conflict becomes JSON null rather than being left out.
  out["block"] = c.block ? ordered_json(*c.block) : ordered_json(nullptr);
  out["conflict"] = c.conflict ? ordered_json(*c.conflict) : ordered_json(nullptr);
  out["crossDisk"] = c.crossDisk;
  out["cloud"] = c.cloud;
  out["versions"] = c.versions;
  return out;
}

std::expected<MoveCheck, std::string> check_move_target(const fs::path& vault, std::string_view dir_text) {
  const auto name = files::last_component(vault);
  if (!name) return std::unexpected(fmt::format("路径没有文件名：{}", text(vault)));
  const auto vault_dir = files::parent_of(vault);
  if (!vault_dir) return std::unexpected(fmt::format("路径没有父目录：{}", text(vault)));

  const fs::path dir{std::string(dir_text)};
  // Both the target and the vault's folder are resolved, so a link to the vault's own folder is
  // still caught as "same-dir".
  const fs::path real_target = resolved(dir);
  const fs::path real_vault_dir = resolved(*vault_dir);
  // The target is built from the folder as typed, not as resolved, so the text shown and the path
  // moved to match the user's choice.
  const fs::path target = files::join(dir, *name);

  MoveCheck c;
  c.dirPath = dir;
  c.targetPath = target;
  c.dir = text(dir);
  c.target = text(target);
  c.fileName = utf8::lossy(*name);
  c.cloud = cloud_path(c.dir) || cloud_path(text(real_target));
  // Versions are counted in the resolved vault folder, under the lossy file name.
  c.versions = list_versions(real_vault_dir, c.fileName).size();

  struct ::stat own{};
  // lstat does not follow links, so this sees the vault path itself. The branches are tried in
  // order and the first that matches sets the single block. crossDisk is computed only when
  // nothing blocks, so it stays false for any blocked check.
  if (files::fs().lstat(vault.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    // The path is the user's own link to a file elsewhere (a synced
    // folder, say). Moving the link would leave it dangling or the file
    // where it is; moving the file would leave the link dangling. Neither
    // is this program's to decide, so nothing moves.
    c.block = "link";
  } else if (same_path(real_vault_dir, real_target)) {
    c.block = "same-dir";
  } else if (auto st = stat_of(dir); !st || !S_ISDIR(st->st_mode)) {
    c.block = "missing";
  } else if (stat_of(target)) {
    c.block = "conflict";
    c.conflict = c.target;
  } else if (!can_write_in(dir)) {
    c.block = "readonly";
  } else {
    const auto a = stat_of(real_vault_dir);
    const auto b = stat_of(real_target);
    // When either folder cannot be stat'ed, the move counts as cross-disk and takes the
    // copy-and-verify path rather than a rename.
    c.crossDisk = !a || !b || a->st_dev != b->st_dev;
  }
  return c;
}

std::string block_message(const MoveCheck& c) {
  // Precondition: `c.block` holds a value. Any code not listed below gets the generic sentence.
  const std::string& code = *c.block;
  if (code == "same-dir") return "库文件已经在这个文件夹里。请选择其他文件夹。";
  if (code == "missing") return "这个文件夹打不开。请选择其他文件夹。";
  if (code == "conflict")
    return fmt::format("这个文件夹里已有同名文件 {}。请选择其他文件夹，或先重命名该文件。",
                       c.conflict.value_or(c.fileName));
  if (code == "readonly") return "这个文件夹不能写入。请选择其他文件夹。";
  if (code == "link") return LINK_BLOCK;
  return "这个文件夹不能用来放库文件。请选择其他文件夹。";
}

std::expected<void, Failure> move_one_file(const fs::path& from, const fs::path& to, bool same_disk) {
  if (same_disk) {
    if (files::fs().rename(from.c_str(), to.c_str()) != 0) {
      // errno is saved at once, before formatting can overwrite it.
      const int err = errno;
      return std::unexpected(fmt::format("移动失败：{}（{}）", text(to), files::os_error_text(err)));
    }
    return {};
  }
  // The whole file is read into memory and compared in memory after the write.
  auto bytes = files::read_file(from);
  if (!bytes) return std::unexpected(fmt::format("读取失败：{}（{}）", text(from), bytes.error().message));
  // The copy is readable by whom the original was, as after a rename.
  const auto source = stat_of(from);
  // Only the permission bits (0777) are carried over; PRIVATE_FILE_MODE is used when the source
  // cannot be stat'ed.
  const mode_t mode = source ? source->st_mode & 0777 : files::PRIVATE_FILE_MODE;
  if (auto written = files::write_atomic(to, std::string_view(*bytes), mode); !written)
    return std::unexpected(fmt::format("写入失败：{}（{}）", text(to), written.error()));
  auto back = files::read_file(to);
  if (!back)
    return std::unexpected(
        Failure(fmt::format("校验失败：{}（{}）", text(to), back.error().message), failure_kind::MOVE_VERIFY));
  // A copy that differs is removed, and the source is left untouched.
  if (*back != *bytes) {
    files::fs().unlink(to.c_str());
    return std::unexpected(Failure(fmt::format("校验失败：{}", text(to)), failure_kind::MOVE_VERIFY));
  }
  // As a rename would: a history version's time is its place among the
  // others (list_versions).
  if (source) {
    // The source's access and modification times are copied; a failure here is ignored.
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
  // The source is deleted only after the copy has read back equal to it.
  if (files::fs().unlink(from.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(fmt::format("删除原文件失败：{}（{}）", text(from), files::os_error_text(err)));
  }
  return {};
}

Failure roll_back_moves(const MovedFiles& moved, const Failure& error) {
  std::string stuck;
  // Files go back last first. A rename is tried first, then a copy when the rename fails (for
  // example across disks). Paths that could go neither way are joined with "、" into the message.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const auto& [now_at, was_at] = *it;
    if (files::fs().rename(now_at.c_str(), was_at.c_str()) == 0) continue;
    if (move_one_file(now_at, was_at, false)) continue;
    if (!stuck.empty()) stuck += "、";
    stuck += text(now_at);
  }
  // When everything went back, the original failure is returned unchanged.
  if (stuck.empty()) return error;
  Failure out = error;
  out.message = fmt::format("{}；{} 没能退回原处", error.message, stuck);
  out.kinds.emplace_back(failure_kind::NOT_RETURNED);
  return out;
}

void emit_move_progress(EventSender* events, std::uint64_t done, std::uint64_t total) {
  // A null sender makes progress reporting a no-op.
  if (!events) return;
  ordered_json payload;
  payload["done"] = done;
  payload["total"] = total;
  events->emit(MOVE_PROGRESS_EVENT, payload);
}

std::expected<ordered_json, std::string> vault_move_check(const std::string& dir) {
  auto check = check_move_target(paths::vault_path(), utf8::trim_space(dir));
  if (!check) return std::unexpected(check.error());
  return to_json(*check);
}

std::expected<ordered_json, Failure> vault_move(const std::string& dir_arg, EventSender* events,
                                                    const std::optional<std::string>& expected) {
  const fs::path vault = paths::vault_path();
  const std::string_view dir = utf8::trim_space(dir_arg);
  const fs::path data = paths::app_data_dir();

  // The vault must exist before anything else is checked.
  if (!stat_of(vault)) return std::unexpected(fmt::format("库文件不存在：{}", text(vault)));
  // The content token is compared before any file moves, so a mismatch leaves every file in place.
  if (expected)
    if (auto same = check_expected(vault, *expected); !same) return std::unexpected(same.error());
  auto checked = check_move_target(vault, dir);
  if (!checked) return std::unexpected(checked.error());
  const MoveCheck& check = *checked;
  if (check.block) return std::unexpected(Failure(block_message(check), failure_kind::MOVE_BLOCKED));

  const bool same_disk = !check.crossDisk;
  // One step for the vault plus one per version counted by the check. Example: 3 versions gives a
  // total of 4, with progress reported as 1/4 after the vault, then 2/4, 3/4 and 4/4.
  const std::uint64_t total = check.versions + 1;

  MovedFiles moved;
  // The vault moves first; at this point `moved` is empty, so a failure returns with nothing to
  // roll back.
  if (auto ok = move_one_file(vault, check.targetPath, same_disk); !ok) return std::unexpected(ok.error());
  moved.emplace_back(check.targetPath, vault);
  emit_move_progress(events, moved.size(), total);

  std::uint64_t versions_moved = 0;
  // Versions are listed beside the vault path as stored, and each keeps its own name in the new
  // folder.
  const fs::path vault_dir = *files::parent_of(vault);  // checked above
  for (const fs::path& version : list_versions(vault_dir, check.fileName)) {
    const auto name = files::last_component(version);
    if (!name) continue;
    const fs::path to = files::join(check.dirPath, *name);
    // A file of that name already in the new folder is somebody's data: the
    // move refuses rather than replacing it.
    if (stat_of(to))
      return std::unexpected(roll_back_moves(
          moved, fmt::format("移动失败：{}（{}）", text(to), files::os_error_text(EEXIST))));
    if (auto ok = move_one_file(version, to, same_disk); !ok)
      return std::unexpected(roll_back_moves(moved, ok.error()));
    moved.emplace_back(to, version);
    ++versions_moved;
    emit_move_progress(events, moved.size(), total);
  }

  const fs::path default_vault = files::join(data, "vault.kdbx");
  // When the target is, component by component, the data folder's vault.kdbx, no path is recorded
  // (nullopt); otherwise the target text is.
  const std::optional<std::string> record =
      same_path(check.targetPath, default_vault) ? std::nullopt : std::optional<std::string>(check.target);
  // If the new location cannot be recorded, every moved file goes back, so the stored path and the
  // files never disagree.
  if (auto recorded = paths::remember_vault_path(data, record); !recorded)
    return std::unexpected(roll_back_moves(moved, fmt::format("记下新位置失败：{}", recorded.error())));
  // The backup side is told of the new path only after it has been recorded; its result is not
  // checked.
  backup::follow_moved_vault(data, vault, check.targetPath);

  ordered_json out;
  out["path"] = check.target;
  out["versions"] = versions_moved;
  return out;
}

std::expected<ordered_json, Failure> vault_move(const std::string& dir, AppHandle* app,
                                                    const std::optional<std::string>& expected) {
  // The adapter lives on the stack for the whole synchronous move.
  AppEvents events(app);
  return vault_move(dir, &events, expected);
}
