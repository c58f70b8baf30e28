#pragma once
// Temporary folders, whole-file helpers and a file-system seam that fails
// one chosen step, for the tests of the file-touching modules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"

namespace fixtures {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrelane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in || std::filesystem::is_directory(p)) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary files in a folder: every name ending in ".tmp", sorted.
inline std::vector<std::string> temps_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Fails the chosen step with `error`; `match` narrows it to calls whose path
// contains that text (for fd-based steps: the file last opened with it).
enum class Step { None, Mkdir, Open, Write, Fsync, Rename, DirFsync };

class FailingFs : public files::FileSystem {
 public:
  Step step = Step::None;
  int error = EIO;
  std::string match;  // empty: every call of the step
  bool exact = false; // match the whole path rather than a part of it
  int calls = 0;      // how often the failure struck

  int mkdir(const char* path, mode_t mode) override {
    if (step == Step::Mkdir && hits(path)) return fail();
    return FileSystem::mkdir(path, mode);
  }
  int open(const char* path, int flags, mode_t mode) override {
    const bool is_dir = (flags & O_DIRECTORY) != 0;
    if (step == Step::Open && !is_dir && (flags & O_WRONLY) && hits(path)) return fail();
    const int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0) {
      if (is_dir) dir_fd_ = fd;
      else if (hits(path) && (flags & O_WRONLY)) watched_fd_ = fd;
    }
    return fd;
  }
  ssize_t write(int fd, const void* buf, std::size_t len) override {
    if (step == Step::Write && fd == watched_fd_) {
      // Half the bytes land first, as a real short write followed by a failure would.
      if (len > 1 && !wrote_half_) {
        wrote_half_ = true;
        return FileSystem::write(fd, buf, len / 2);
      }
      return fail();
    }
    return FileSystem::write(fd, buf, len);
  }
  int fsync(int fd) override {
    if (step == Step::Fsync && fd == watched_fd_) return fail();
    if (step == Step::DirFsync && fd == dir_fd_) return fail();
    return FileSystem::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (step == Step::Rename && hits(to)) return fail();
    return FileSystem::rename(from, to);
  }

 private:
  int watched_fd_ = -1;
  int dir_fd_ = -1;
  bool wrote_half_ = false;

  bool hits(const char* path) const {
    if (match.empty()) return true;
    return exact ? match == path : std::string(path).find(match) != std::string::npos;
  }
  int fail() {
    ++calls;
    errno = error;
    return -1;
  }
};

// The real file system, counting by path the opens for reading and the
// renames onto a path (a replacing write ends in one). Safe across threads:
// the file workers use the seam too.
class CountingFs : public files::FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0) {
      std::lock_guard lock(mutex_);
      ++reads_[path];
    }
    return FileSystem::open(path, flags, mode);
  }
  int rename(const char* from, const char* to) override {
    {
      std::lock_guard lock(mutex_);
      ++renames_[to];
    }
    return FileSystem::rename(from, to);
  }
  int reads(const std::filesystem::path& p) const { return count(reads_, p); }
  int renames(const std::filesystem::path& p) const { return count(renames_, p); }
  void reset() {
    std::lock_guard lock(mutex_);
    reads_.clear();
    renames_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_, renames_;
  int count(const std::map<std::string, int>& in, const std::filesystem::path& p) const {
    std::lock_guard lock(mutex_);
    const auto it = in.find(p.string());
    return it == in.end() ? 0 : it->second;
  }
};

// The real files as another kind of mount shows them: times in whole
// seconds with the change time equal to the modification time (sshfs; FAT
// keeps even coarser ones), or nanosecond times with the change time equal
// to the modification time (rclone), a file system type of its own (FUSE,
// whose change times are not the kernel's), and a writer woken by the
// rename onto a path (inotify) that writes before the renaming program
// looks again.
class MountFs : public files::FileSystem {
 public:
  static constexpr long FUSE_MAGIC = 0x65735546;
  static constexpr long MSDOS_MAGIC = 0x4d44;
  bool whole_seconds = false;
  bool ctime_is_mtime = false;
  std::optional<long> fs_type;
  std::function<void(const char* to)> after_rename;
  std::function<void(const char* path)> before_open;

  int open(const char* path, int flags, mode_t mode) override {
    if (before_open) before_open(path);
    return FileSystem::open(path, flags, mode);
  }
  int stat(const char* path, struct ::stat* st) override { return shown(FileSystem::stat(path, st), st); }
  int lstat(const char* path, struct ::stat* st) override { return shown(FileSystem::lstat(path, st), st); }
  int fstat(int fd, struct ::stat* st) override { return shown(FileSystem::fstat(fd, st), st); }
  int fstatfs(int fd, struct ::statfs* st) override { return typed(FileSystem::fstatfs(fd, st), st); }
  int statfs(const char* path, struct ::statfs* st) override { return typed(FileSystem::statfs(path, st), st); }
  int rename(const char* from, const char* to) override {
    const int done = FileSystem::rename(from, to);
    if (done == 0 && after_rename) after_rename(to);
    return done;
  }

 private:
  int shown(int done, struct ::stat* st) const {
    if (done == 0 && whole_seconds) st->st_mtim.tv_nsec = 0;
    if (done == 0 && (whole_seconds || ctime_is_mtime)) st->st_ctim = st->st_mtim;
    return done;
  }
  int typed(int done, struct ::statfs* st) const {
    if (done == 0 && fs_type) st->f_type = *fs_type;
    return done;
  }
};

// Sets the modification time of `path` (the access time left alone), as
// `touch -r` puts a file's time back.
inline bool set_mtime(const std::filesystem::path& path, const timespec& mtime) {
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Waits for the start of the next wall-clock second, so that what follows
// within some hundred milliseconds shares one whole-second time.
inline void await_next_second() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(std::chrono::seconds(1) - (now - std::chrono::floor<std::chrono::seconds>(now)) +
                              std::chrono::milliseconds(5));
}

}  // namespace fixtures
