#include "vault/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "settings/paths.h"

namespace fs = std::filesystem;

namespace recovery {

namespace {

constexpr std::size_t STAMP_CHARS = 15;  // "20260315-094210"

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string stamp_of(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:%Y%m%d-%H%M%S}", local);
}

// Writes all of `bytes` to a new file at `path`; the errno of the first
// failure, EEXIST when the name is taken.
int write_new(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  while (err == 0 && ::fsync(fd) != 0)
    if (errno != EINTR) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  // A half-written copy would only mislead whoever finds it.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

}  // namespace

bool is_copy_name(std::string_view name) {
  const std::string_view prefix = PREFIX, suffix = SUFFIX;
  if (name.size() < prefix.size() + STAMP_CHARS + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!all_digits(rest.substr(0, 8)) || rest[8] != '-' || !all_digits(rest.substr(9, 6))) return false;
  rest.remove_prefix(STAMP_CHARS);
  return rest.empty() || (rest.size() <= 4 && rest.front() == '-' && all_digits(rest.substr(1)));
}

std::expected<fs::path, std::string> write_copy(const fs::path& dir, std::string_view bytes,
                                                const WallClock& clock) {
  if (bytes.empty()) return std::unexpected(std::string(EMPTY_COPY));
  const std::string base = std::string(PREFIX) + stamp_of(clock.now());
  fs::path path = paths::join(dir, base + SUFFIX);
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("写恢复副本失败：{}（{}）", paths::path_text(path), why));
  };
  if (auto made = paths::create_dir_all(dir); !made) return failed(made.error());
  for (int n = 2;; ++n) {
    const int err = write_new(path, bytes);
    if (err == 0) break;
    if (err != EEXIST || n > 99) return failed(paths::os_error_text(err));
    path = paths::join(dir, fmt::format("{}-{}{}", base, n, SUFFIX));
  }
  // The folder entry too, so the copy survives a power cut right after.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return path;
}

std::vector<fs::path> list_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_copy_name(it->path().filename().native()) && it->is_regular_file(ec)) out.push_back(it->path());
  }
  // Newest first: by stamp, then a second copy of the same second before the first.
  const auto key = [](const fs::path& p) {
    const std::string name = p.filename().native();
    const std::string_view rest = std::string_view(name).substr(std::strlen(PREFIX));
    const std::string stamp(rest.substr(0, STAMP_CHARS));
    const std::string_view tail = rest.substr(STAMP_CHARS, rest.size() - STAMP_CHARS - std::strlen(SUFFIX));
    return std::pair(stamp, tail.empty() ? 1ul : std::stoul(std::string(tail.substr(1))));
  };
  std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return key(a) > key(b); });
  return out;
}

std::expected<nlohmann::ordered_json, std::string> recover_bytes_command(std::string_view bytes) {
  auto path = write_copy(paths::app_data_dir(), bytes);
  if (!path) return std::unexpected(path.error());
  return nlohmann::ordered_json(paths::path_text(*path));
}

std::expected<nlohmann::ordered_json, std::string> recover_command(const std::string& base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(fmt::format("数据不是合法的 base64：{}", bytes.error()));
  const wipe::WipedString plain(std::move(*bytes));
  return recover_bytes_command(plain);
}

nlohmann::ordered_json recoveries_command() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : list_copies(paths::app_data_dir())) out.push_back(paths::path_text(p));
  return out;
}

}  // namespace recovery
