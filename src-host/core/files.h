#pragma once
// The host's file-system toolkit: how a file is read without ever blocking on
// a device, and replaced without ever leaving a half-written file under its
// name; the rules of path texts.
//
// Every file the host writes goes through write_atomic, replace_atomic or
// copy_atomic. All system calls they make go through a small file-system
// seam (FileSystem), so a test can make any single step fail; the default is
// the real system.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/wipe.h"

namespace files {

// ---------------------------------------------------------------------------
// File-system seam.
//
// Each method has POSIX semantics (a result of -1 with errno set on failure)
// and calls the real system by default. Tests derive from it, override the
// one step they want to fail, and install the object with ScopedFileSystem.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buf, std::size_t len);
  virtual ssize_t write(int fd, const void* buf, std::size_t len);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int stat(const char* path, struct ::stat* st);  // follows links
  virtual int lstat(const char* path, struct ::stat* st);  // the link itself
  virtual ssize_t readlink(const char* path, char* buf, std::size_t len);
  virtual int fstat(int fd, struct ::stat* st);
  virtual int unlink(const char* path);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int fstatfs(int fd, struct ::statfs* st);
  virtual int statfs(const char* path, struct ::statfs* st);
};

// The seam currently in use (the real system unless a test installed one).
FileSystem& fs();

// Installs a seam for the lifetime of this object (tests; main thread only).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// ---------------------------------------------------------------------------
// System errors.

// The system's error text for an errno value: "{description} (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// ---------------------------------------------------------------------------
// Texts that cannot be paths.

// The system cuts a path at its first NUL byte, so "vault.kdbx\0.x" and its
// temporary sibling would both name "vault.kdbx": such a text is refused
// wherever it could become a path (command arguments, settings values) and
// by every reading and writing helper below.
inline constexpr const char* PATH_HAS_NUL = "路径里有空字符（NUL），不能用作文件名";

bool has_nul(std::string_view text);

// The refusal of a command's path text: "{PATH_HAS_NUL}：{text}", each NUL
// shown as "\0". Nothing when the text is absent or free of NUL.
std::expected<void, std::string> refuse_nul(const std::optional<std::string>& text);

// ---------------------------------------------------------------------------
// Path rules.

// Joins with one "/" unless the left side already ends with one; an empty
// left side yields the right side alone.
std::filesystem::path join(const std::filesystem::path& left, std::string_view right);

// The parent folder, or none when the path has no parent (the root, an empty
// path) or its parent is empty (a bare file name such as "vault.kdbx").
// Trailing "/" and "." components are ignored, as in "a/b/" and "a/b/.".
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// The last component as bytes, or none for the root, an empty path and a
// path ending in "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

// The temporary sibling of one write: the last component (lossy UTF-8,
// "unnamed" when the path has none), ".", `tag` and ".tmp", in the same
// folder. Each write draws a tag of its own (TEMP_TAG_LEN lowercase hex
// digits), so two writers of one file, in one program or two, never share
// a temporary file.
inline constexpr std::size_t TEMP_TAG_LEN = 8;
std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view tag);

// The name a temporary file of that shape was made for: "<name>" of
// "<name>.<tag>.tmp", or none for any other name.
std::optional<std::string_view> temp_target_name(std::string_view entry_name);

// What follows a file's name and its dot in the name of one of its history
// versions: "DDDDDDDD-DDDD.bak" (the minute's local time), or
// "DDDDDDDD-DDDD-N.bak" with N from 2 to 999 and no leading zero when that
// minute's name was taken by another state. The digits are not checked as
// a date.
inline constexpr std::size_t VERSION_STAMP_LEN = 13;  // "20260315-0942"
bool is_version_tail(std::string_view rest);

// The temporary files this program makes beside `file_name`: the atomic
// write's sibling of the file and of each history version, "<name>.<tag>.tmp"
// and "<version name>.<tag>.tmp" (is_version_tail), and the same
// without a tag, which earlier builds used. True for exactly those names.
bool is_own_temp_name(std::string_view entry_name, std::string_view file_name);

// A temporary file only outlives its write when the write never finished
// (a kill, a power cut); a version's one is never reused, as the next save
// has another stamp. Those older than this are removed by the next write in
// their folder (younger ones may still be written by another copy of the
// program).
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// Removes the stale temporary files of `file_name` in `dir` (regular files
// only, last changed more than STALE_TEMP_AGE before `now`); how many.
// Every replacing write below runs it for its own target, in the folder the
// target is in.
std::uint64_t remove_stale_temps(const std::filesystem::path& dir, std::string_view file_name,
                                 std::chrono::system_clock::time_point now);

// ---------------------------------------------------------------------------
// Reading, atomic writing and copying.

struct IoError {
  int code = 0;          // errno; 0 for a failure of our own
  std::string message;   // os_error_text(code), or our own text
};

// Only regular files are read or replaced: a device, a FIFO or a socket
// (also behind a link) would block the reader or never end.
inline constexpr const char* NOT_REGULAR = "不是普通文件";

// What is read whole: far above any real vault (a KDBX file with big
// attachments is some tens of MiB) and below what the bridge can carry as
// base64. A larger file is refused before any byte is read.
inline constexpr std::uint64_t READ_LIMIT = 512ull * 1024 * 1024;
inline constexpr const char* TOO_LARGE = "文件超过 512 MiB 的读取上限";

// Reads a whole regular file. Opened without blocking and judged by the
// opened file's own status: a folder gives EISDIR as the system does, any
// other non-regular file NOT_REGULAR, more than READ_LIMIT bytes TOO_LARGE,
// a path with NUL PATH_HAS_NUL (these three with code 0); any other
// failure, e.g. ENOENT, as the system's error. `seen`, when given,
// receives the status of the file the bytes come from, taken on the open
// descriptor before its first byte is read, and `stamp` the same status
// with its moment (Stamp below).
// The bytes are wiped when the string goes.
struct Stamp;
std::expected<wipe::WipedString, IoError> read_file(const std::filesystem::path& path, struct ::stat* seen = nullptr,
                                                    Stamp* stamp = nullptr);

// The first `bytes` of a regular file (fewer when it is shorter), opened and
// judged as read_file does; no size limit, since no more is read.
std::expected<std::string, IoError> read_head(const std::filesystem::path& path, std::size_t bytes);

// Whether `path` may be replaced: absent, a regular file (also behind a
// link) or a folder (whose rename then fails as before); else NOT_REGULAR,
// a link whose file is not there (resolve_links), or PATH_HAS_NUL.
std::expected<void, std::string> check_replaceable(const std::filesystem::path& path);

// Symbolic links. A file kept in a synced folder is often reached through a
// link; replacing the link with a plain file would quietly split it from
// the file the other devices see. So every replacing write first follows
// the path to the file it names (every link of a chain, a relative one
// read from the link's own folder), puts its temporary file beside that
// file and renames over it: the link stays, its file takes the bytes and
// keeps its own mode.
inline constexpr const char* LINK_DANGLING = "符号链接指向的文件不存在：{}";
inline constexpr const char* LINK_LOOP = "符号链接层层相指，找不到文件：{}";
inline constexpr std::size_t LINK_HOPS = 40;  // as the system's own limit

// The path of the file `path` names in the end: the path itself when its
// last component is no link (also when nothing is there: a new file), else
// the end of its chain of links. The folders on the way are left as they
// are, for the system to walk, but for where a relative link leads: from
// its folder's own place, as a message names it. A link whose file is not there gives
// LINK_DANGLING with the path it points to; a loop, LINK_LOOP; a link that
// cannot be read, the system error.
std::expected<std::filesystem::path, std::string> resolve_links(const std::filesystem::path& path);

// Whether the mode of the file at `path` (following links) lets this
// process write it: the owner's write bit for its owner and for the
// superuser (whom the system lets write anyway, but the owner's choice of a
// read-only file still stands), else what the system says of this process.
// True for an absent file. A rename needs only the folder's permission, so
// a writer that must not replace a read-only file asks this first.
bool mode_allows_writing(const std::filesystem::path& path);
inline constexpr const char* READ_ONLY_FILE = "没有写入权限：文件是只读的";

// Whether `path` is a folder now (following links).
bool is_dir(const std::filesystem::path& path);

// Which file, in which state: device and inode name the file (a file
// renamed over the path is another), size and the modification and change
// times in nanoseconds its content. Where the kernel keeps it, the change
// time follows every write and every `touch`, and no program can set it
// back, so a replacement of the same size with the old modification time
// still tells. Two writes within one step of the file system's clock keep
// the same times, though, and a mount that shows the modification time as
// the change time keeps them through anything: an identity alone proves
// nothing of a write that came right after it was taken, nor anything at
// all on such a mount (see Stamp).
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct ::stat& st);

// The identity of what `path` names now (following links), through the
// seam; none when there is nothing there or its status cannot be had.
std::optional<Identity> identity_at(const std::filesystem::path& path);

// An identity with the moment it was taken (the wall clock, read just
// after the status) and the step of its file system's times. Like git's
// "racy" index entries: a file whose times are not clearly older than that
// moment may have taken another write in the same step, invisible in its
// times, and only its content tells. Whole-second times (both nanosecond
// fields 0: sshfs, FAT's two seconds, a coarse FUSE mount) step by
// COARSE_GRAIN; ext4, xfs, btrfs and tmpfs on Linux 6.13 and later hand out
// a finer change time to the next change of a file whose times were asked
// for, so there a status is proof at once; elsewhere the kernel's clock
// tick, taken as TICK_GRAIN.
//
// All of that holds only where the kernel keeps the change time itself
// (kernel_keeps_change_times): on a FUSE mount (sshfs, rclone), FAT, exFAT,
// a network share or any file system not known to be local, the change time
// shown is the server's or follows the modification time, and a program
// that rewrites a file in place and puts its time back (`rsync --inplace
// -t`, `touch -r`) leaves every number as it was. There no status proves a
// file untouched (`settable`), and its content is compared instead.
inline constexpr std::int64_t COARSE_GRAIN_NS = 2'000'000'000;
inline constexpr std::int64_t TICK_GRAIN_NS = 100'000'000;
struct Stamp {
  Identity id;
  std::int64_t taken_ns = 0;  // wall clock, nanoseconds since the epoch
  std::int64_t grain_ns = 0;
  bool settable = false;  // the times may have been put back: they prove nothing
};

// Whether a file system of this type (statfs's f_type) keeps every file's
// change time in the kernel, moved to now by every change and settable by
// no program: the local disk file systems and the kernel's memory ones.
bool kernel_keeps_change_times(long fs_type);

// The stamp of `st`, a status just taken of the file open as `fd` (or,
// without a descriptor, of the file at `path`); the moment is now.
Stamp stamp_of(const struct ::stat& st, int fd);
Stamp stamp_of(const struct ::stat& st, const std::filesystem::path& path);

// Whether a write could hide in the stamp's times: always where they are
// settable; else their newer one (the change time alone where it is
// fine-grained) is not older than the moment by more than the grain.
bool racy(const Stamp& stamp);

// Whether `now` shows the file as it was when `then` was taken: the same
// identity, from a status that could not hide a write.
bool proves_unchanged(const Stamp& then, const Identity& now);

// Creates the folder and every missing parent (0777 before the umask). An
// existing folder is fine; an existing non-folder is the mkdir error.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// Message of a target that names no folder.
inline constexpr const char* NO_PARENT = "路径没有父目录";

// Permission bits of a file the program creates. Whatever holds vault bytes
// (the vault, its versions, the backup copy and its versions, exports, and
// every temporary file) is the user's alone; the settings file is made as
// any other file, 0666 less the umask.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t SHARED_FILE_MODE = 0666;

// Replaces `path` with `bytes`: parent folder required (NO_PARENT) and
// created with its parents; bytes go to a new temporary sibling
// (temp_path_for with a fresh tag, created exclusively with `new_file_mode`
// less the umask, never through a link), which is flushed to the device,
// given the mode and group of the file it replaces (where the system
// allows), and renamed over the target; then the folder is flushed (failure
// ignored). A new file keeps `new_file_mode`. A target that is neither
// absent, a regular file nor a folder is refused first (check_replaceable).
// A failure leaves the target untouched and removes the temporary file, so
// that a failed write leaves no copy of its bytes beside the target. The
// error is the system error text (os_error_text) or NO_PARENT.
//
// `before_rename`, when given, runs once every byte is on the device, just
// before the rename: the last moment to find that the target changed under
// the writer. Its failure is the write's error; the target stays untouched
// and the temporary file is removed.
//
// `written`, when given, receives the stamp of the file written as this
// write left it, or none when its status could not be had. It is taken on
// the file's own descriptor once its bytes are on the device and before the
// rename: after the rename, another program may already have written into
// it, and that must not pass for this write. The rename moves the change
// time, so where that status could not hide a write (not racy) the status
// after the rename is taken instead when nothing but its change time moved.
using BeforeRename = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              mode_t new_file_mode = PRIVATE_FILE_MODE,
                                              const BeforeRename& before_rename = {},
                                              std::optional<Stamp>* written = nullptr);
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes,
                                              mode_t new_file_mode = PRIVATE_FILE_MODE);

// Hands back the memory the system keeps of the content of the file at
// `path` (its page cache; never through a link), once that content is on
// the device: for a file written to be kept rather than read, such as a
// history version. The next write then takes those pages instead of fresh
// ones, which on a virtual machine cost a fault each on their first touch.
// Best effort.
void drop_cached(const std::filesystem::path& path);

// Writes `bytes` to `target` like write_atomic (a new target is
// PRIVATE_FILE_MODE), but neither creates nor flushes the folder: the
// folder must be there.
std::expected<void, std::string> replace_atomic(const std::filesystem::path& target, std::string_view bytes);

// Reads `source` whole (a failure creates nothing), then writes it to
// `target` with replace_atomic.
std::expected<void, std::string> copy_atomic(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

}  // namespace files
