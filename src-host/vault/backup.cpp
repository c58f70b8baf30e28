#include "vault/backup.h"

#include "core/failure.h"

#include <gcrypt.h>
#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "core/files.h"
#include "core/folder_look.h"
#include "core/utf8.h"
#include "settings/data_folder.h"
#include "settings/vault_path.h"

using nlohmann::ordered_json;

namespace backup {

namespace {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

using config::optional_text;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string format_backup_time(std::chrono::system_clock::time_point t) {
  GDateTime* dt = g_date_time_new_from_unix_local(unix_seconds(t));
  if (dt == nullptr) return {};
  gchar* text = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S%:z");
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_date_time_unref(dt);
  return out;
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n) -> std::optional<int> {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  const auto expect = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  const auto is = [](char want) { return [want](char c) { return c == want; }; };

  const auto year = digits(4);
  if (!year || !expect(is('-'))) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect(is('-'))) return std::nullopt;
  const auto day = digits(2);
  if (!day || !expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !expect(is(':'))) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !expect(is(':'))) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    const auto oh = digits(2);
    if (!oh || !expect(is(':'))) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12) return std::nullopt;
  const unsigned last_day = month_days[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  if (*day < 1 || static_cast<unsigned>(*day) > last_day) return std::nullopt;
  // A leap second (:60) counts as the second before it.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const int sec = *second == 60 ? 59 : *second;
  const std::int64_t local = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 +
                             *minute * 60 + sec;
  return local - offset;
}

BackupStatus backup_status_of(const config::AppConfig& settings, const WallClock& clock) {
  BackupStatus s;
  s.configured = settings.backupDir.has_value();
  s.autoMirror = settings.backupAuto;
  s.dir = settings.backupDir;
  s.keepVersions = settings.keepVersions;
  s.lastAt = settings.lastBackupAt;
  s.lastError = settings.lastBackupError;
  if (settings.lastBackupAt) {
    const auto at = parse_rfc3339_seconds(*settings.lastBackupAt);
    s.stale = !at || unix_seconds(clock.now()) - *at > STALE_AFTER_SECONDS;
  }
  return s;
}

namespace {

// The copies running in this process, by folder.
std::mutex copying_mutex;
std::vector<std::string> copying;

struct Copying {
  std::string dir;
  explicit Copying(std::string folder) : dir(std::move(folder)) {
    std::lock_guard lock(copying_mutex);
    copying.push_back(dir);
  }
  ~Copying() {
    std::lock_guard lock(copying_mutex);
    copying.erase(std::find(copying.begin(), copying.end(), dir));
  }
  Copying(const Copying&) = delete;
  Copying& operator=(const Copying&) = delete;
};

// `error` is MIRROR_UNANSWERED's for `dir`.
bool unanswered_note(const std::string& error, const std::string& dir) {
  const std::string head = fmt::format(fmt::runtime(MIRROR_UNANSWERED), dir, 0);
  const std::string_view prefix = std::string_view(head).substr(0, head.rfind(" 0 "));
  return error.starts_with(prefix) && error.ends_with(MIRROR_GOES_ON);
}

}  // namespace

bool copy_running(const std::string& dir) {
  std::lock_guard lock(copying_mutex);
  return std::find(copying.begin(), copying.end(), dir) != copying.end();
}

ordered_json write_backup_status(const BackupStatus& s) {
  ordered_json o = ordered_json::object();
  o["configured"] = s.configured;
  o["auto"] = s.autoMirror;
  o["dir"] = optional_text(s.dir);
  o["keepVersions"] = s.keepVersions;
  o["lastAt"] = optional_text(s.lastAt);
  o["lastError"] = optional_text(s.lastError);
  o["stale"] = s.stale;
  // The numbers of the system errors the text tells of, never read out of it by the page.
  o["lastErrorSystem"] = system_errors::to_json(s.lastError ? system_errors::named_in(*s.lastError) : std::vector<SystemError>{});
  o["pending"] = s.pending;
  return o;
}

ordered_json write_backup_run(const BackupRun& run) {
  ordered_json o = ordered_json::object();
  o["status"] = write_backup_status(run.status);
  o["outcome"] = config::optional_object(run.outcome, [](ordered_json& out, const BackupOutcome& done) {
    out["dest"] = done.dest;
    out["bytes"] = done.bytes;
    out["unchanged"] = done.unchanged;
    out["rotated"] = optional_text(done.rotated);
    out["pruned"] = done.pruned;
  });
  o["skipped"] = optional_text(run.skipped);
  o["error"] = optional_text(run.error);
  o["errorSystem"] = system_errors::to_json(run.error ? system_errors::named_in(*run.error) : std::vector<SystemError>{});
  return o;
}

std::string content_digest(std::string_view bytes) {
  // libgcrypt, not GLib's checksum: a save hashes the bytes it writes and
  // any file it had to read, and with the processor's SHA instructions a
  // 10 MiB vault takes some milliseconds instead of some tens.
  static const bool ready = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)ready;
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

namespace {

using config::MirrorRecord;
using config::MirrorVersion;

bool exists(const std::string& path_text) {
  struct ::stat st {};
  return files::fs().stat(path_text.c_str(), &st) == 0;
}

// Whether a record's vault is this vault: the same path, or another
// spelling of it (a linked folder) naming the same file now.
bool same_vault(const std::string& recorded, const std::string& vault) {
  if (recorded == vault) return true;
  struct ::stat a {}, b {};
  return files::fs().stat(recorded.c_str(), &a) == 0 && files::fs().stat(vault.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_key(const MirrorRecord& a, const MirrorRecord& b) { return a.dir == b.dir && same_vault(a.vault, b.vault); }

// Adds `intent` to the record of (vault, dir), making one when there is
// none; beyond INTENTS_KEPT the oldest go.
void add_intent(std::vector<MirrorRecord>& records, const std::string& vault, const std::string& dir,
                const MirrorVersion& intent) {
  const MirrorRecord key{vault, dir, {}, {}, {}};
  const auto it = std::find_if(records.begin(), records.end(), [&](const MirrorRecord& r) { return same_key(r, key); });
  if (it == records.end()) {
    records.insert(records.begin(), MirrorRecord{vault, dir, {}, {}, {intent}});
    if (records.size() > MIRROR_RECORDS_KEPT) records.resize(MIRROR_RECORDS_KEPT);
    return;
  }
  if (std::find(it->intents.begin(), it->intents.end(), intent) != it->intents.end()) return;
  it->intents.push_back(intent);
  if (it->intents.size() > INTENTS_KEPT)
    it->intents.erase(it->intents.begin(), it->intents.end() - static_cast<std::ptrdiff_t>(INTENTS_KEPT));
}

bool holds_digest(const std::vector<MirrorVersion>& list, const std::string& digest) {
  return std::any_of(list.begin(), list.end(), [&](const MirrorVersion& v) { return v.sha256 == digest; });
}

// Whether another vault, still on disk, wrote a copy with this digest into
// the folder: then it is that vault's mirror, even when the bytes happen to
// be this vault's too (a vault file copied by hand and opened as well).
bool claimed_by_other(const std::vector<MirrorRecord>& records, const MirrorRecord& mine,
                      const std::string& digest) {
  for (const MirrorRecord& r : records)
    if (r.dir == mine.dir && r.sha256 == digest && !same_vault(r.vault, mine.vault) && exists(r.vault)) return true;
  return false;
}

// Whether another vault's record counts a file of this name in the folder
// among its versions: then it is that vault's history (a history version
// opened and saved as a vault of its own must not replace it).
bool version_of_other(const std::vector<MirrorRecord>& records, const MirrorRecord& mine, std::string_view name) {
  for (const MirrorRecord& r : records) {
    if (r.dir != mine.dir || same_vault(r.vault, mine.vault)) continue;
    if (std::any_of(r.versions.begin(), r.versions.end(), [&](const MirrorVersion& v) { return v.name == name; }))
      return true;
  }
  return false;
}

// The versions of the copy that a killed run left unrecorded: a file with a
// version name of the copy, no vault's recorded version, holding bytes this
// vault's copy held (`digests`: the recorded copy and the intents) is one
// this program made of its copy. Added to `record`.
void adopt_left_versions(const std::filesystem::path& dir, std::string_view name,
                         const std::vector<MirrorRecord>& records, MirrorRecord& record,
                         const std::vector<std::string>& digests) {
  for (const std::filesystem::path& path : list_versions(dir, name)) {
    const auto file = files::last_component(path);
    if (!file) continue;
    const auto known = [&](const MirrorVersion& v) { return v.name == *file; };
    if (std::any_of(record.versions.begin(), record.versions.end(), known) || version_of_other(records, record, *file))
      continue;
    const auto bytes = files::read_file(path);
    if (!bytes) continue;
    const std::string found = content_digest(*bytes);
    if (std::find(digests.begin(), digests.end(), found) != digests.end())
      record.versions.push_back(MirrorVersion{*file, found});
  }
}

// The mirror itself: an outcome, or the failure text. `record` is what the
// mirror wrote for this vault into this folder; it is updated to what is
// there afterwards, and `settled` names the intents the run settled: its
// own (it ended, whichever way: a failed write renamed nothing), those whose
// bytes are recorded now, and, once it has looked at the folder, those of
// the runs before it that a kill stopped.
std::expected<BackupOutcome, std::string> mirror(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& vault,
                                                 const std::string& dir_text, std::uint32_t keep,
                                                 const WallClock& clock, const std::vector<MirrorRecord>& records,
                                                 MirrorRecord& record, const std::optional<std::string>& before,
                                                 const std::optional<Given>& given,
                                                 std::vector<MirrorVersion>& settled) {
  const std::filesystem::path dir(dir_text);
  const auto name = file_name_of(vault);
  // This run's own intent, as the save recorded it; and where it stands
  // among the others (those before it are of earlier runs).
  std::optional<MirrorVersion> own;
  const auto own_at = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; own && i < record.intents.size(); ++i)
      if (record.intents[i] == *own) return i;
    return std::nullopt;
  };
  const auto recorded_own = [&] {
    if (own && own_at()) settled = {*own};
  };
  if (name && given) own = MirrorVersion{*name, given->digest};
  recorded_own();

  struct ::stat st {};
  if (files::fs().stat(vault.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("主库文件不存在，无法备份：{}", utf8::path_text(vault)));
  }
  if (files::fs().stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        fmt::format("备份目录不可用（Synology Drive 客户端可能没运行或没登录）：{}", dir_text));
  }
  // The copy would be the vault file itself: found "unchanged" every time,
  // while no copy exists anywhere. Also when the folder is the vault's own
  // seen through another mount, which only a file made in one and found in
  // the other tells.
  if (config::is_vault_folder(dir_text, vault, true)) {
    return std::unexpected(fmt::format(fmt::runtime(config::BACKUP_IN_VAULT_FOLDER), dir_text));
  }
  if (!name) return std::unexpected(name.error());
  // file_name_of gives text; the copy is named with the vault's own bytes.
  const auto raw_name = files::last_component(vault);
  const std::filesystem::path copy = files::join(dir, raw_name ? *raw_name : *name);

  // What the save wrote, as it handed it over; else the vault file as it is.
  wipe::WipedString read_back;
  if (!given) {
    auto read = files::read_file(vault);
    if (!read) {
      return std::unexpected(
          fmt::format("读主库失败：{}（{}）", utf8::path_text(vault), read.error().message));
    }
    read_back = std::move(*read);
  }
  const std::string_view bytes = given ? std::string_view(*given->bytes) : std::string_view(read_back);
  const std::string digest = given ? given->digest : content_digest(bytes);
  own = MirrorVersion{*name, digest};
  BackupOutcome outcome;
  outcome.dest = utf8::path_text(copy);
  outcome.bytes = bytes.size();

  // What this vault's copy held, by this program's word: the copy recorded,
  // and the copies it was about to write.
  std::vector<std::string> ours_digests;
  if (!record.sha256.empty()) ours_digests.push_back(record.sha256);
  for (const MirrorVersion& i : record.intents)
    if (i.name == *name) ours_digests.push_back(i.sha256);
  // Intents of no run that is still to come: the runs before this one (its
  // own intent is recorded behind theirs), or, for a run that recorded
  // none, every one; there may be a kill's versions to take up. A later
  // save's intent may stand among them: it is only looked for, and settled
  // by its own run.
  const auto own_index = own_at();
  const bool after_kill =
      std::any_of(record.intents.begin(), record.intents.begin() + static_cast<std::ptrdiff_t>(own_index.value_or(record.intents.size())),
                  [&](const MirrorVersion& i) { return i.name == *name && i != *own; });
  if (after_kill) adopt_left_versions(dir, *name, records, record, ours_digests);
  // Once the run has looked: its own intent, those whose bytes are recorded
  // now, and those before its own that no file holds.
  const auto settle = [&] {
    settled.clear();
    for (std::size_t i = 0; i < record.intents.size(); ++i) {
      const MirrorVersion& intent = record.intents[i];
      if (intent.name != *name) continue;
      const bool earlier = own_index && i < *own_index;
      if (intent == *own || earlier || intent.sha256 == record.sha256 || holds_digest(record.versions, intent.sha256))
        settled.push_back(intent);
    }
  };

  const auto existing = files::read_file(copy);
  if (!existing && existing.error().code != ENOENT) {
    settle();
    return std::unexpected(fmt::format("读不出备份目录里的同名文件 {}（{}），没有覆盖。请检查这个文件，或换一个备份目录。",
                                       outcome.dest, existing.error().message));
  }
  if (existing && std::string_view(*existing) == bytes) {
    // The same bytes are a copy of this vault whoever wrote them, unless
    // another vault counts them as its own mirror.
    if (!claimed_by_other(records, record, digest)) record.sha256 = digest;
    outcome.unchanged = true;
    settle();
    return outcome;
  }
  // Recorded before anything of this run lands in the folder, by a run
  // that no save recorded it for.
  const auto intend = [&] {
    if (own_index) return;
    (void)config::settings_of(data_dir).change(
        [&](config::AppConfig& c) { add_intent(c.backupMirrors, record.vault, record.dir, *own); });
    record.intents.push_back(*own);
  };
  if (existing) {
    const std::string found = content_digest(*existing);
    // A copy equal to the vault before this save is taken as this vault's,
    // unless its name is a version name of another file: a history version
    // of another vault, which this vault (that version, opened and edited)
    // must never replace.
    const bool adoptable = !version_parent_of(*name) && !version_of_other(records, record, *name);
    const bool ours = std::find(ours_digests.begin(), ours_digests.end(), found) != ours_digests.end() ||
                      (adoptable && before && found == *before && !claimed_by_other(records, record, found));
    if (!ours) {
      settle();
      return std::unexpected(fmt::format(fmt::runtime(FOREIGN_COPY), outcome.dest));
    }
    record.sha256 = found;
    intend();
    auto version = keep_version(copy, clock, std::string_view(*existing));
    if (!version) {
      settle();
      return std::unexpected(version.error());
    }
    outcome.rotated = std::move(*version);
  } else if (version_of_other(records, record, *name)) {
    // Pruned there since, but still that vault's name: never this one's copy.
    settle();
    return std::unexpected(fmt::format(fmt::runtime(FOREIGN_COPY), outcome.dest));
  } else {
    intend();
  }
  // The bytes hashed above, not a second read: the record must say what is there.
  if (auto written = files::replace_atomic(copy, bytes); !written) {
    // The copy still holds what the version just made holds: nothing to keep.
    if (outcome.rotated) drop_version(copy, *outcome.rotated);
    outcome.rotated.reset();
    settle();
    return std::unexpected(fmt::format("写入备份失败：{}（{}）", outcome.dest, written.error()));
  }
  if (outcome.rotated) record.versions.push_back(MirrorVersion{*outcome.rotated, record.sha256});
  // Only now that the new copy is in place: a failed write prunes nothing.
  outcome.pruned = prune_own_versions(dir, *name, keep, record.versions, outcome.rotated);
  record.sha256 = digest;
  settle();
  return outcome;
}

// Puts the record first, replacing the one of the same vault and folder.
void remember_mirror(std::vector<MirrorRecord>& records, MirrorRecord record) {
  std::erase_if(records,
                [&](const MirrorRecord& r) { return r.dir == record.dir && same_vault(r.vault, record.vault); });
  if (record.sha256.empty() && record.versions.empty() && record.intents.empty()) return;
  records.insert(records.begin(), std::move(record));
  if (records.size() > MIRROR_RECORDS_KEPT) records.resize(MIRROR_RECORDS_KEPT);
}

// What the copies left that the settings file does not hold yet: a copy's
// record is written on the files lane after it, and the next copy into the
// folder may start before that. It starts from here instead, so that it
// knows the copy just written (and rotates, prunes and recognises it) and
// its own record carries on from it. Copies into one folder run one at a
// time on its lane; this is shared with the files lane, hence the lock.
struct Pending {
  MirrorRecord record;
  std::uint64_t copy = 0;  // which copy left it
};
std::mutex pending_mutex;
std::vector<Pending> pending;
std::uint64_t copies = 0;

std::optional<MirrorRecord> pending_record(const MirrorRecord& key) {
  std::lock_guard lock(pending_mutex);
  for (const Pending& p : pending)
    if (same_key(p.record, key)) return p.record;
  return std::nullopt;
}

std::uint64_t leave_pending(const MirrorRecord& record) {
  std::lock_guard lock(pending_mutex);
  std::erase_if(pending, [&](const Pending& p) { return same_key(p.record, record); });
  pending.push_back(Pending{record, ++copies});
  return copies;
}

void settle_pending(const MirrorRecord& record, std::uint64_t copy) {
  std::lock_guard lock(pending_mutex);
  std::erase_if(pending, [&](const Pending& p) { return p.copy == copy && same_key(p.record, record); });
}

// The record as it is now, with what one copy changed (from `known` to
// `after`) made to it rather than put in its place: whatever was recorded
// meanwhile (the copy before it, whose record came later) stays.
MirrorRecord merged_record(const std::vector<MirrorRecord>& records, const MirrorRecord& known,
                           const MirrorRecord& after, const std::vector<MirrorVersion>& settled) {
  MirrorRecord base{after.vault, after.dir, {}, {}, {}};
  for (const MirrorRecord& r : records)
    if (same_key(r, after)) {
      base.sha256 = r.sha256;
      base.versions = r.versions;
      base.intents = r.intents;
      break;
    }
  const auto named = [](const std::vector<MirrorVersion>& list, const MirrorVersion& v) {
    return std::any_of(list.begin(), list.end(), [&](const MirrorVersion& w) { return w.name == v.name; });
  };
  MirrorRecord out = after;
  if (after.sha256 == known.sha256 && !base.sha256.empty()) out.sha256 = base.sha256;
  for (const MirrorVersion& v : base.versions)
    if (!named(known.versions, v) && !named(after.versions, v)) out.versions.push_back(v);
  // The intents as they are now (later saves' among them), less those settled.
  out.intents = base.intents;
  for (const MirrorVersion& done : settled)
    if (const auto it = std::find(out.intents.begin(), out.intents.end(), done); it != out.intents.end())
      out.intents.erase(it);
  return out;
}

}  // namespace

std::uint64_t prune_own_versions(const std::filesystem::path& dir, std::string_view file_name, std::uint32_t keep,
                                 std::vector<config::MirrorVersion>& own, const std::optional<std::string>& made) {
  std::vector<std::pair<std::filesystem::path, config::MirrorVersion>> found;
  for (const std::filesystem::path& path : list_versions(dir, file_name)) {
    const auto file = files::last_component(path);
    const auto it = std::find_if(own.begin(), own.end(), [&](const auto& v) { return file && v.name == *file; });
    if (it != own.end()) found.emplace_back(path, *it);
  }
  const bool made_here =
      made && std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second.name == *made; });
  std::size_t room = keep - (made_here && keep > 0 ? 1 : 0);
  std::vector<config::MirrorVersion> kept;
  std::uint64_t deleted = 0;
  for (const auto& [path, version] : found) {
    if (version.name == made) {
      kept.push_back(version);
      continue;
    }
    if (room > 0) {
      --room;
      kept.push_back(version);
      continue;
    }
    // Only what this program put there: a file rewritten since (by the user,
    // by another program) is theirs now, and stays. One made by this process
    // and untouched since tells by its status, without a read.
    if (!made_here_unchanged(path)) {
      const auto bytes = files::read_file(path);
      if (!bytes || content_digest(*bytes) != version.sha256) continue;
    }
    // unlink, not remove: a folder that happens to carry a version name is
    // never emptied or deleted, it just stays.
    forget_made(path);
    if (files::fs().unlink(path.c_str()) == 0) ++deleted;
    else kept.push_back(version);
  }
  own = std::move(kept);
  return deleted;
}

std::uint64_t settle_local_versions(const std::filesystem::path& data_dir, const std::filesystem::path& vault,
                                    std::uint32_t keep, const std::optional<MirrorVersion>& made) {
  const auto dir = files::parent_of(vault);
  const auto name = file_name_of(vault);
  if (!dir || !name) return 0;
  config::Settings& settings = config::settings_of(data_dir);
  const config::AppConfig now = settings.get();
  MirrorRecord record{utf8::path_text(vault), utf8::path_text(*dir), {}, {}, {}};
  std::vector<MirrorVersion> intents;
  for (const MirrorRecord& r : now.backupMirrors) {
    if (r.dir != record.dir || !same_vault(r.vault, record.vault)) continue;
    record.versions = r.versions;
    intents = r.intents;
    break;
  }
  const auto known = record.versions;
  // What saves stopped by a kill were about to write: a version holding
  // what was to be put there is this vault's; anything else of the name,
  // or nothing there, is not.
  for (const MirrorVersion& intent : intents) {
    if (made && intent.name == made->name) continue;
    const auto named = [&](const MirrorVersion& v) { return v.name == intent.name; };
    if (!version_stamp_of(intent.name, *name) || std::any_of(record.versions.begin(), record.versions.end(), named))
      continue;
    const auto bytes = files::read_file(*dir / intent.name);
    if (bytes && content_digest(*bytes) == intent.sha256) record.versions.push_back(intent);
  }
  if (made) record.versions.push_back(*made);
  const std::uint64_t pruned =
      prune_own_versions(*dir, *name, keep, record.versions, made ? std::optional(made->name) : std::nullopt);

  // A history version of another file, saved as a vault: no longer one of
  // that file's versions.
  const auto parent = version_parent_of(*name);
  const std::string parent_text = parent ? utf8::path_text(*dir / *parent) : std::string();
  const auto of_parent = [&](const MirrorRecord& r) { return parent && r.dir == record.dir && same_vault(r.vault, parent_text); };
  const auto this_name = [&](const MirrorVersion& v) { return v.name == *name; };
  const bool claimed = std::any_of(now.backupMirrors.begin(), now.backupMirrors.end(), [&](const MirrorRecord& r) {
    return of_parent(r) && std::any_of(r.versions.begin(), r.versions.end(), this_name);
  });
  if (record.versions == known && !claimed && intents.empty()) return pruned;
  (void)settings.change([&](config::AppConfig& next) {
    for (MirrorRecord& r : next.backupMirrors)
      if (of_parent(r)) std::erase_if(r.versions, this_name);
    remember_mirror(next.backupMirrors, std::move(record));
  });
  return pruned;
}

void record_intents(const std::filesystem::path& data_dir, const std::filesystem::path& vault,
                    const std::optional<MirrorVersion>& version, const std::optional<std::string>& mirror_dir,
                    const std::string& digest) {
  const auto dir = files::parent_of(vault);
  const auto name = file_name_of(vault);
  if (!name) return;
  const bool beside = version && dir;
  // A folder that is the vault's own by its text is refused by the run; its
  // intent would name the vault itself among the vault's versions.
  const bool mirrored = mirror_dir && !config::is_vault_folder(*mirror_dir, vault, false);
  if (!beside && !mirrored) return;
  const std::string vault_text = utf8::path_text(vault);
  (void)config::settings_of(data_dir).change([&](config::AppConfig& now) {
    if (beside) add_intent(now.backupMirrors, vault_text, utf8::path_text(*dir), *version);
    if (mirrored) add_intent(now.backupMirrors, vault_text, *mirror_dir, MirrorVersion{*name, digest});
  });
}

namespace {

// Whether `dir` is the vault's folder by its name, or the folder the
// vault's links lead to as far as a look of a moment finds: the links are
// followed on a thread of their own, so a vault disk that stopped
// answering holds no one (a run, which follows them itself, says so then).
constexpr std::chrono::milliseconds LINKS_LOOK_WAIT{300};

bool names_vault_folder_soon(const std::string& dir, const std::filesystem::path& vault) {
  if (config::names_vault_folder(dir, vault)) return true;
  auto found = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto real = found->get_future();
  folder_look::first_folder(
      {folder_look::Candidate{"links of " + vault.string(),
                              [vault]() -> folder_look::Found {
                                const auto file = files::resolve_links(vault);
                                return file ? files::parent_of(*file) : std::nullopt;
                              }}},
      LINKS_LOOK_WAIT,
      [found](std::optional<folder_look::Chosen> c) { found->set_value(c ? std::optional(c->folder) : std::nullopt); });
  const auto folder = real.get();
  return folder && config::names_vault_folder(dir, *folder / vault.filename());
}

}  // namespace

BackupStatus status_of(const config::AppConfig& settings, const std::filesystem::path& vault,
                       const WallClock& clock, bool follow_links) {
  BackupStatus s = backup_status_of(settings, clock);
  if (!settings.backupDir) return s;
  const std::string& dir = *settings.backupDir;
  if (follow_links ? config::is_vault_folder(dir, vault, false) : names_vault_folder_soon(dir, vault)) {
    s.lastError = fmt::format(fmt::runtime(config::BACKUP_IN_VAULT_FOLDER), dir);
    return s;
  }
  // A copy said not to answer yet is pending while it runs; once none runs,
  // nothing is going to write it any more.
  if (s.lastError && unanswered_note(*s.lastError, dir)) {
    if (copy_running(dir)) s.pending = true;
    else s.lastError = s.lastError->substr(0, s.lastError->size() - std::strlen(MIRROR_GOES_ON)) + MIRROR_NEVER_LANDED;
  }
  if (s.lastError) return s;
  // No failure recorded, but no copy of this vault known in this folder
  // either (chosen since the last success, which was into another): its
  // first backup is still to come.
  const config::MirrorRecord key{utf8::path_text(vault), dir, {}, {}, {}};
  const bool copied = std::any_of(settings.backupMirrors.begin(), settings.backupMirrors.end(),
                                  [&](const config::MirrorRecord& r) { return !r.sha256.empty() && same_key(r, key); });
  if (!copied) {
    s.lastAt.reset();
    s.stale = false;
  }
  return s;
}

std::optional<BackupRun> skipped_run(const config::AppConfig& settings, bool manual, const WallClock& clock) {
  BackupRun run;
  if (!settings.backupDir) {
    run.skipped = "还没有设置备份目录";
  } else if (!manual && !settings.backupAuto) {
    run.skipped = "「保存后自动镜像」已关闭";
  } else {
    return std::nullopt;
  }
  run.status = backup_status_of(settings, clock);
  return run;
}

BackupRun unanswered_run(const config::AppConfig& settings, const std::string& dir, long seconds,
                         const WallClock& clock) {
  BackupRun run;
  run.status = backup_status_of(settings, clock);
  run.error = fmt::format(fmt::runtime(MIRROR_UNANSWERED), dir, seconds);
  // As record_unanswered is about to write it, while the copy goes on.
  if (settings.backupDir == dir) {
    run.status.lastError = run.error;
    run.status.pending = true;
  }
  return run;
}

void record_unanswered(const std::filesystem::path& data_dir, const std::string& dir, long seconds) {
  config::Settings& settings = config::settings_of(data_dir);
  if (settings.get().backupDir != dir) return;
  (void)settings.change([&](config::AppConfig& now) {
    if (now.backupDir == dir) now.lastBackupError = fmt::format(fmt::runtime(MIRROR_UNANSWERED), dir, seconds);
  });
}

Mirrored mirror_copy(const std::filesystem::path& data_dir, const std::filesystem::path& vault, bool manual,
                     const WallClock& clock, const std::optional<std::string>& before,
                     const std::optional<Given>& given, const std::optional<std::string>& folder) {
  Mirrored m;
  m.start = config::settings_of(data_dir).get();
  if (auto skipped = skipped_run(m.start, manual, clock)) {
    m.run = std::move(*skipped);
    return m;
  }
  // Asked for another folder, chosen no longer: the folder chosen since gets
  // its own copies, on its own lane.
  if (folder && *folder != *m.start.backupDir) {
    m.run.skipped = fmt::format(fmt::runtime(FOLDER_CHANGED), *m.start.backupDir, *folder);
    m.run.status = status_of(m.start, vault, clock);
    return m;
  }

  m.record = MirrorRecord{utf8::path_text(vault), *m.start.backupDir, {}, {}, {}};
  for (const MirrorRecord& r : m.start.backupMirrors) {
    if (!same_key(r, m.record)) continue;
    m.record.sha256 = r.sha256;
    m.record.versions = r.versions;
    m.record.intents = r.intents;
    break;
  }
  // A copy before this one whose record has not reached the settings file yet.
  if (auto left = pending_record(m.record)) {
    m.record.sha256 = left->sha256;
    m.record.versions = left->versions;
  }
  m.known = m.record;

  const Copying running(*m.start.backupDir);
  auto result = mirror(data_dir, vault, *m.start.backupDir, m.start.keepVersions, clock, m.start.backupMirrors,
                       m.record, before, given, m.settled);
  if (result) {
    m.run.outcome = std::move(*result);
    m.at = format_backup_time(clock.now());  // taken after the copy
  } else {
    m.run.error = std::move(result.error());
  }
  if (m.record != m.known) m.copy = leave_pending(m.record);
  return m;
}

BackupRun record_mirror(const std::filesystem::path& data_dir, Mirrored m, const WallClock& clock) {
  BackupRun run = std::move(m.run);
  if (run.skipped) return run;
  // Recorded on the settings as they are now, so keys changed meanwhile keep their values.
  const auto recorded = config::settings_of(data_dir).change([&](config::AppConfig& now) {
    // A copy into a folder chosen no longer says nothing of the folder chosen now.
    if (now.backupDir == m.record.dir) {
      if (run.outcome) {
        now.lastBackupAt = m.at;
        now.lastBackupError.reset();
      } else {
        now.lastBackupError = run.error;
      }
    }
    if (run.outcome || m.record != m.known || !m.settled.empty())
      remember_mirror(now.backupMirrors, merged_record(now.backupMirrors, m.known, m.record, m.settled));
  });
  if (recorded && m.copy) settle_pending(m.record, m.copy);
  // On a failed write the run's own result stands; the next run records again.
  run.status = status_of(recorded ? *recorded : m.start, m.record.vault, clock);
  return run;
}

BackupRun run_backup(const std::filesystem::path& data_dir, const std::filesystem::path& vault,
                     bool manual, const WallClock& clock, const std::optional<std::string>& before,
                     const std::optional<Given>& given) {
  return record_mirror(data_dir, mirror_copy(data_dir, vault, manual, clock, before, given), clock);
}

void follow_moved_vault(const std::filesystem::path& data_dir, const std::filesystem::path& from,
                        const std::filesystem::path& to) {
  config::Settings& settings = config::settings_of(data_dir);
  const std::string old_text = utf8::path_text(from);
  const auto recorded_there = [&](const MirrorRecord& r) { return r.vault == old_text; };
  const auto records = settings.get().backupMirrors;
  if (std::none_of(records.begin(), records.end(), recorded_there)) return;
  // The versions beside the vault moved along with it: their record names
  // the new folder.
  const auto from_dir = files::parent_of(from), to_dir = files::parent_of(to);
  const std::string old_dir = from_dir ? utf8::path_text(*from_dir) : std::string();
  (void)settings.change([&](config::AppConfig& now) {
    for (MirrorRecord& r : now.backupMirrors) {
      if (!recorded_there(r)) continue;
      r.vault = utf8::path_text(to);
      if (from_dir && to_dir && r.dir == old_dir) r.dir = utf8::path_text(*to_dir);
    }
  });
}

ordered_json backup_run_command(bool manual, const WallClock& clock) {
  const auto dir = paths::app_data_dir();
  return write_backup_run(run_backup(dir, paths::vault_path(), manual, clock));
}

ordered_json backup_status_command(const WallClock& clock) {
  // Asked on the data folder's lane, so that a vault disk that stopped
  // answering holds no one asking how the backups fare: the vault's links
  // are not followed here (a run, which does, says so for a linked vault).
  return write_backup_status(
      status_of(config::settings_of(paths::app_data_dir()).get(), paths::vault_path(), clock, false));
}

}  // namespace backup
