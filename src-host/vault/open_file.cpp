#include "vault/open_file.h"

#include "vault/backup.h"

namespace open_vault {

Bytes share(std::string_view bytes) {
  auto out = std::make_shared<wipe::WipedString>();
  out->assign(bytes.data(), bytes.size());
  return out;
}

void OpenFile::remember(const std::filesystem::path& path, const struct ::stat& st, Bytes bytes,
                        std::optional<std::string> token) {
  // Only a regular file's state tells its content; a status that could not
  // be had (all zero) remembers nothing.
  if (!S_ISREG(st.st_mode) || !bytes) {
    known_.reset();
    return;
  }
  known_ = Known{path, files::identity_of(st), std::move(bytes), std::move(token)};
}

std::expected<Content, files::IoError> OpenFile::current(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto seen = files::identity_at(path);
  if (!seen) return Content{};
  if (!known_ || known_->path != path || known_->seen != *seen) {
    struct ::stat opened {};
    auto bytes = files::read_file(path, &opened);
    if (!bytes) {
      known_.reset();
      return std::unexpected(bytes.error());
    }
    remember(path, opened, std::make_shared<const wipe::WipedString>(std::move(*bytes)), std::nullopt);
    if (!known_) return std::unexpected(files::IoError{0, files::NOT_REGULAR});
  }
  if (!known_->token) known_->token = backup::content_digest(*known_->bytes);
  return Content{known_->seen, known_->bytes, *known_->token};
}

void OpenFile::read(const std::filesystem::path& path, const struct ::stat& seen, Bytes bytes) {
  std::lock_guard lock(mutex_);
  remember(path, seen, std::move(bytes), std::nullopt);
}

void OpenFile::wrote(const std::filesystem::path& path, const struct ::stat& written, Bytes bytes,
                     std::string token) {
  std::lock_guard lock(mutex_);
  remember(path, written, std::move(bytes), std::move(token));
}

OpenFile& open_file() {
  static OpenFile owner;
  return owner;
}

}  // namespace open_vault
