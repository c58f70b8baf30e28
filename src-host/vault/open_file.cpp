#include "vault/open_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.h"

#include "vault/backup.h"

namespace open_vault {

Bytes share(std::string_view bytes) {
  auto out = std::make_shared<wipe::WipedString>();
  out->assign(bytes.data(), bytes.size());
  return out;
}

void OpenFile::remember(const std::filesystem::path& path, const std::optional<files::Stamp>& seen, Bytes bytes,
                        std::optional<std::string> token) {
  // A status that could not be had remembers nothing.
  if (!seen || !bytes) {
    known_.reset();
    return;
  }
  known_ = Known{path, *seen, std::move(bytes), std::move(token)};
}

std::expected<Content, files::IoError> OpenFile::current(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  struct ::stat st {};
  if (files::fs().stat(path.c_str(), &st) != 0) return Content{};
  const bool mine = known_ && known_->path == path;
  if (!mine || !files::proves_unchanged(known_->seen, files::identity_of(st))) {
    files::Stamp opened;
    auto bytes = files::read_file(path, nullptr, &opened);
    if (!bytes) {
      known_.reset();
      return std::unexpected(bytes.error());
    }
    // The bytes this program left there, under a status that could not
    // tell: they keep their token, and the new status may be proof now.
    if (mine && *known_->bytes == *bytes) known_->seen = opened;
    else remember(path, opened, std::make_shared<const wipe::WipedString>(std::move(*bytes)), std::nullopt);
  }
  if (!known_->token) known_->token = backup::content_digest(*known_->bytes);
  return Content{known_->seen, known_->bytes, *known_->token};
}

void OpenFile::read(const std::filesystem::path& path, const files::Stamp& seen, Bytes bytes) {
  std::lock_guard lock(mutex_);
  remember(path, seen, std::move(bytes), std::nullopt);
}

void OpenFile::wrote(const std::filesystem::path& path, const std::optional<files::Stamp>& written, Bytes bytes,
                     std::string token) {
  std::lock_guard lock(mutex_);
  remember(path, written, std::move(bytes), std::move(token));
  note_folder(path.parent_path());
}

void OpenFile::writing(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  note_folder(folder);
}

void OpenFile::note_folder(const std::filesystem::path& folder) {
  const auto normal = folder.lexically_normal();
  if (std::find(written_folders_.begin(), written_folders_.end(), normal) == written_folders_.end())
    written_folders_.push_back(normal);
}

namespace {

constexpr std::size_t PLACES_KEPT = 8;

std::filesystem::path spelled(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

std::optional<FileId> id_at(const std::optional<std::filesystem::path>& path) {
  struct ::stat st {};
  if (!path || files::fs().stat(path->c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

Place place_of(const std::filesystem::path& path) {
  Place p;
  p.path = path;
  const auto real = files::resolve_links(path);
  p.real = real ? *real : path;
  p.file = id_at(p.real);
  p.folder = id_at(files::parent_of(p.real));
  p.versions_folder = id_at(files::parent_of(path));
  return p;
}

void OpenFile::placed(Place place) {
  std::lock_guard lock(mutex_);
  const auto key = spelled(place.path);
  std::erase_if(places_, [&](const Place& p) { return spelled(p.path) == key; });
  places_.push_front(std::move(place));
  if (places_.size() > PLACES_KEPT) places_.pop_back();
}

std::optional<Place> OpenFile::place(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto key = spelled(path);
  for (const Place& p : places_)
    if (spelled(p.path) == key) return p;
  return std::nullopt;
}

bool OpenFile::holds_one(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  const auto key = spelled(folder);
  for (const auto& f : written_folders_)
    if (spelled(f) == key) return true;
  return false;
}

OpenFile& open_file() {
  static OpenFile owner;
  return owner;
}

namespace {

constexpr auto LOCK_RETRY = std::chrono::milliseconds(2);

bool same_file(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<WriteLock, std::string> WriteLock::take(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  for (;;) {
    // The file, or its folder while there is none: two writers creating one
    // new file are kept apart as well.
    bool on_folder = false;
    // Opened for the lock alone, past the file-system seam: no byte is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      const auto dir = files::parent_of(path);
      if (!dir) return WriteLock(-1);
      fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      on_folder = true;
    }
    // No folder yet, or nothing this process may open: nothing to hold,
    // and the write reports its own failure.
    if (fd < 0) return WriteLock(-1);
    WriteLock held(fd);
    int got = ::flock(fd, LOCK_EX | LOCK_NB);
    while (got != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(fmt::format(fmt::runtime(BUSY), utf8::path_text(path), WAIT.count()));
      std::this_thread::sleep_for(LOCK_RETRY);
      got = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (got != 0) return WriteLock(-1);  // no flock here (ENOLCK, EOPNOTSUPP)
    // The writer before may have renamed a new file over the path (or made
    // the first one): the lock must be on the file the path names now.
    struct ::stat locked{}, now{};
    const bool named = files::fs().stat(path.c_str(), &now) == 0;
    if (on_folder ? !named : named && ::fstat(fd, &locked) == 0 && same_file(locked, now)) return held;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(fmt::format(fmt::runtime(BUSY), utf8::path_text(path), WAIT.count()));
  }
}

WriteLock::WriteLock(WriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriteLock::~WriteLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace open_vault
