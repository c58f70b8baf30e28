#include "settings/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/file_queue.h"
#include "core/type_errors.h"
#include "core/files.h"
#include "core/utf8.h"
#include "settings/data_folder.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace config {

AppConfig default_config() { return AppConfig{}; }

std::uint32_t nearest_allowed(std::span<const std::uint32_t> choices, std::uint32_t value) {
  const auto distance = [value](std::uint32_t entry) {
    return entry > value ? entry - value : value - entry;
  };
  std::uint32_t best = choices.front();
  for (std::size_t i = 1; i < choices.size(); ++i) {
    const std::uint32_t entry = choices[i];
    const std::uint32_t d = distance(entry), best_d = distance(best);
    if (d < best_d || (d == best_d && entry < best)) best = entry;
  }
  return best;
}

std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = utf8::trim_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {
std::uint32_t snap(std::span<const std::uint32_t> choices, std::uint32_t value) {
  for (const std::uint32_t c : choices)
    if (c == value) return value;
  return nearest_allowed(choices, value);
}
}  // namespace

AppConfig normalize_config(AppConfig r) {
  r.autoLockMinutes = snap(AUTO_LOCK_CHOICES, r.autoLockMinutes);
  r.clipboardClearSeconds = snap(CLIPBOARD_CHOICES, r.clipboardClearSeconds);
  bool known = false;
  for (const auto name : KDF_PRESET_CHOICES) known = known || r.kdfPreset == name;
  if (!known) r.kdfPreset = std::string(DEFAULT_KDF_PRESET);
  if (r.keepVersions < KEEP_VERSIONS_MIN) r.keepVersions = KEEP_VERSIONS_MIN;
  if (r.keepVersions > KEEP_VERSIONS_MAX) r.keepVersions = KEEP_VERSIONS_MAX;
  r.backupDir = trim_optional(r.backupDir);
  r.lastOpenedVault = trim_optional(r.lastOpenedVault);
  r.lastBackupAt = trim_optional(r.lastBackupAt);
  r.lastBackupError = trim_optional(r.lastBackupError);
  if (r.window) {
    const Geometry& g = *r.window;
    const bool finite = std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.width) &&
                        std::isfinite(g.height);
    if (!finite || !(g.width > 0) || !(g.height > 0)) r.window.reset();
  }
  return r;
}

// ---------------------------------------------------------------------------
// JSON forms.

ordered_json optional_text(const std::optional<std::string>& t) {
  return t ? ordered_json(*t) : ordered_json(nullptr);
}

ordered_json to_json(const AppConfig& r) {
  ordered_json o = ordered_json::object();
  o["autoLockMinutes"] = r.autoLockMinutes;
  o["clipboardClearSeconds"] = r.clipboardClearSeconds;
  o["kdfPreset"] = r.kdfPreset;
  o["backupDir"] = optional_text(r.backupDir);
  o["backupAuto"] = r.backupAuto;
  o["keepVersions"] = r.keepVersions;
  o["lockOnSleep"] = r.lockOnSleep;
  o["lastOpenedVault"] = optional_text(r.lastOpenedVault);
  o["lastBackupAt"] = optional_text(r.lastBackupAt);
  o["lastBackupError"] = optional_text(r.lastBackupError);
  o["window"] = optional_object(r.window, [](ordered_json& w, const Geometry& g) {
    w["x"] = g.x;
    w["y"] = g.y;
    w["width"] = g.width;
    w["height"] = g.height;
  });
  return o;
}

namespace {
ordered_json mirrors_json(const std::vector<MirrorRecord>& records) {
  ordered_json list = ordered_json::array();
  for (const MirrorRecord& m : records) {
    ordered_json o = ordered_json::object();
    o["vault"] = m.vault;
    o["dir"] = m.dir;
    o["sha256"] = m.sha256;
    const auto named = [](const std::vector<MirrorVersion>& files) {
      ordered_json out = ordered_json::array();
      for (const MirrorVersion& v : files) {
        ordered_json item = ordered_json::object();
        item["name"] = v.name;
        item["sha256"] = v.sha256;
        out.push_back(std::move(item));
      }
      return out;
    };
    o["versions"] = named(m.versions);
    // Left out while none is open, as most of the time.
    if (!m.intents.empty()) o["intents"] = named(m.intents);
    list.push_back(std::move(o));
  }
  return list;
}
}  // namespace

std::string settings_file_text(const AppConfig& r) {
  // nlohmann's layout is the file's: two-space indent, ": ", raw UTF-8,
  // lower-case \u00xx escapes, shortest round-trip floats with ".0" on
  // whole numbers, non-finite numbers as null, no final line feed.
  ordered_json o = to_json(r);
  // Left out while empty, so a file without mirrors keeps its old bytes.
  if (!r.backupMirrors.empty()) o[MIRRORS_KEY] = mirrors_json(r.backupMirrors);
  return o.dump(2, ' ', false, json::error_handler_t::replace);
}

ordered_json to_json(const SettingsChoices& c) {
  ordered_json o = ordered_json::object();
  o["autoLockMinutes"] = ordered_json(std::vector<std::uint32_t>(c.autoLockMinutes.begin(), c.autoLockMinutes.end()));
  o["clipboardClearSeconds"] =
      ordered_json(std::vector<std::uint32_t>(c.clipboardClearSeconds.begin(), c.clipboardClearSeconds.end()));
  ordered_json names = ordered_json::array();
  for (const auto n : c.kdfPresets) names.push_back(std::string(n));
  o["kdfPresets"] = std::move(names);
  o["keepVersionsMin"] = c.keepVersionsMin;
  o["keepVersionsMax"] = c.keepVersionsMax;
  return o;
}

// ---------------------------------------------------------------------------
// Reading a record from a JSON object, keys in ascending byte order; the
// first value of the wrong form is described in the JSON reader's words.

namespace {

enum class Source { File, Merge };

// The record's keys in ascending byte order.
constexpr std::array<std::string_view, 11> KEYS_BY_BYTES{
    "autoLockMinutes", "backupAuto",      "backupDir",       "clipboardClearSeconds",
    "kdfPreset",       "keepVersions",    "lastBackupAt",    "lastBackupError",
    "lastOpenedVault", "lockOnSleep",     "window"};
constexpr std::array<std::string_view, 11> RECORD_KEYS{
    "autoLockMinutes", "clipboardClearSeconds", "kdfPreset",      "backupDir",
    "backupAuto",      "keepVersions",          "lockOnSleep",    "lastOpenedVault",
    "lastBackupAt",    "lastBackupError",       "window"};
constexpr std::array<std::string_view, 4> WINDOW_KEYS{"x", "y", "width", "height"};

std::expected<std::uint32_t, std::string> read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected(invalid_value(v, "u32"));
  }
  if (v.is_number_integer()) {
    // Parsed text holds only negative numbers (and "-0") as signed; code may build any.
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected(invalid_value(v, "u32"));
  }
  return std::unexpected(invalid_type(v, "u32"));
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

// A location: text that could not name a file (a NUL byte) is refused.
std::expected<std::optional<std::string>, std::string> read_path_text(const json& v) {
  auto t = read_optional_text(v);
  if (t && *t && files::has_nul(**t)) return std::unexpected(std::string(files::PATH_HAS_NUL));
  return t;
}

std::expected<std::optional<Geometry>, std::string> read_window(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Geometry"));
  double values[4];
  for (std::size_t i = 0; i < WINDOW_KEYS.size(); ++i) {
    const auto it = v.find(std::string(WINDOW_KEYS[i]));
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", WINDOW_KEYS[i]));
    if (!it->is_number()) return std::unexpected(invalid_type(*it, "f64"));
    values[i] = it->get<double>();
  }
  return Geometry{values[0], values[1], values[2], values[3]};
}

// The mirror's records as far as they are well-formed; others are dropped.
std::vector<MirrorRecord> read_mirrors(const json& v) {
  std::vector<MirrorRecord> out;
  if (!v.is_array()) return out;
  const auto text = [](const json& o, const char* key, std::string& into) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  for (const json& item : v) {
    if (!item.is_object()) continue;
    MirrorRecord m;
    if (!text(item, "vault", m.vault) || !text(item, "dir", m.dir) || !text(item, "sha256", m.sha256)) continue;
    const auto files = [&](const char* key, std::vector<MirrorVersion>& into, bool required) {
      const auto list = item.find(key);
      if (list == item.end()) return !required;
      if (!list->is_array()) return false;
      for (const json& entry : *list) {
        MirrorVersion version;
        if (!entry.is_object() || !text(entry, "name", version.name) || !text(entry, "sha256", version.sha256))
          return false;
        into.push_back(std::move(version));
      }
      return true;
    };
    if (files("versions", m.versions, true) && files("intents", m.intents, false)) out.push_back(std::move(m));
  }
  return out;
}

bool is_required(std::string_view key) {
  return key == "autoLockMinutes" || key == "clipboardClearSeconds" || key == "kdfPreset" ||
         key == "backupAuto" || key == "keepVersions" || key == "lockOnSleep";
}

template <class T>
bool take(std::expected<T, std::string> got, T& into, std::string& error) {
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  into = std::move(*got);
  return true;
}

std::expected<AppConfig, std::string> read_record(const json& obj, Source source) {
  AppConfig r;
  for (const std::string_view key : KEYS_BY_BYTES) {
    const auto it = obj.find(std::string(key));
    if (it == obj.end()) {
      if (source == Source::File && !is_required(key)) continue;  // absent optional: null
      return std::unexpected(fmt::format("missing field `{}`", key));
    }
    const json& v = *it;
    std::string error;
    bool ok = true;
    if (key == "autoLockMinutes") ok = take(read_u32(v), r.autoLockMinutes, error);
    else if (key == "clipboardClearSeconds") ok = take(read_u32(v), r.clipboardClearSeconds, error);
    else if (key == "keepVersions") ok = take(read_u32(v), r.keepVersions, error);
    else if (key == "backupAuto") ok = take(read_bool(v), r.backupAuto, error);
    else if (key == "lockOnSleep") ok = take(read_bool(v), r.lockOnSleep, error);
    else if (key == "kdfPreset") ok = take(read_text(v), r.kdfPreset, error);
    else if (key == "backupDir") ok = take(read_path_text(v), r.backupDir, error);
    else if (key == "lastOpenedVault") ok = take(read_path_text(v), r.lastOpenedVault, error);
    else if (key == "lastBackupAt") ok = take(read_optional_text(v), r.lastBackupAt, error);
    else if (key == "lastBackupError") ok = take(read_optional_text(v), r.lastBackupError, error);
    else if (key == "window") ok = take(read_window(v), r.window, error);
    if (!ok) return std::unexpected(std::move(error));
  }
  return r;
}

// Builds the document of a settings file while refusing what a plain parse
// would let through: a record key given twice (at the top, or x/y/width/
// height inside "window"), and a number too large for a 64-bit float.
// Other repeated keys belong to ignored values and may repeat.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return false;
    return put(json(v));
  }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (f.kind != Kind::Other) {
      const bool tracked =
          f.kind == Kind::Top ? contains(RECORD_KEYS, k) || k == MIRRORS_KEY : contains(WINDOW_KEYS, k);
      if (tracked && !f.seen.insert(k).second) return false;
    }
    f.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { Top, Window, Other };
  struct Frame {
    json* value;
    Kind kind;
    std::string key;
    std::set<std::string> seen;
  };
  std::vector<Frame> frames_;

  template <std::size_t N>
  static bool contains(const std::array<std::string_view, N>& list, const std::string& k) {
    for (const auto item : list)
      if (item == k) return true;
    return false;
  }

  json* place(json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *frames_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[frames_.back().key];
    slot = std::move(v);
    return &slot;
  }

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    Kind kind = Kind::Other;
    if (frames_.empty()) {
      if (container.is_object()) kind = Kind::Top;
    } else if (frames_.size() == 1 && frames_[0].kind == Kind::Top && frames_[0].key == "window" &&
               container.is_object()) {
      kind = Kind::Window;
    }
    json* at = place(std::move(container));
    frames_.push_back(Frame{at, kind, {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }
};

}  // namespace

std::optional<AppConfig> parse_settings_file(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  // The parser would skip a byte-order mark; the file must not have one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser also stops at a NUL byte as if the text ended there, so
  // "{...}\0junk" would pass. JSON text never holds a raw NUL.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  StrictBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(bytes, &builder, json::input_format_t::json, true, false);
  } catch (const json::exception&) {
    parsed = false;
  }
  if (!parsed || !builder.root.is_object()) return std::nullopt;
  auto record = read_record(builder.root, Source::File);
  if (!record) return std::nullopt;
  if (const auto mirrors = builder.root.find(MIRRORS_KEY); mirrors != builder.root.end())
    record->backupMirrors = read_mirrors(*mirrors);
  return *record;
}

// ---------------------------------------------------------------------------
// File.

namespace {
std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
  return files::join(data_dir, CONFIG_FILE_NAME);
}
}  // namespace

namespace {

struct Read {
  AppConfig record;
  bool canonical = false;  // the file's bytes are the record's own text
};

Read read_settings(const std::filesystem::path& file) {
  const auto bytes = files::read_file(file);
  if (!bytes) return {default_config(), false};
  const auto record = parse_settings_file(*bytes);
  if (!record) return {default_config(), false};
  Read out{normalize_config(*record), false};
  out.canonical = *bytes == settings_file_text(out.record);
  return out;
}

}  // namespace

Settings::Settings(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), file_(settings_path(data_dir_)) {}

// Under the lock. Only a regular file is remembered; no file reads as the
// defaults, and anything else (a FIFO, a folder) is tried again each time
// (and reads as the defaults), so that a file which appears is seen.
void Settings::refresh() {
  struct ::stat st {};
  const bool there = files::fs().stat(file_.c_str(), &st) == 0 || errno != ENOENT;
  const bool plain = there && S_ISREG(st.st_mode);
  if (plain && seen_ && files::proves_unchanged(*seen_, files::identity_of(st))) return;
  // The status is taken before the read: a change during it only costs one
  // more read later.
  Read read = there ? read_settings(file_) : Read{default_config(), false};
  record_ = std::move(read.record);
  canonical_ = read.canonical;
  seen_.reset();
  if (plain) seen_ = files::stamp_of(st, file_);
}

AppConfig Settings::get() {
  std::lock_guard lock(mutex_);
  refresh();
  return record_;
}

std::expected<void, std::string> Settings::write(const AppConfig& record, Unchanged unchanged) {
  for (const auto& place : {record.backupDir, record.lastOpenedVault})
    if (place && files::has_nul(*place)) return std::unexpected(std::string(files::PATH_HAS_NUL));
  const AppConfig normalized = normalize_config(record);
  const std::string text = settings_file_text(normalized);
  if (unchanged == Unchanged::Skip) {
    refresh();
    if (seen_ && canonical_ && settings_file_text(record_) == text) return {};
  }
  if (auto made = files::create_dir_all(data_dir_); !made) return made;
  std::optional<files::Stamp> written;
  auto done = files::write_atomic(file_, text, files::SHARED_FILE_MODE, {}, &written);
  seen_.reset();  // on a failure, whatever is there is read again
  if (!done) return done;
  record_ = normalized;
  canonical_ = true;
  if (written) seen_ = *written;
  return {};
}

std::expected<void, std::string> Settings::put(const AppConfig& record, Unchanged unchanged) {
  std::lock_guard lock(mutex_);
  return write(record, unchanged);
}

std::expected<AppConfig, std::string> Settings::change(const std::function<void(AppConfig&)>& edit) {
  std::lock_guard lock(mutex_);
  refresh();
  AppConfig next = record_;
  edit(next);
  if (auto done = write(next, Unchanged::Write); !done) return std::unexpected(done.error());
  return record_;
}

std::expected<AppConfig, std::string> Settings::revise(
    const std::function<std::expected<AppConfig, std::string>(const AppConfig&)>& next, const char* write_failed) {
  std::lock_guard lock(mutex_);
  refresh();
  auto record = next(record_);
  if (!record) return record;
  if (auto done = write(*record, Unchanged::Skip); !done)
    return std::unexpected(fmt::format(fmt::runtime(write_failed), done.error()));
  return record_;
}

Settings& settings_of(const std::filesystem::path& data_dir) {
  // One owner per folder for the life of the process; a process uses one
  // folder (tests a few), so none is ever dropped.
  static std::mutex owners_mutex;
  static std::map<std::string, std::unique_ptr<Settings>> owners;
  std::lock_guard lock(owners_mutex);
  auto& owner = owners[data_dir.native()];
  if (!owner) owner = std::make_unique<Settings>(data_dir);
  return *owner;
}

AppConfig load_config(const std::filesystem::path& data_dir) { return settings_of(data_dir).get(); }

std::expected<void, std::string> save_config(const std::filesystem::path& data_dir, const AppConfig& record) {
  return settings_of(data_dir).put(record);
}

// ---------------------------------------------------------------------------
// Commands.

ordered_json settings_get_in(const std::filesystem::path& data_dir) {
  return to_json(load_config(data_dir));
}

ordered_json settings_get() { return settings_get_in(paths::app_data_dir()); }

namespace {

// Whether a file made in `made_in` shows in `look_in`: then the two are one
// folder, whatever their paths and devices say. None when no file could be
// made there. The file is empty, its name never reused, and it is gone
// again before this returns.
std::optional<bool> shows_in(const std::filesystem::path& made_in, const std::filesystem::path& look_in) {
  static std::mutex mutex;
  static std::mt19937_64 draw{std::random_device{}()};
  std::uint64_t tag;
  {
    std::lock_guard lock(mutex);
    tag = draw();
  }
  const std::string name = fmt::format("{}{}-{:016x}", PROBE_PREFIX, ::getpid(), tag);
  const std::filesystem::path made = files::join(made_in, name);
  const int fd = files::fs().open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  (void)files::fs().close(fd);
  struct ::stat st {};
  const bool seen = files::fs().stat(files::join(look_in, name).c_str(), &st) == 0;
  (void)files::fs().unlink(made.c_str());
  return seen;
}

}  // namespace

// A folder's name as compared: normal, with no slash at its end.
static std::string spelled_folder(const std::filesystem::path& p) {
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool names_vault_folder(const std::string& dir, const std::filesystem::path& vault) {
  const auto parent = files::parent_of(vault);
  return parent && spelled_folder(*parent) == spelled_folder(dir);
}

bool is_vault_folder(const std::string& dir, const std::filesystem::path& vault, bool look) {
  std::vector<std::filesystem::path> folders;
  if (auto parent = files::parent_of(vault)) folders.push_back(*parent);
  if (auto real = files::resolve_links(vault); real && *real != vault)
    if (auto parent = files::parent_of(*real)) folders.push_back(*parent);
  const std::string wanted = spelled_folder(dir);
  for (const auto& f : folders)
    if (spelled_folder(f) == wanted) return true;
  if (!look) return false;
  struct ::stat there {};
  if (files::fs().stat(dir.c_str(), &there) != 0) return false;
  for (const auto& f : folders) {
    struct ::stat st {};
    if (files::fs().stat(f.c_str(), &st) == 0 && st.st_dev == there.st_dev && st.st_ino == there.st_ino) return true;
  }
  for (const auto& f : folders) {
    if (const auto seen = shows_in(f, dir)) {
      if (*seen) return true;
    } else if (const auto back = shows_in(dir, f); back && *back) {
      return true;
    }
  }
  return false;
}

namespace {

// is_vault_folder looking at the disk, for a folder just chosen, which may
// lie on a mount that stopped answering: the data lane must not wait for
// it. The look runs on the folder's own lane, where a look at it that has
// not answered is still waiting: a choice of it again queues behind that one
// rather than leaving another thread in the mount. A folder that does not
// answer in time is not the vault's (the vault's folder answers), and is
// taken; its first copy then says how it fares.
bool chosen_is_vault_folder(const std::string& dir, const std::filesystem::path& vault) {
  // Here only the names: following the vault's links is a look at its disk.
  if (names_vault_folder(dir, vault)) return true;
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> same;
  };
  auto answer = std::make_shared<Answer>();
  file_queue::post_mirror(dir, [answer, dir, vault] {
    const bool same = is_vault_folder(dir, vault, true);
    std::lock_guard lock(answer->mutex);
    answer->same = same;
    answer->done.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->done.wait_for(lock, std::chrono::seconds(2), [&] { return answer->same.has_value(); });
  return answer->same.value_or(false);
}

}  // namespace

std::expected<ordered_json, std::string> settings_update_in(const std::filesystem::path& data_dir,
                                                           const json& patch) {
  if (!patch.is_object()) return std::unexpected(std::string("设置补丁必须是一个 JSON 对象"));
  // json keeps its keys sorted by bytes, which is the order they are judged in.
  for (const auto& [key, value] : patch.items()) {
    bool patchable = false;
    for (const auto k : PATCHABLE_KEYS) patchable = patchable || key == k;
    if (!patchable) return std::unexpected(fmt::format("不能通过设置页修改这一项：{}", key));
  }
  if (const auto dir = patch.find("backupDir"); dir != patch.end() && dir->is_string())
    if (auto ok = files::refuse_nul(dir->get<std::string>()); !ok) return std::unexpected(ok.error());
  // The merge, on the record as it is when written: a lane that records a
  // backup or a vault's place meanwhile keeps what it wrote.
  const auto merged_with = [&patch](const AppConfig& current) -> std::expected<AppConfig, std::string> {
    json merged = to_json(current);
    for (const auto& [key, value] : patch.items()) merged[key] = value;
    auto record = read_record(merged, Source::Merge);
    if (!record) return std::unexpected(fmt::format("设置的值类型不对：{}", record.error()));
    record->backupMirrors = current.backupMirrors;
    return normalize_config(*record);
  };
  Settings& settings = settings_of(data_dir);
  const AppConfig current = settings.get();
  const auto first = merged_with(current);
  if (!first) return std::unexpected(first.error());
  // Judged whenever the folder is sent, also when it is the one stored: a
  // folder chosen again is chosen. Looked at before the write's step, which
  // must not wait for a folder's disk.
  if (first->backupDir && patch.contains("backupDir")) {
    const auto vault = paths::vault_path_in(data_dir, trim_optional(current.lastOpenedVault));
    if (chosen_is_vault_folder(*first->backupDir, vault))
      return std::unexpected(fmt::format(fmt::runtime(BACKUP_IN_VAULT_FOLDER), *first->backupDir));
  }
  // A patch that changes nothing (an empty one above all) writes nothing:
  // the file keeps its bytes and its time. A missing or unusable file is
  // still replaced.
  auto saved = settings.revise(merged_with, "保存设置失败：{}");
  if (!saved) return std::unexpected(saved.error());
  return to_json(*saved);
}

std::expected<ordered_json, std::string> settings_update(const json& patch) {
  return settings_update_in(paths::app_data_dir(), patch);
}

ordered_json settings_choices() { return to_json(SettingsChoices{}); }

}  // namespace config
