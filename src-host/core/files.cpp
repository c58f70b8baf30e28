#include "core/files.h"

#include "core/failure.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace files {

// ---------------------------------------------------------------------------
// Seam.

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileSystem::read(int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); }
ssize_t FileSystem::write(int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); }
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::close(int fd) { return ::close(fd); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileSystem::stat(const char* path, struct ::stat* st) { return ::stat(path, st); }
int FileSystem::lstat(const char* path, struct ::stat* st) { return ::lstat(path, st); }
ssize_t FileSystem::readlink(const char* path, char* buf, std::size_t len) { return ::readlink(path, buf, len); }
int FileSystem::fstat(int fd, struct ::stat* st) { return ::fstat(fd, st); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }
int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int FileSystem::fstatfs(int fd, struct ::statfs* st) { return ::fstatfs(fd, st); }
int FileSystem::statfs(const char* path, struct ::statfs* st) { return ::statfs(path, st); }

namespace {
FileSystem real_fs;
FileSystem* current_fs = &real_fs;
}  // namespace

FileSystem& fs() { return *current_fs; }

ScopedFileSystem::ScopedFileSystem(FileSystem& replacement) : previous_(current_fs) {
  current_fs = &replacement;
}
ScopedFileSystem::~ScopedFileSystem() { current_fs = previous_; }

// ---------------------------------------------------------------------------
// System errors.

std::string os_error_text(int code) {
  char buf[256];
  const char* description = strerror_r(code, buf, sizeof buf);
  std::string text = fmt::format("{} (os error {})", description, code);
  // The number crosses to the page beside the sentence these words go into.
  system_errors::note(code, text);
  return text;
}

// ---------------------------------------------------------------------------
// Texts that cannot be paths.

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<void, std::string> refuse_nul(const std::optional<std::string>& text) {
  if (!text || !has_nul(*text)) return {};
  std::string shown;
  for (char c : *text) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return std::unexpected(fmt::format("{}：{}", PATH_HAS_NUL, utf8::lossy(shown)));
}

// ---------------------------------------------------------------------------
// Path rules. A path is read as components split at "/": empty and "."
// components are dropped except a leading "." of a relative path, so
// "a/b/" and "a/./b" mean a/b.

namespace {

struct Components {
  bool rooted = false;
  std::vector<std::string> parts;
};

Components components_of(const std::string& s) {
  Components c;
  c.rooted = !s.empty() && s[0] == '/';
  std::size_t i = 0;
  for (std::size_t index = 0; i <= s.size(); ++index) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    const bool leading_dot = index == 0 && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) c.parts.push_back(std::move(part));
    i = j + 1;
  }
  return c;
}

std::string assemble(const Components& c, std::size_t count) {
  std::string out = c.rooted ? "/" : "";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += '/';
    out += c.parts[k];
  }
  return out;
}

}  // namespace

std::filesystem::path join(const std::filesystem::path& left, std::string_view right) {
  const std::string& l = left.native();
  if (l.empty() || (!right.empty() && right.front() == '/')) return std::filesystem::path(right);
  if (l.back() == '/') return std::filesystem::path(l + std::string(right));
  return std::filesystem::path(l + "/" + std::string(right));
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  const Components c = components_of(path.native());
  if (c.parts.empty()) return std::nullopt;  // "", "/"
  std::string parent = assemble(c, c.parts.size() - 1);
  if (parent.empty()) return std::nullopt;  // a bare name
  return std::filesystem::path(parent);
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
  const Components c = components_of(path.native());
  if (c.parts.empty()) return std::nullopt;
  const std::string& last = c.parts.back();
  if (last == ".." || last == ".") return std::nullopt;
  return last;
}

std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view tag) {
  const auto last = last_component(path);
  const std::string name = fmt::format("{}.{}.tmp", last ? utf8::lossy(*last) : std::string("unnamed"), tag);
  if (!last) return join(path, name);
  const Components c = components_of(path.native());
  return join(assemble(c, c.parts.size() - 1), name);
}

std::optional<std::string_view> temp_target_name(std::string_view entry_name) {
  constexpr std::string_view suffix = ".tmp";
  if (entry_name.size() < TEMP_TAG_LEN + 1 + suffix.size() + 1 || !entry_name.ends_with(suffix)) return std::nullopt;
  const std::string_view rest = entry_name.substr(0, entry_name.size() - suffix.size());
  const std::string_view tag = rest.substr(rest.size() - TEMP_TAG_LEN);
  for (char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (rest[rest.size() - TEMP_TAG_LEN - 1] != '.') return std::nullopt;
  return rest.substr(0, rest.size() - TEMP_TAG_LEN - 1);
}

bool is_version_tail(std::string_view rest) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (rest.size() < VERSION_STAMP_LEN + 4) return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (!is_digit(rest[i])) return false;
  if (rest[8] != '-') return false;
  for (std::size_t i = 9; i < VERSION_STAMP_LEN; ++i)
    if (!is_digit(rest[i])) return false;
  std::string_view after = rest.substr(VERSION_STAMP_LEN);
  if (!after.ends_with(".bak")) return false;
  after.remove_suffix(4);
  if (after.empty()) return true;
  if (after.size() < 2 || after.size() > 4 || after[0] != '-') return false;
  after.remove_prefix(1);
  if (!std::all_of(after.begin(), after.end(), is_digit)) return false;
  return after != "1" && after[0] != '0';
}

namespace {

// "<file_name>.<version tail>", the name of a history version.
bool is_version_of(std::string_view stem, std::string_view file_name) {
  if (!stem.starts_with(file_name)) return false;
  stem.remove_prefix(file_name.size());
  return !stem.empty() && stem.front() == '.' && is_version_tail(stem.substr(1));
}

}  // namespace

bool is_own_temp_name(std::string_view entry_name, std::string_view file_name) {
  const auto ours = [&](std::string_view stem) { return stem == file_name || is_version_of(stem, file_name); };
  if (const auto target = temp_target_name(entry_name); target && ours(*target)) return true;
  if (!entry_name.ends_with(".tmp")) return false;
  return ours(entry_name.substr(0, entry_name.size() - 4));
}

std::uint64_t remove_stale_temps(const std::filesystem::path& dir, std::string_view file_name,
                                 std::chrono::system_clock::time_point now) {
  const auto limit = now - STALE_TEMP_AGE;
  std::uint64_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path name = it->path().filename();
    if (!is_own_temp_name(utf8::lossy(name.native()), file_name)) continue;
    const std::filesystem::path p = join(dir, name.native());
    struct ::stat st {};
    if (fs().lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >= limit) continue;
    if (fs().unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------------------
// Files.

namespace {

struct OpenedFile {
  int fd;
  struct ::stat st;
};

// Non-blocking: opening a FIFO must not wait for a writer. The type is
// judged on the opened file, so a swap after a check cannot fool it.
std::expected<OpenedFile, IoError> open_regular(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(IoError{0, PATH_HAS_NUL});
  FileSystem& f = fs();
  const int fd = f.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(IoError{e, os_error_text(e)});
  }
  struct ::stat st {};
  if (f.fstat(fd, &st) != 0) {
    const int e = errno;
    f.close(fd);
    return std::unexpected(IoError{e, os_error_text(e)});
  }
  if (S_ISDIR(st.st_mode)) {
    f.close(fd);
    return std::unexpected(IoError{EISDIR, os_error_text(EISDIR)});
  }
  if (!S_ISREG(st.st_mode)) {
    f.close(fd);
    return std::unexpected(IoError{0, NOT_REGULAR});
  }
  return OpenedFile{fd, st};
}

}  // namespace

std::expected<std::string, IoError> read_head(const std::filesystem::path& path, std::size_t bytes) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  FileSystem& f = fs();
  std::string out(bytes, '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = f.read(opened->fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      f.close(opened->fd);
      return std::unexpected(IoError{e, os_error_text(e)});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  f.close(opened->fd);
  out.resize(used);
  return out;
}

std::expected<wipe::WipedString, IoError> read_file(const std::filesystem::path& path, struct ::stat* seen,
                                                    Stamp* stamp) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  FileSystem& f = fs();
  const int fd = opened->fd;
  const struct ::stat& st = opened->st;
  // The moment is the status's, before the read: a write during the read
  // is then within the stamp's reach.
  if (stamp) *stamp = stamp_of(st, fd);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > READ_LIMIT) {
    f.close(fd);
    return std::unexpected(IoError{0, TOO_LARGE});
  }
  if (seen) *seen = st;
  // Size the buffer from the file up front: a vault is read whole several
  // times per save, and growing the string as it goes costs a fifth of that.
  wipe::WipedString out;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The file grew while being read.
      if (used > READ_LIMIT) {
        f.close(fd);
        return std::unexpected(IoError{0, TOO_LARGE});
      }
      wipe::resize(out, out.size() * 2);
    }
    const ssize_t n = f.read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      f.close(fd);
      return std::unexpected(IoError{e, os_error_text(e)});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  f.close(fd);
  if (used > READ_LIMIT) return std::unexpected(IoError{0, TOO_LARGE});
  out.resize(used);
  return out;
}

std::expected<void, std::string> check_replaceable(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::string(PATH_HAS_NUL));
  struct ::stat st {};
  if (fs().stat(path.c_str(), &st) != 0) {
    // Absent; a link whose file is not there would be replaced by a plain file.
    if (auto real = resolve_links(path); !real) return std::unexpected(real.error());
    return {};
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return std::unexpected(std::string(NOT_REGULAR));
}

namespace {

// Where a relative link's text leads from its folder: that folder's own
// place, with the link's last component, so that a message names the file
// as it lies ("…/Sync/vault.kdbx"), not as the link's ".." wrote it. The
// same file either way, for the system as much as for a person. A folder
// that is not there has only its written form left to tidy.
std::filesystem::path where_it_leads(const std::filesystem::path& joined) {
  const auto folder = parent_of(joined);
  const auto name = last_component(joined);
  if (folder && name) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder->c_str(), nullptr), &std::free);
    if (real) return join(std::filesystem::path(real.get()), *name);
  }
  return joined.lexically_normal();
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_links(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::string(PATH_HAS_NUL));
  FileSystem& f = fs();
  std::filesystem::path at = path;
  for (std::size_t hops = 0;; ++hops) {
    struct ::stat st {};
    if (f.lstat(at.c_str(), &st) != 0) {
      const int e = errno;
      // Nothing at the path itself: a new file. At the end of a link: the
      // link would be replaced by a file of its own name.
      if (hops == 0) return at;
      if (e == ENOENT || e == ENOTDIR) return std::unexpected(fmt::format(fmt::runtime(LINK_DANGLING), utf8::path_text(at)));
      return std::unexpected(os_error_text(e));
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (hops >= LINK_HOPS) return std::unexpected(fmt::format(fmt::runtime(LINK_LOOP), utf8::path_text(path)));
    // The link's size is its text's length, but may read 0 (some file
    // systems); grow until the text fits.
    std::string text(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = f.readlink(at.c_str(), text.data(), text.size());
      if (n < 0) return std::unexpected(os_error_text(errno));
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        break;
      }
      text.resize(text.size() * 2);
    }
    if (text.empty()) return std::unexpected(fmt::format(fmt::runtime(LINK_DANGLING), utf8::path_text(at)));
    // A relative link is read from the folder the link is in.
    const auto folder = parent_of(at);
    at = text.front() == '/' || !folder ? std::filesystem::path(text) : where_it_leads(join(*folder, text));
  }
}

bool mode_allows_writing(const std::filesystem::path& path) {
  struct ::stat st {};
  if (fs().stat(path.c_str(), &st) != 0) return true;
  const uid_t me = ::geteuid();
  if (me == 0 || me == st.st_uid) return (st.st_mode & S_IWUSR) != 0;
  return ::access(path.c_str(), W_OK) == 0;
}

namespace {

// Gives the open replacement of `target` the group and mode of the file it
// replaces. Best effort: where the system refuses (a group the user is not
// in, a file system without modes) the new file stays as private as it was
// made, which never lets more people read it than before.
void keep_mode_of(const std::filesystem::path& target, int fd) {
  FileSystem& f = fs();
  struct ::stat old {};
  if (f.stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
  struct ::stat now {};
  if (f.fstat(fd, &now) != 0) return;
  // The group first: changing it may clear set-id bits the mode then restores.
  if (now.st_gid != old.st_gid) (void)f.fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  if ((now.st_mode & 07777) != (old.st_mode & 07777)) (void)f.fchmod(fd, old.st_mode & 07777);
}

// A tag for one temporary file. Random, so that another program's writer
// of the same file (another copy of this one, on another data folder) does
// not walk the same names; the exclusive create settles any clash.
std::string fresh_tag() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<std::uint32_t> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    r = static_cast<std::uint32_t>(now.tv_nsec) ^ (static_cast<std::uint32_t>(::getpid()) << 12) ^ counter++;
  }
  return fmt::format("{:08x}", r);
}

// A new temporary sibling of `target`, created exclusively: never a file
// someone else is writing or left behind, never through a link.
std::expected<std::pair<int, std::filesystem::path>, std::string> create_temp(const std::filesystem::path& target,
                                                                              mode_t mode) {
  FileSystem& f = fs();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = temp_path_for(target, fresh_tag());
    const int fd = f.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    const int e = errno;
    if (e != EEXIST || attempt >= 15) return std::unexpected(os_error_text(e));
  }
}

// The writing half of write_atomic and copy_atomic: a new temporary
// sibling, every byte, flush to the device, rename over the target. The
// temporary file is created with `new_file_mode` and so never readable by
// more people than the finished file; a file that is replaced keeps its
// mode and group. Every failure removes the temporary file again.
std::expected<void, std::string> write_replace_at(const std::filesystem::path& target,
                                                  std::string_view bytes, mode_t new_file_mode,
                                                  const BeforeRename& before_rename, std::optional<Stamp>* written) {
  if (auto ok = check_replaceable(target); !ok) return ok;
  // What killed writes of this file left in its folder goes first: the same
  // file's leftovers never pile up in any folder, and on a full disk their
  // room is free before this write needs it.
  if (const auto name = last_component(target))
    (void)remove_stale_temps(parent_of(target).value_or("."), utf8::lossy(*name), std::chrono::system_clock::now());
  FileSystem& f = fs();
  auto made = create_temp(target, new_file_mode);
  if (!made) return std::unexpected(made.error());
  const int fd = made->first;
  const std::filesystem::path& tmp = made->second;
  const auto fail = [&](const std::string& why, bool open) {
    if (open) f.close(fd);
    f.unlink(tmp.c_str());
    return std::unexpected(why);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = f.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return fail(os_error_text(e), true);
    }
    if (n == 0) return fail("failed to write whole buffer", true);
    done += static_cast<std::size_t>(n);
  }
  keep_mode_of(target, fd);
  for (;;) {
    if (f.fsync(fd) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    return fail(os_error_text(e), true);
  }
  // Before the rename, only this write knows the file: what its status
  // says is this write's bytes. From the descriptor, not the path, after the
  // rename too: another program may have put a file there since.
  std::optional<Stamp> mine;
  if (written) {
    struct ::stat st {};
    if (f.fstat(fd, &st) == 0) mine = stamp_of(st, fd);
  }
  if (before_rename)
    if (auto ok = before_rename(); !ok) return fail(ok.error(), true);
  if (f.rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return fail(os_error_text(e), true);
  }
  if (written) {
    *written = mine;
    // A write since the status before the rename shows in the modification
    // time only where that status could not hide one; then the rename's new
    // change time is the one thing that may differ.
    struct ::stat st {};
    if (mine && !racy(*mine) && f.fstat(fd, &st) == 0) {
      const Identity now = identity_of(st), before = mine->id;
      if (now.dev == before.dev && now.ino == before.ino && now.size == before.size &&
          now.mtime_sec == before.mtime_sec && now.mtime_nsec == before.mtime_nsec)
        *written = stamp_of(st, fd);
    }
  }
  // The data is on the device already; a late close error changes nothing.
  f.close(fd);
  return {};
}

// The target's failure, saying which file a link led to: the link itself
// is never touched.
std::string through_link(const std::filesystem::path& asked, const std::filesystem::path& real, std::string why) {
  if (asked == real) return why;
  return fmt::format("{}；链接指向的文件：{}", why, utf8::path_text(real));
}

// write_replace_at on the file the path names in the end (resolve_links).
std::expected<void, std::string> write_replace(const std::filesystem::path& target,
                                               std::string_view bytes, mode_t new_file_mode,
                                               const BeforeRename& before_rename = {},
                                               std::optional<Stamp>* written = nullptr) {
  const auto real = resolve_links(target);
  if (!real) return std::unexpected(real.error());
  if (auto done = write_replace_at(*real, bytes, new_file_mode, before_rename, written); !done)
    return std::unexpected(through_link(target, *real, done.error()));
  return {};
}

}  // namespace

bool is_dir(const std::filesystem::path& path) {
  struct ::stat st {};
  return fs().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Identity identity_of(const struct ::stat& st) {
  return {st.st_dev,          st.st_ino,          st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec,  st.st_ctim.tv_nsec};
}

std::optional<Identity> identity_at(const std::filesystem::path& path) {
  struct ::stat st {};
  if (fs().stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

namespace {

std::int64_t wall_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr unsigned long ZFS_SUPER_MAGIC = 0x2fc12fc1;
constexpr unsigned long JFS_SUPER_MAGIC = 0x3153464a;
constexpr unsigned long BCACHEFS_SUPER_MAGIC = 0xca451a4e;

// Linux 6.13 and later: the release's first two numbers.
bool kernel_has_fine_change_times() {
  static const bool fine = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 13);
  }();
  return fine;
}

bool fine_change_times(const struct ::statfs& sfs) {
  if (!kernel_has_fine_change_times()) return false;
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, which the ext4 driver serves
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

Stamp stamp_with(const struct ::stat& st, bool have_fs, const struct ::statfs& sfs) {
  Stamp out{identity_of(st), wall_ns(), TICK_GRAIN_NS};
  // A file system that cannot be named is taken as one whose times tell nothing.
  out.settable = !have_fs || !kernel_keeps_change_times(static_cast<long>(sfs.f_type));
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) out.grain_ns = COARSE_GRAIN_NS;
  else if (have_fs && fine_change_times(sfs)) out.grain_ns = 0;
  return out;
}

}  // namespace

bool kernel_keeps_change_times(long fs_type) {
  // A list of the known, not a list of the suspect: whatever is not named
  // here (FUSE, vfat, exfat, ntfs, smb, nfs, 9p, ceph and any new one) has
  // its content compared, which costs a read and never a user's bytes.
  // Overlayfs shows the change time of the local file beneath.
  switch (static_cast<unsigned long>(static_cast<std::uint32_t>(fs_type))) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case ZFS_SUPER_MAGIC:
    case JFS_SUPER_MAGIC:
    case BCACHEFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

Stamp stamp_of(const struct ::stat& st, int fd) {
  struct ::statfs sfs {};
  const bool have_fs = fs().fstatfs(fd, &sfs) == 0;
  return stamp_with(st, have_fs, sfs);
}

Stamp stamp_of(const struct ::stat& st, const std::filesystem::path& path) {
  struct ::statfs sfs {};
  const bool have_fs = fs().statfs(path.c_str(), &sfs) == 0;
  return stamp_with(st, have_fs, sfs);
}

bool racy(const Stamp& stamp) {
  if (stamp.settable) return true;
  const Identity& id = stamp.id;
  const std::int64_t changed = id.ctime_sec * 1'000'000'000 + id.ctime_nsec;
  // Where change times are the kernel's fine ones, the change time alone
  // says when the file last changed: a modification time set ahead (a
  // version's, a synced file's from another device's clock) says nothing.
  // Elsewhere the newer of the two, as a mount may keep its own.
  const std::int64_t newest =
      stamp.grain_ns == 0 ? changed : std::max(id.mtime_sec * 1'000'000'000 + id.mtime_nsec, changed);
  return newest + stamp.grain_ns >= stamp.taken_ns;
}

bool proves_unchanged(const Stamp& then, const Identity& now) { return then.id == now && !racy(then); }

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (has_nul(dir.native())) return std::unexpected(std::string(PATH_HAS_NUL));
  FileSystem& f = fs();
  if (f.mkdir(dir.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e != ENOENT) {
    if (is_dir(dir)) return {};
    return std::unexpected(os_error_text(e));
  }
  const auto parent = parent_of(dir);
  if (!parent) return std::unexpected(std::string("failed to create whole tree"));
  if (auto made = create_dir_all(*parent); !made) return made;
  if (f.mkdir(dir.c_str(), 0777) == 0) return {};
  e = errno;
  if (is_dir(dir)) return {};
  return std::unexpected(os_error_text(e));
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t new_file_mode,
                                              const BeforeRename& before_rename, std::optional<Stamp>* written) {
  if (has_nul(path.native())) return std::unexpected(std::string(PATH_HAS_NUL));
  if (auto ok = check_replaceable(path); !ok) return ok;
  if (!parent_of(path)) return std::unexpected(std::string(NO_PARENT));
  const auto real = resolve_links(path);
  if (!real) return std::unexpected(real.error());
  // A link's file is there, and so is its folder; only a new file's folder
  // may be missing.
  const auto parent = parent_of(*real);
  if (!parent) return std::unexpected(std::string(NO_PARENT));
  if (auto made = create_dir_all(*parent); !made) return made;
  if (auto done = write_replace_at(*real, bytes, new_file_mode, before_rename, written); !done)
    return std::unexpected(through_link(path, *real, done.error()));
  // Writes out the folder entry the rename changed; the file itself is safe
  // already, so a folder that cannot be flushed does not fail the write.
  FileSystem& f = fs();
  const int dfd = f.open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    while (f.fsync(dfd) != 0 && errno == EINTR) {
    }
    f.close(dfd);
  }
  return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t new_file_mode) {
  return write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      new_file_mode);
}

void drop_cached(const std::filesystem::path& path) {
  FileSystem& f = fs();
  const int fd = f.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  f.close(fd);
}

std::expected<void, std::string> replace_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (has_nul(target.native())) return std::unexpected(std::string(PATH_HAS_NUL));
  return write_replace(target, bytes, PRIVATE_FILE_MODE);
}

std::expected<void, std::string> copy_atomic(const std::filesystem::path& source,
                                             const std::filesystem::path& target) {
  if (has_nul(target.native())) return std::unexpected(std::string(PATH_HAS_NUL));
  auto bytes = read_file(source);
  if (!bytes) return std::unexpected(bytes.error().message);
  return replace_atomic(target, *bytes);
}

}  // namespace files
