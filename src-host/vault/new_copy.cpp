// New files written exclusively beside the vault or in the data folder.
#include "vault/new_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/files.h"

namespace fs = std::filesystem;

std::string second_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:%Y%m%d-%H%M%S}", local);
}

namespace {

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

std::expected<fs::path, std::pair<fs::path, std::string>> write_new_copy(const fs::path& dir,
                                                                         std::string_view base,
                                                                         std::string_view suffix,
                                                                         std::string_view bytes) {
  fs::path path = files::join(dir, fmt::format("{}{}", base, suffix));
  for (int n = 2;; ++n) {
    const int err = write_new(path, bytes);
    if (err == 0) break;
    if (err != EEXIST || n > 99) return std::unexpected(std::pair(path, files::os_error_text(err)));
    path = files::join(dir, fmt::format("{}-{}{}", base, n, suffix));
  }
  // The folder entry too, so the copy survives a power cut right after.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return path;
}
