// The history versions beside a file: names, listing, pruning, rotation.
#include "vault/versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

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

// One function-local static instance, initialized once and thread-safely, is shared by every
// caller.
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
  // strftime returns 0 when the text does not fit in 32 bytes, and the stamp is then empty.
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, STAMP_FORMAT, &local);
  return std::string(buf, n);
}

// ---------------------------------------------------------------- versions

namespace {

std::optional<std::string> name_text(const fs::path& path) {
  auto last = files::last_component(path);
  if (!last) return std::nullopt;
  return utf8::lossy(*last);
}

}  // namespace

// The entry must start with the exact file name, then ".", then a tail that is_version_tail
// accepts. Only the first STAMP_LEN characters of that tail are returned, without any "-n" suffix
// or ".bak".
std::optional<std::string> version_stamp_of(std::string_view entry_name, std::string_view file_name) {
  const std::string name = utf8::lossy(entry_name);
  std::string_view view(name);
  if (!view.starts_with(file_name)) return std::nullopt;
  view.remove_prefix(file_name.size());
  if (view.empty() || view.front() != '.') return std::nullopt;
  view.remove_prefix(1);
  if (!files::is_version_tail(view)) return std::nullopt;
  return std::string(view.substr(0, STAMP_LEN));
}

std::string version_name(std::string_view file_name, std::string_view stamp, unsigned n) {
  // Example: ("v.kdbx", S, 1) gives "v.kdbx.S.bak", and ("v.kdbx", S, 3) gives "v.kdbx.S-3.bak".
  if (n <= 1) return fmt::format("{}.{}.bak", file_name, stamp);
  return fmt::format("{}.{}-{}.bak", file_name, stamp, n);
}

std::optional<std::string> version_parent_of(std::string_view entry_name) {
  const std::string name = utf8::lossy(entry_name);
  const std::string_view view(name);
  // The tail after the dot is STAMP_LEN plus 4 (".bak", n of 1) up to STAMP_LEN plus 8
  // ("-999.bak"). Each length is tried from the end of the name, and `tail + 1 < size` leaves at
  // least one character of parent before the dot.
  for (std::size_t tail = STAMP_LEN + 4; tail <= STAMP_LEN + 8 && tail + 1 < view.size(); ++tail) {
    const std::size_t dot = view.size() - tail - 1;
    if (view[dot] == '.' && files::is_version_tail(view.substr(dot + 1))) return std::string(view.substr(0, dot));
  }
  return std::nullopt;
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
  // An unreadable version gets the smallest value, so it sorts last.
  if (files::fs().stat(path.c_str(), &st) != 0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Only the given folder is scanned, not its subfolders. A folder that cannot be opened gives an
// empty list, and an error while iterating keeps what was found so far.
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
  // Newest modification time comes first; equal times fall back to the stamp text, descending.
  // Entries equal in both keep directory order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.made != b.made) return a.made > b.made;
    return a.version.stamp > b.version.stamp;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.version.path));
  return out;
}

std::expected<std::string, std::string> file_name_of(const fs::path& path) {
  if (auto name = name_text(path)) return *name;
  return std::unexpected(fmt::format("路径没有文件名：{}", utf8::path_text(path)));
}

namespace {

// Sets when a version was made, to the nanosecond, whatever the local time
// says: the order of the versions (list_versions). Should the system
// refuse, the write's own time says nearly the same.
void mark_made(const fs::path& version, const WallClock& clock) {
  // Example: 1.75 s after the epoch becomes {1, 750000000}. Floor keeps the nanoseconds
  // non-negative before the epoch, and UTIME_OMIT leaves the access time alone.
  const auto now = clock.now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(secs.count()), static_cast<long>(std::chrono::nanoseconds(now - secs).count())}};
  (void)::utimensat(AT_FDCWD, version.c_str(), times, 0);
}

// Candidate names run from n = 1 to this limit within one stamp.
constexpr unsigned MAX_VERSIONS_PER_STAMP = 999;

// The versions this process made, by device and inode, with their status
// once made.
struct MadeHere {
  // Keyed by device and inode, not path, so a record still matches after a rename. The mutex
  // guards the map across threads.
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, files::Stamp> stamps;
};

MadeHere& made_here() {
  static MadeHere made;
  return made;
}

// Records the status after mark_made has set the time, so a later comparison sees the final
// modification time.
void remember_made(const fs::path& version) {
  struct ::stat st{};
  if (files::fs().stat(version.c_str(), &st) != 0) return;
  const files::Stamp stamp = files::stamp_of(st, version);
  MadeHere& made = made_here();
  std::lock_guard lock(made.mutex);
  made.stamps[{st.st_dev, st.st_ino}] = stamp;
}

}  // namespace

// False when the path cannot be stat'ed or was not made by this process; otherwise
// files::proves_unchanged decides.
bool made_here_unchanged(const fs::path& path) {
  struct ::stat st{};
  if (files::fs().stat(path.c_str(), &st) != 0) return false;
  MadeHere& made = made_here();
  std::lock_guard lock(made.mutex);
  const auto it = made.stamps.find({st.st_dev, st.st_ino});
  return it != made.stamps.end() && files::proves_unchanged(it->second, files::identity_of(st));
}

// Looks the record up by the file's current device and inode, which is why drop_version calls this
// before unlinking.
void forget_made(const fs::path& path) {
  struct ::stat st{};
  if (files::fs().stat(path.c_str(), &st) != 0) return;
  MadeHere& made = made_here();
  std::lock_guard lock(made.mutex);
  made.stamps.erase({st.st_dev, st.st_ino});
}

namespace {

std::unexpected<std::string> version_failed(const fs::path& version, const std::string& why) {
  return std::unexpected(fmt::format("存历史版本失败：{}（{}）", utf8::path_text(version), why));
}

}  // namespace

std::expected<std::optional<VersionPlan>, std::string> plan_version(const fs::path& file, const WallClock& clock,
                                                                    std::optional<std::string_view> content) {
  const auto dir = files::parent_of(file);
  if (!dir) return std::unexpected(fmt::format("路径没有父目录：{}", utf8::path_text(file)));
  auto name = file_name_of(file);
  if (!name) return std::unexpected(name.error());
  struct ::stat st{};
  // No file means no version is needed: the plan is nullopt, not a failure.
  if (files::fs().stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::string stamp = format_stamp(clock.now());

  // The state to keep, to compare with what the minute's names hold.
  VersionPlan plan;
  plan.given = content;
  // Given content is kept as the state; otherwise the file is read now. plan.state() answers from
  // whichever is set.
  if (!content) {
    auto read = files::read_file(file);
    if (!read) return version_failed(*dir / version_name(*name, stamp), read.error().message);
    plan.read = std::move(*read);
  }
  const std::string_view state = plan.state();

  for (unsigned n = 1; n <= MAX_VERSIONS_PER_STAMP; ++n) {
    std::string candidate = version_name(*name, stamp, n);
    fs::path version = *dir / candidate;
    // `st` is reused here. Any existing entry under a candidate name makes the loop move on,
    // unless it is a regular file of the same size and bytes, in which case the state is already
    // kept and no plan is made.
    if (files::fs().stat(version.c_str(), &st) == 0) {
      // A name of this minute already holding this very state keeps it.
      if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == state.size())
        if (const auto held = files::read_file(version); held && std::string_view(*held) == state) return std::nullopt;
      continue;
    }
    plan.name = std::move(candidate);
    plan.path = std::move(version);
    return std::optional<VersionPlan>(std::move(plan));
  }
  // All 999 names of this stamp are taken.
  return version_failed(*dir / version_name(*name, stamp, MAX_VERSIONS_PER_STAMP), "这一分钟的历史版本名已用完");
}

std::expected<void, std::string> make_version(const VersionPlan& plan, const WallClock& clock) {
  // The version is written first; its time is then set, then recorded, in that order.
  if (auto written = files::replace_atomic(plan.path, plan.state()); !written)
    return version_failed(plan.path, written.error());
  mark_made(plan.path, clock);
  remember_made(plan.path);
  // A version is for keeping: its pages go back before the save's next
  // write, which then needs no fresh ones.
  files::drop_cached(plan.path);
  return {};
}

std::expected<std::optional<std::string>, std::string> keep_version(const fs::path& file, const WallClock& clock,
                                                                    std::optional<std::string_view> content) {
  auto plan = plan_version(file, clock, content);
  if (!plan) return std::unexpected(plan.error());
  // Nothing to keep, either because there is no file or because a version of this stamp already
  // holds the state, gives nullopt rather than a name.
  if (!*plan) return std::nullopt;
  if (auto made = make_version(**plan, clock); !made) return std::unexpected(made.error());
  return std::move((*plan)->name);
}

void drop_version(const fs::path& file, const std::string& name) {
  const auto dir = files::parent_of(file);
  if (!dir) return;
  // The record is dropped before the unlink, while the path still stats to the version's inode.
  forget_made(*dir / name);
  (void)files::fs().unlink((*dir / name).c_str());
}
