#pragma once
// The vault file this program has open: what it last read or wrote at the
// vault's path, so that the check before a replacing write (vault.h) and
// the save's history version need not read the file again while it is as
// this program left it.
//
// What is remembered: the path, the file's identity there with the moment it
// was taken (files.h's Stamp), the token of its content (vault.h's
// content_token) and, while they are the file's content, the bytes. A file
// whose identity is no longer the one remembered (another program wrote it,
// replaced it, touched it), or whose remembered status could hide a write
// (times as coarse as whole seconds, a write just before), is read whole
// again and compared with the bytes remembered; what it holds is remembered
// instead.
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <vector>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/wipe.h"

namespace open_vault {

// A vault's bytes, shared by whoever still needs them (the owner, a
// mirror still copying them); wiped when the last one lets go.
using Bytes = std::shared_ptr<const wipe::WipedString>;

Bytes share(std::string_view bytes);

// What a path holds now.
struct Content {
  std::optional<files::Stamp> seen;     // none: nothing there
  Bytes bytes;                          // its content, when there is a file
  std::string token;                    // content_token of it, when there is a file
};

// Which file or folder, whatever name leads there.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Where a vault file lies, as a look on its own lane found it: the file its
// links lead to (which a replacing write renames over) with that file's
// folder, the folder of the path as named (where its history versions are
// kept), and the file itself. An export runs on the lane of its own target,
// which must not wait for the vault's disk, and is judged against this.
struct Place {
  std::filesystem::path path;             // as the vault is named
  std::filesystem::path real;             // the file its links lead to
  std::optional<FileId> folder;           // of `real`
  std::optional<FileId> versions_folder;  // of `path`
  std::optional<FileId> file;             // none: no file there
};

// Looks at the disk: the links of `path`, its file and both folders.
Place place_of(const std::filesystem::path& path);

class OpenFile {
 public:
  // The status of `path`, then its content: from memory when the file is
  // the one this program last read or wrote there, in the same state, by a
  // status that could not hide a write; else read whole (read_file's
  // failures), compared with the bytes remembered (the same bytes keep
  // their token) and remembered.
  std::expected<Content, files::IoError> current(const std::filesystem::path& path);

  // After a read of `path` through a descriptor whose status was `seen`
  // before the first byte (read_file's `stamp`).
  void read(const std::filesystem::path& path, const files::Stamp& seen, Bytes bytes);

  // After a write of `bytes` (of `token`) to `path`; `written` is the stamp
  // of this write's own file (write_atomic's `written`; none remembers
  // nothing).
  void wrote(const std::filesystem::path& path, const std::optional<files::Stamp>& written, Bytes bytes,
             std::string token);

  // Where the vault files this program read or wrote lie, by path as named
  // (the few last ones): taken by the vault's lane after each read and write.
  void placed(Place place);
  std::optional<Place> place(const std::filesystem::path& path);
  // Whether `folder` (as named) holds a vault this program wrote: from
  // memory only, for routing a look there behind the vault's writes.
  bool holds_one(const std::filesystem::path& folder);
  // A write of the vault into `folder` is on its way (noted as it is sent,
  // before its lane runs it): looks there keep behind it.
  void writing(const std::filesystem::path& folder);

 private:
  struct Known {
    std::filesystem::path path;
    files::Stamp seen;
    Bytes bytes;
    std::optional<std::string> token;  // made when first asked for
  };
  void note_folder(const std::filesystem::path& folder);  // under mutex_
  void remember(const std::filesystem::path& path, const std::optional<files::Stamp>& seen, Bytes bytes,
                std::optional<std::string> token);

  std::mutex mutex_;
  std::optional<Known> known_;
  std::deque<Place> places_;  // newest first
  std::vector<std::filesystem::path> written_folders_;  // as named
};

// The process's one.
OpenFile& open_file();

// Held by a replacing write of this program from its look at the file
// through its rename: an exclusive flock on the file at the path (on its
// folder while there is no file yet). A second writer of this program, in
// this process or another one on another data folder, waits for it and then
// finds the file the first one wrote, so that of two writes that expect one
// state at most one lands. Other programs, which take no such lock, are not
// held up, and no file is added beside the vault. Where the file system
// offers no flock the write goes on without it, as before.
class WriteLock {
 public:
  // Waits for the lock up to WAIT; after that the write is refused with
  // BUSY (the other writer has stopped answering).
  static std::expected<WriteLock, std::string> take(const std::filesystem::path& path);
  WriteLock(WriteLock&& other) noexcept;
  WriteLock& operator=(WriteLock&&) = delete;
  WriteLock(const WriteLock&) = delete;
  ~WriteLock();

  static constexpr std::chrono::seconds WAIT{5};
  static constexpr const char* BUSY = "写入库文件失败：{}（另一个写入占着这个文件，{} 秒内没有写完）";

 private:
  explicit WriteLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace open_vault
