// The history versions beside a file: names, listing, pruning, rotation.
#include "vault/versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- clock

namespace {

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

std::string format_stamp(std::chrono::system_clock::time_point t) {
  // Floor, not truncation toward zero, so 09:41:59.9 never reads as 09:42.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  ::tzset();  // pick up a TZ that changed since the last call
  ::localtime_r(&tt, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, STAMP_FORMAT, &local);
  return std::string(buf, n);
}

// ---------------------------------------------------------------- versions

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "DDDDDDDD-DDDD.bak": the 17 characters after the file name and its dot.
bool is_stamp_tail(std::string_view rest) {
  if (rest.size() != STAMP_LEN + 4) return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (!is_digit(rest[i])) return false;
  if (rest[8] != '-') return false;
  for (std::size_t i = 9; i < STAMP_LEN; ++i)
    if (!is_digit(rest[i])) return false;
  return rest.substr(STAMP_LEN) == ".bak";
}

std::optional<std::string> name_text(const fs::path& path) {
  auto last = files::last_component(path);
  if (!last) return std::nullopt;
  return utf8::lossy(*last);
}

}  // namespace

std::optional<std::string> version_stamp_of(std::string_view entry_name, std::string_view file_name) {
  const std::string name = utf8::lossy(entry_name);
  std::string_view view(name);
  if (!view.starts_with(file_name)) return std::nullopt;
  view.remove_prefix(file_name.size());
  if (view.empty() || view.front() != '.') return std::nullopt;
  view.remove_prefix(1);
  if (!is_stamp_tail(view)) return std::nullopt;
  return std::string(view.substr(0, STAMP_LEN));
}

std::optional<VersionEntry> version_name_filter(const fs::path& dir, const fs::path& entry_name,
                                                std::string_view file_name) {
  auto stamp = version_stamp_of(entry_name.native(), file_name);
  if (!stamp) return std::nullopt;
  return VersionEntry{std::move(*stamp), dir / entry_name};
}

namespace {

// When a version was made: its modification time in nanoseconds, the
// oldest possible when it cannot be read.
std::int64_t made_at(const fs::path& path) {
  struct ::stat st{};
  if (files::fs().stat(path.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::vector<fs::path> list_versions(const fs::path& dir, std::string_view file_name) {
  struct Found {
    VersionEntry version;
    std::int64_t made;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto v = version_name_filter(dir, it->path().filename(), file_name)) {
      const std::int64_t made = made_at(v->path);
      found.push_back({std::move(*v), made});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.made != b.made) return a.made > b.made;
    return a.version.stamp > b.version.stamp;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.version.path));
  return out;
}

std::uint64_t prune_versions(const fs::path& dir, std::string_view file_name, std::uint32_t keep,
                             std::optional<std::string_view> made) {
  const auto versions = list_versions(dir, file_name);
  const auto is_made = [&](const fs::path& p) {
    const auto last = files::last_component(p);
    return made && last && *last == *made;
  };
  std::uint64_t kept = std::any_of(versions.begin(), versions.end(), is_made) ? 1 : 0;
  std::uint64_t deleted = 0;
  for (const fs::path& version : versions) {
    if (is_made(version)) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    // unlink, not remove: a folder that happens to carry a version name is
    // never emptied or deleted, it just stays.
    if (files::fs().unlink(version.c_str()) == 0) ++deleted;
  }
  return deleted;
}

bool is_own_temp_name(std::string_view entry_name, std::string_view file_name) {
  return files::is_own_temp_name(entry_name, file_name);
}

std::uint64_t remove_stale_temps(const fs::path& dir, std::string_view file_name, const WallClock& clock) {
  return files::remove_stale_temps(dir, file_name, clock.now());
}

std::expected<std::string, std::string> file_name_of(const fs::path& path) {
  if (auto name = name_text(path)) return *name;
  return std::unexpected(fmt::format("路径没有文件名：{}", utf8::path_text(path)));
}

std::expected<std::optional<std::string>, std::string> keep_minute_version(const fs::path& file,
                                                                           const WallClock& clock,
                                                                           std::optional<std::string_view> content) {
  const auto dir = files::parent_of(file);
  if (!dir) return std::unexpected(fmt::format("路径没有父目录：{}", utf8::path_text(file)));
  auto name = file_name_of(file);
  if (!name) return std::unexpected(name.error());
  struct ::stat st{};
  if (files::fs().stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::string version_name = fmt::format("{}.{}.bak", *name, format_stamp(clock.now()));
  const fs::path version = *dir / version_name;
  // This minute's version, made by an earlier save, holds the oldest
  // content of the minute; the later content is still in the file itself.
  if (files::fs().stat(version.c_str(), &st) == 0) return std::nullopt;
  if (auto copied = content ? files::replace_atomic(version, *content) : files::copy_atomic(file, version); !copied)
    return std::unexpected(fmt::format("存历史版本失败：{}（{}）", utf8::path_text(version), copied.error()));
  // Made now, to the nanosecond, whatever the local time says: the order of
  // the versions (list_versions). Should the system refuse, the write's own
  // time says nearly the same.
  const auto now = clock.now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(secs.count()), static_cast<long>(std::chrono::nanoseconds(now - secs).count())}};
  (void)::utimensat(AT_FDCWD, version.c_str(), times, 0);
  return version_name;
}

std::expected<Rotation, std::string> rotate_version(const fs::path& file, std::uint32_t keep,
                                                    const WallClock& clock, std::optional<std::string_view> content) {
  const auto dir = files::parent_of(file);
  if (!dir) return std::unexpected(fmt::format("路径没有父目录：{}", utf8::path_text(file)));
  auto name = file_name_of(file);
  if (!name) return std::unexpected(name.error());

  (void)remove_stale_temps(*dir, *name, clock);
  auto version = keep_minute_version(file, clock, content);
  if (!version) return std::unexpected(version.error());
  Rotation result;
  result.version = std::move(*version);
  result.pruned = prune_versions(*dir, *name, keep, result.version);
  return result;
}
