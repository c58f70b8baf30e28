#pragma once
// Temporary folders, a fixed wall clock and a file-system seam that fails
// chosen steps, for the vault file and vault move tests.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "settings/config.h"
#include "tests/fs_fixtures.h"
#include "core/files.h"
#include "vault/vault.h"

namespace vt {

namespace fs = std::filesystem;

// A fresh folder below `base`, removed again at the end.
struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "kestrelane-vt-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed under " << base;
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct FixedClock final : WallClock {
  std::chrono::system_clock::time_point t;
  std::chrono::system_clock::time_point now() const override { return t; }
};

// 2026-03-15 hh:mm:ss UTC (tests run with TZ=UTC).
inline std::chrono::system_clock::time_point at(int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 15} + hours{hh} + minutes{mm} + seconds{ss};
}

inline void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool present(const fs::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Names in a folder (not recursive).
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Real file system, except the steps a test makes fail.
struct FaultyFs : files::FileSystem {
  std::function<int(const char*)> fail_open;                 // errno to fail with, or 0
  std::function<int(const char*, const char*)> fail_rename;  // errno, or 0
  int open(const char* p, int flags, mode_t mode) override {
    if (fail_open)
      if (int e = fail_open(p)) return errno = e, -1;
    return files::FileSystem::open(p, flags, mode);
  }
  int rename(const char* from, const char* to) override {
    if (fail_rename)
      if (int e = fail_rename(from, to)) return errno = e, -1;
    return files::FileSystem::rename(from, to);
  }
};

inline bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// Whether `p` names a temporary file of a write to `target`.
inline bool is_temp_of(std::string_view p, const fs::path& target) {
  const auto parent = target.parent_path().native();
  return p.starts_with(parent + "/") && files::temp_target_name(p.substr(parent.size() + 1)) == target.filename().native();
}

using fixtures::temps_in;

// A file whose modification time is `made`: a history version as the
// program makes it, at that time.
inline void put_made(const fs::path& p, const std::string& content, std::chrono::system_clock::time_point made) {
  put(p, content);
  const auto since = made.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(secs.count()), static_cast<long>(std::chrono::nanoseconds(since - secs).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// When a file was last modified (a version: when it was made).
inline std::chrono::system_clock::time_point made_at(const fs::path& p) {
  struct ::stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The data folder (VAULT_HOME) of a test, in local time UTC.
struct Home {
  TempDir root;
  fs::path data = root.path / "data";
  Home() {
    ::setenv("VAULT_HOME", data.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
  }
  ~Home() { ::unsetenv("VAULT_HOME"); }

  void settings(const std::function<void(config::AppConfig&)>& change) const {
    config::AppConfig c = config::load_config(data);
    change(c);
    ASSERT_TRUE(config::save_config(data, c).has_value());
  }
};

}  // namespace vt
