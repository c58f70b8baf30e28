// The vault file commands.
#include "vault/vault.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/wipe.h"
#include "vault/backup.h"
#include "vault/new_copy.h"
#include "vault/open_file.h"
#include "settings/config.h"
#include "core/files.h"
#include "core/utf8.h"
#include "settings/data_folder.h"
#include "settings/vault_path.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---------------------------------------------------------------- base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* dst = out.data();
  const unsigned char* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, dst += 4) {
    const std::uint32_t n = std::uint32_t{src[i]} << 16 | std::uint32_t{src[i + 1]} << 8 | src[i + 2];
    dst[0] = kAlphabet[n >> 18 & 63];
    dst[1] = kAlphabet[n >> 12 & 63];
    dst[2] = kAlphabet[n >> 6 & 63];
    dst[3] = kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - whole; rest > 0) {
    const std::uint32_t n = std::uint32_t{src[whole]} << 16 | (rest == 2 ? std::uint32_t{src[whole + 1]} << 8 : 0u);
    dst[0] = kAlphabet[n >> 18 & 63];
    dst[1] = kAlphabet[n >> 12 & 63];
    dst[2] = rest == 2 ? kAlphabet[n >> 6 & 63] : kPad;
    dst[3] = kPad;
  }
  return out;
}

// The checks run in a fixed order, which decides which message a text with
// several faults gets: a stray last byte of a 4n+1 text; any bad symbol in
// the complete quads before the last one; the last (partial) quad symbol by
// symbol, with "=" allowed only as its third and fourth character; too few
// symbols in it; non-canonical padding; non-zero trailing bits.
std::expected<std::string, std::string> base64_decode(std::string_view in) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  const std::size_t len = in.size();
  const std::size_t rem = len % 4;

  if (rem == 1) {
    const unsigned char last = byte(len - 1);
    if (last != kPad && kDecode[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }

  std::size_t body = len - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  out.reserve(body / 4 * 3 + 3);  // room for the last quad: no copy at the end
  out.resize(body / 4 * 3);
  char* dst = out.data();
  const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t q = 0; q < body; q += 4, dst += 3) {
    const std::uint8_t a = kDecode[src[q]], b = kDecode[src[q + 1]], c = kDecode[src[q + 2]], d = kDecode[src[q + 3]];
    if ((a | b | c | d) & 0x80) {  // only the invalid marker has the high bit
      for (std::size_t k = 0; k < 4; ++k)
        if (kDecode[src[q + k]] == kInvalid) return std::unexpected(invalid_symbol(q + k, src[q + k]));
    }
    const std::uint32_t n = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    dst[0] = static_cast<char>(n >> 16);
    dst[1] = static_cast<char>(n >> 8);
    dst[2] = static_cast<char>(n);
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const unsigned char b = byte(body + k);
    if (b == kPad) {
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
    const std::uint8_t v = kDecode[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    last_symbol = b;
    morsels[count++] = v;
  }

  if (len != 0 && count < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  if ((pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = count * 6 / 8;
  const std::uint32_t n = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                          std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
  const std::uint32_t unused = tail_bytes == 0 ? ~0u : ~0u >> (tail_bytes * 8);
  if (count > 0 && (n & unused) != 0)
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  for (std::size_t k = 0; k < tail_bytes; ++k) out += static_cast<char>(n >> (24 - 8 * k) & 0xFF);
  return out;
}

// ---------------------------------------------------------------- records

namespace {

// Epoch milliseconds, truncated; null before 1970.
ordered_json write_modified_at(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

std::optional<struct ::stat> stat_of(const fs::path& path) {
  struct ::stat st{};
  if (files::fs().stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Which file, in which state: device and inode name the file (a file
// renamed over the path is another), size and the modification and change
// times in nanoseconds its content. Where the kernel keeps it, the change
// time follows every write and every `touch`, and no program can set it
// back, so a replacement of the same size with the old modification time
// still tells. On a mount whose times can be put back (files.h's Stamp)
// the numbers prove nothing: there is none, and the page reads the file
// again rather than take bytes it read before for the file's. Text: the
// numbers do not fit a JavaScript number, and the page only compares them.
ordered_json write_identity(const fs::path& path, const struct ::stat& st) {
  if (files::stamp_of(st, path).settable) return nullptr;
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

// The command's `path` argument trimmed, or the current vault.
fs::path command_path(const std::optional<std::string>& path) { return paths::resolve_vault_path(path); }

}  // namespace

namespace {

// A file's first bytes as lowercase hex, so the page can tell a vault from
// any other file before it asks for a password.
constexpr std::size_t HEAD_BYTES = 8;
std::string hex_of(std::string_view bytes) {
  std::string hex;
  for (const char c : bytes.substr(0, HEAD_BYTES)) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return hex;
}

// The head of a regular file; null when the file cannot be opened or read
// (or is no longer a regular file).
ordered_json head_of(const fs::path& path) {
  const auto head = files::read_head(path, HEAD_BYTES);
  if (!head) return nullptr;
  return hex_of(*head);
}

const char* kind_of(const struct ::stat& st) {
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  return "other";
}

}  // namespace

namespace {

// The facts of `file_info` from a stat of the file, with the head already read.
ordered_json facts_of(const fs::path& path, const struct ::stat* st, bool configured, ordered_json head) {
  const bool regular = st && S_ISREG(st->st_mode);
  ordered_json out;
  out["path"] = utf8::path_text(path);
  out["exists"] = st != nullptr;
  out["size"] = st ? static_cast<std::uint64_t>(st->st_size) : std::uint64_t{0};
  out["modifiedAt"] = st ? write_modified_at(*st) : ordered_json(nullptr);
  out["configured"] = configured;
  out["kind"] = st ? ordered_json(kind_of(*st)) : ordered_json(nullptr);
  out["head"] = regular ? std::move(head) : ordered_json(nullptr);
  out["identity"] = regular ? write_identity(path, *st) : ordered_json(nullptr);
  return out;
}

// Where a command's `path` argument points: the path trimmed (never the
// configured one, even when it names that file), or the current vault.
struct Located {
  fs::path path;
  bool configured = false;
  bool named = false;
};
Located locate(const std::optional<std::string>& path) {
  if (path) {
    const std::string_view trimmed = utf8::trim_space(*path);
    if (!trimmed.empty()) return {fs::path(std::string(trimmed)), false, true};
  }
  const fs::path data_dir = paths::app_data_dir();
  const auto recorded = paths::last_opened_vault(data_dir);
  return {paths::vault_path_in(data_dir, recorded), recorded.has_value(), false};
}

}  // namespace

ordered_json file_info(const fs::path& path, bool configured) {
  const auto st = stat_of(path);
  const bool regular = st && S_ISREG(st->st_mode);
  return facts_of(path, st ? &*st : nullptr, configured, regular ? head_of(path) : ordered_json(nullptr));
}

// ---------------------------------------------------------------- commands

VaultAnswer vault_read(const std::optional<std::string>& path, bool binary) {
  const Located at = locate(path);
  const fs::path& target = at.path;
  struct ::stat opened{};
  files::Stamp stamp;
  auto read = files::read_file(target, &opened, &stamp);
  if (!read) {
    if (read.error().code == ENOENT)
      return std::unexpected(fmt::format("库文件不存在：{}", utf8::path_text(target)));
    return std::unexpected(
        fmt::format("读取库文件失败：{}（{}）", utf8::path_text(target), read.error().message));
  }
  // Kept by the open file's owner: the next save checks against it.
  const open_vault::Bytes bytes = std::make_shared<const wipe::WipedString>(std::move(*read));
  open_vault::open_file().read(target, stamp, bytes);
  open_vault::open_file().placed(open_vault::place_of(target));
  if (!binary) return base64_encode(*bytes);
  // The facts of "vault_info", from the descriptor the bytes were read
  // through: they are the facts of these bytes, and a later "vault_info"
  // tells whether the file at the path is still the one they are of.
  ordered_json out = facts_of(target, &opened, at.configured, hex_of(*bytes));
  out["bytes"] = ordered_json::binary(ordered_json::binary_t::container_type(bytes->begin(), bytes->end()));
  return out;
}

// Wiped when it goes, as every buffer of a vault's bytes.
std::expected<wipe::WipedString, std::string> decoded_data(const std::string& data) {
  auto bytes = base64_decode(data);
  if (!bytes) return std::unexpected(fmt::format("数据不是合法的 base64：{}", bytes.error()));
  return wipe::WipedString(std::move(*bytes));
}

// ---------------------------------------------------------------- the file expected

std::string content_token(std::string_view bytes) { return backup::content_digest(bytes); }

namespace {

Failure changed_failure(const fs::path& target) {
  return Failure(fmt::format(fmt::runtime(VAULT_CHANGED), utf8::path_text(target)), failure_kind::VAULT_CHANGED);
}

// What the path holds now, as the open file's owner knows or reads it.
std::expected<open_vault::Content, std::string> content_at(const fs::path& target) {
  auto now = open_vault::open_file().current(target);
  if (!now)
    return std::unexpected(
        fmt::format("读取库文件失败：{}（{}）", utf8::path_text(target), now.error().message));
  return std::move(*now);
}

// The file as the check before a replacing write found it: its identity
// (none when there was no file), its content and that content's token, and
// whether that is not what was expected.
struct Found {
  open_vault::Content content;
  bool theirs = false;
};

// The identity is the file's before its bytes were read: a change while
// they are read then shows at the rename, if not already in the bytes.
std::expected<Found, std::string> examine(const fs::path& target, const std::string& expected) {
  auto now = content_at(target);
  if (!now) return std::unexpected(now.error());
  Found found{std::move(*now), false};
  found.theirs = found.content.seen && found.content.token != expected;
  return found;
}

// Run just before the rename: the file must still be as the check found it,
// or a program wrote it while this write was being prepared. Its status
// tells, unless the check's status could hide a write (Stamp): then its
// content is read and compared with what the check found. `changed` tells
// that failure from the write's own.
files::BeforeRename unchanged_since(const fs::path& target, const std::optional<Found>& found, bool& changed) {
  if (!found) return {};
  return [&target, &found, &changed]() -> std::expected<void, std::string> {
    const auto& seen = found->content.seen;
    const auto now = files::identity_at(target);
    bool same = now.has_value() == seen.has_value() && (!now || *now == seen->id);
    if (same && now && files::racy(*seen)) {
      const auto bytes = files::read_file(target);
      same = bytes && found->content.bytes && *bytes == *found->content.bytes;
    }
    if (same) return {};
    changed = true;
    return std::unexpected(changed_failure(target).message);
  };
}

// The check of a replacing write, before it touches anything: none without
// a token; VAULT_CHANGED for another program's content unless it is to be kept.
std::expected<std::optional<Found>, Failure> check_before_write(const fs::path& target, const Expected& expected) {
  if (!expected.token) return std::optional<Found>{};
  auto found = examine(target, *expected.token);
  if (!found) return std::unexpected(found.error());
  if (found->theirs && !expected.keep_theirs) return std::unexpected(changed_failure(target));
  return std::optional<Found>(std::move(*found));
}

// A copy of exactly `bytes` that keeping another program's content already
// left beside `target`: a write that failed after its copy, tried again, names
// that one instead of making another.
std::optional<fs::path> kept_already(const fs::path& target, std::string_view bytes) {
  const auto dir = files::parent_of(target);
  if (!dir) return std::nullopt;
  const fs::path name = target.filename();
  const std::string prefix = name.stem().string() + THEIRS_COPY;
  const std::string suffix = name.extension().string();
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix) || !entry.ends_with(suffix)) continue;
    if (auto kept = files::read_file(it->path()); kept && std::string_view(*kept) == bytes) return it->path();
  }
  return std::nullopt;
}

// "vault.kdbx" → "vault-其他程序的版本-20260315-094210.kdbx" in the same folder.
std::expected<fs::path, std::string> keep_theirs(const fs::path& target, std::string_view bytes, const WallClock& clock) {
  if (auto kept = kept_already(target, bytes)) return *kept;
  const fs::path name = target.filename();
  const std::string base = name.stem().string() + THEIRS_COPY + second_stamp(clock.now());
  auto written = write_new_copy(target.parent_path(), base, name.extension().string(), bytes);
  if (!written)
    return std::unexpected(fmt::format("另存其他程序的版本失败：{}（{}）", utf8::path_text(written.error().first),
                                       written.error().second));
  return *written;
}

// The atomic write of a replacing write, held to what the check found:
// the status of the file written, or the failure as the commands word it
// (another program's write just before the rename says so in its own words).
std::expected<std::optional<files::Stamp>, Failure> write_checked(const fs::path& target,
                                                                   std::string_view bytes,
                                                                   const std::optional<Found>& found) {
  bool changed = false;
  std::optional<files::Stamp> written;
  if (auto done = files::write_atomic(target, bytes, files::PRIVATE_FILE_MODE, unchanged_since(target, found, changed),
                                      &written);
      !done)
    return std::unexpected(changed ? changed_failure(target)
                                   : Failure(fmt::format("写入库文件失败：{}（{}）", utf8::path_text(target), done.error())));
  return written;
}

}  // namespace

std::expected<void, Failure> check_expected(const fs::path& path, const std::string& token) {
  auto found = check_before_write(path, Expected{token, false});
  if (!found) return std::unexpected(found.error());
  return {};
}

// ---------------------------------------------------------------- writes

VaultAnswer vault_write(const std::string& data, const std::optional<std::string>& path, const Expected& expected) {
  auto bytes = decoded_data(data);
  if (!bytes) return std::unexpected(bytes.error());
  return vault_write_bytes(*bytes, path, expected);
}

namespace {

// A file its owner made read-only is not replaced: the rename needs only
// the folder's permission, and would silently undo the owner's choice.
std::expected<void, std::string> refuse_read_only(const fs::path& target) {
  if (files::mode_allows_writing(target)) return {};
  return std::unexpected(fmt::format("写入库文件失败：{}（{}）", utf8::path_text(target), files::READ_ONLY_FILE));
}

// An export is written without a check and without a history version, so
// it must not land on the vault itself or one of its versions: another
// program's change to the vault, or the one earlier state a version keeps,
// would be gone without a word. It runs on the lane of its own folder, and
// must not wait for the vault's disk, which may be the one not answering:
// the vault is judged by where its own lane last found it (open_vault's
// Place), and only the export's own target is looked at. What the export
// replaces is a folder entry (write_atomic renames over the file its links
// lead to), so the entry decides, by the folder's device and inode and the
// name in it: the same folder reached through a link or a second mount is
// the same. Those do not change while a save renames a new file over the
// vault, so no moment of a save lets an export through. A file the vault
// shares its inode with (a hard link) is refused too.
std::expected<void, std::string> refuse_export_onto_vault(const fs::path& target) {
  const auto real = files::resolve_links(target);
  if (!real) return {};  // the write fails on it with its own words
  const fs::path vault = paths::vault_path();
  // A vault this program has not looked at yet (none is open): looked at now.
  auto known = open_vault::open_file().place(vault);
  const open_vault::Place at = known ? std::move(*known) : open_vault::place_of(vault);
  const open_vault::Place onto = open_vault::place_of(*real);
  const auto same_text = [](const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); };
  const auto same_id = [](const std::optional<open_vault::FileId>& a, const std::optional<open_vault::FileId>& b) {
    return a && b && *a == *b;
  };
  const std::string name = utf8::path_text(real->filename());
  const bool in_vault_folder = same_id(onto.folder, at.folder) || same_text(real->parent_path(), at.real.parent_path());
  const bool in_versions_folder =
      same_id(onto.folder, at.versions_folder) || same_text(real->parent_path(), at.path.parent_path());
  const bool hit = (in_vault_folder && name == utf8::path_text(at.real.filename())) ||
                   same_text(*real, at.path) || same_id(onto.file, at.file) ||
                   (in_versions_folder && version_stamp_of(name, utf8::path_text(at.path.filename())).has_value());
  if (!hit) return {};
  return std::unexpected(fmt::format("不能导出到当前的库文件或它的历史版本上：{}。请换一个文件名。",
                                     utf8::path_text(target)));
}

}  // namespace

VaultAnswer vault_write_bytes(std::string_view bytes, const std::optional<std::string>& path,
                              const Expected& expected) {
  const fs::path target = command_path(path);
  if (!expected.token)
    if (auto ok = refuse_export_onto_vault(target); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_read_only(target); !ok) return std::unexpected(ok.error());
  // A write of the open vault (it names what it replaces) waits for another
  // writer of this program, as a save does; an export does not.
  std::optional<open_vault::WriteLock> lock;
  if (expected.token) {
    auto taken = open_vault::WriteLock::take(target);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  const auto found = check_before_write(target, Expected{expected.token, false});
  if (!found) return std::unexpected(found.error());
  const auto written = write_checked(target, bytes, *found);
  if (!written) return std::unexpected(written.error());
  // A write that names what it replaces is of the open vault (a rebuild);
  // an export is not, and leaves the owner's memory of the vault alone.
  if (expected.token) {
    open_vault::open_file().wrote(target, *written, open_vault::share(bytes), content_token(bytes));
    open_vault::open_file().placed(open_vault::place_of(target));
  }
  return static_cast<std::uint64_t>(bytes.size());
}

VaultAnswer vault_save(const std::string& data, const std::optional<std::string>& path,
                       const WallClock& clock, const Expected& expected) {
  auto bytes = decoded_data(data);
  if (!bytes) return std::unexpected(bytes.error());
  return vault_save_bytes(*bytes, path, clock, expected);
}

std::expected<SavedLocally, Failure> save_locally(std::string_view bytes, const std::optional<std::string>& path,
                                                  const WallClock& clock, const Expected& expected) {
  SavedLocally saved;
  saved.data_dir = paths::app_data_dir();
  saved.settings = config::settings_of(saved.data_dir).get();
  saved.target = command_path(path);
  const fs::path& target = saved.target;

  // Only a regular file is replaced (and so copied into a version first).
  if (auto ok = files::check_replaceable(target); !ok)
    return std::unexpected(fmt::format("写入库文件失败：{}（{}）", utf8::path_text(target), ok.error()));
  if (auto ok = refuse_read_only(target); !ok) return std::unexpected(ok.error());

  // Held from the look at the file through the rename and the versions'
  // pruning: another writer of this program waits, then finds this write.
  auto lock = open_vault::WriteLock::take(target);
  if (!lock) return std::unexpected(lock.error());

  const auto found = check_before_write(target, expected);
  if (!found) return std::unexpected(found.error());
  if (*found && (*found)->theirs) {
    auto copy = keep_theirs(target, *(*found)->content.bytes, clock);
    if (!copy) return std::unexpected(copy.error());
    saved.keptCopy = std::move(*copy);
  }

  // What the file holds now, in hand for its version and the mirror: as the
  // check found it, or (a save that names nothing) as the owner knows it. A
  // file that cannot be read is left to the version's own read, which fails
  // as it always did.
  std::optional<open_vault::Content> old;
  if (*found) old = (*found)->content;
  else if (auto now = open_vault::open_file().current(target)) old = std::move(*now);
  const bool old_in_hand = old && old->seen;

  // The mirror may take a backup copy equal to what the file holds now as
  // this vault's own (one an older build or a lost settings file left).
  if (saved.settings.backupDir && saved.settings.backupAuto && old_in_hand) saved.before = old->token;

  // Once their content is in a copy, every failure says where the copy is:
  // the page names it, and the next try finds it there.
  const auto failing = [&](Failure why) -> std::unexpected<Failure> {
    if (saved.keptCopy) {
      why.kept_copy = utf8::path_text(*saved.keptCopy);
      why.message += fmt::format(fmt::runtime(THEIRS_KEPT), why.kept_copy);
      why.kinds.push_back(failure_kind::THEIRS_KEPT);
    }
    return std::unexpected(std::move(why));
  };

  // The version of what the file holds is made before the write, so that
  // at no instant is the file the only copy of it left; should the write not
  // land, it is removed again and nothing is pruned: the versions stay as
  // they were.
  auto plan = plan_version(target, clock, old_in_hand ? std::optional<std::string_view>(*old->bytes) : std::nullopt);
  if (!plan) return failing(plan.error());
  std::optional<config::MirrorVersion> made;
  if (*plan) made = config::MirrorVersion{(*plan)->name, old_in_hand ? old->token : content_token((*plan)->state())};

  // Of the bytes as they reach the disk, which the page's next write expects.
  saved.token = content_token(bytes);
  saved.content = open_vault::share(bytes);

  // Recorded before any of it is written, in one write of the settings: the
  // version, and the copy the mirror is to make. A kill between a write and
  // its record then leaves nothing the next save does not know as its own.
  const bool mirrors = saved.settings.backupDir && saved.settings.backupAuto;
  backup::record_intents(saved.data_dir, target, made, mirrors ? saved.settings.backupDir : std::nullopt, saved.token);

  std::optional<std::string> version;
  if (*plan) {
    if (auto kept = make_version(**plan, clock); !kept) return failing(kept.error());
    version = (*plan)->name;
  }
  const auto written = write_checked(target, bytes, *found);
  if (!written) {
    if (version) drop_version(target, *version);
    return failing(written.error());
  }
  open_vault::open_file().wrote(target, *written, saved.content, saved.token);
  open_vault::open_file().placed(open_vault::place_of(target));
  saved.bytes = bytes.size();

  (void)backup::settle_local_versions(saved.data_dir, target, saved.settings.keepVersions, made);
  saved.localVersion = std::move(version);
  return saved;
}

ordered_json save_answer(const SavedLocally& saved, const backup::BackupRun& run) {
  ordered_json out;
  out["bytes"] = saved.bytes;
  out["localVersion"] = saved.localVersion ? ordered_json(*saved.localVersion) : ordered_json(nullptr);
  out["backup"] = backup::write_backup_run(run);
  out["keptCopy"] = saved.keptCopy ? ordered_json(utf8::path_text(*saved.keptCopy)) : ordered_json(nullptr);
  out["token"] = saved.token;
  return out;
}

VaultAnswer vault_save_bytes(std::string_view bytes, const std::optional<std::string>& path,
                             const WallClock& clock, const Expected& expected) {
  auto saved = save_locally(bytes, path, clock, expected);
  if (!saved) return std::unexpected(saved.error());
  return save_answer(*saved, backup::run_backup(saved->data_dir, saved->target, false, clock, saved->before,
                                                backup::Given{saved->content, saved->token}));
}

ordered_json vault_info(const std::optional<std::string>& path) {
  const Located at = locate(path);
  ordered_json out = file_info(at.path, at.configured);
  // The unlock card's look at the current vault: the default place comes
  // with it, which the card compares a new vault's place with.
  if (!at.named) out["defaultPath"] = vault_default_path();
  return out;
}

VaultAnswer vault_set_path(const std::optional<std::string>& path) {
  const fs::path data_dir = paths::app_data_dir();
  auto resolved = paths::remember_vault_path(data_dir, path);
  if (!resolved) return std::unexpected(fmt::format("记下库位置失败：{}", resolved.error()));
  return file_info(*resolved, paths::last_opened_vault(data_dir).has_value());
}

std::string export_folder_of(std::string_view path) {
  const fs::path named(std::string(utf8::trim_space(path)));
  return named.parent_path().lexically_normal().string();
}

ordered_json vault_default_path() { return utf8::path_text(files::join(paths::app_data_dir(), "vault.kdbx")); }

ordered_json vault_versions(const std::optional<std::string>& path) {
  ordered_json out = ordered_json::array();
  const fs::path target = command_path(path);
  const auto dir = files::parent_of(target);
  const auto name = file_name_of(target);
  if (!dir || !name) return out;
  for (const fs::path& version : list_versions(*dir, *name)) {
    const auto st = stat_of(version);
    ordered_json item;
    item["path"] = utf8::path_text(version);
    item["name"] = file_name_of(version).value_or("");
    item["size"] = st ? static_cast<std::uint64_t>(st->st_size) : std::uint64_t{0};
    item["modifiedAt"] = st ? write_modified_at(*st) : ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}
