#include "vault/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <utility>

#include "core/files.h"
#include "core/utf8.h"
#include "settings/data_folder.h"
#include "vault/new_copy.h"

namespace fs = std::filesystem;

namespace recovery {

namespace {

constexpr std::size_t STAMP_CHARS = 15;  // "20260315-094210"

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One recovery copy this program wrote: its name in the folder and its size.
struct Record {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Record&) const = default;
};

fs::path records_path(const fs::path& dir) { return files::join(dir, RECORDS); }

// The records of `dir`; none when the file is not there, or cannot be read
// as records (nothing is then taken for a copy of this program's without
// being adopted again).
std::optional<std::vector<Record>> read_records(const fs::path& dir) {
  auto text = files::read_file(records_path(dir));
  if (!text) return std::nullopt;
  std::vector<Record> out;
  try {
    const auto j = nlohmann::json::parse(std::string_view(*text));
    for (const auto& r : j.at("copies")) out.push_back(Record{r.at("name").get<std::string>(), r.at("size").get<std::uint64_t>()});
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return out;
}

bool write_records(const fs::path& dir, const std::vector<Record>& records) {
  nlohmann::ordered_json copies = nlohmann::ordered_json::array();
  for (const Record& r : records) copies.push_back({{"name", r.name}, {"size", r.size}});
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["copies"] = std::move(copies);
  return files::write_atomic(records_path(dir), j.dump(2) + "\n").has_value();
}

// The size of the regular file (never a link) at `path`.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct ::stat st {};
  if (files::fs().lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Copies whose file is gone, or is no longer what was written, are forgotten.
void keep_present(const fs::path& dir, std::vector<Record>& records) {
  std::erase_if(records, [&](const Record& r) { return regular_size(files::join(dir, r.name)) != r.size; });
}

// The copies under a copy's name in `dir` as they are: regular files only.
std::vector<Record> found_copies(const fs::path& dir) {
  std::vector<Record> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_copy_name(name)) continue;
    if (const auto size = regular_size(it->path())) out.push_back(Record{name, *size});
  }
  return out;
}

// The records of `dir`. A folder without any yet (one an earlier build
// wrote its copies into) has the copies there taken as this program's,
// once; from then on only the ones it records count.
std::vector<Record> known_records(const fs::path& dir) {
  if (auto records = read_records(dir)) return *records;
  std::vector<Record> adopted = found_copies(dir);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) (void)write_records(dir, adopted);
  return adopted;
}

}  // namespace

bool is_copy_name(std::string_view name) {
  const std::string_view prefix = PREFIX, suffix = SUFFIX;
  if (name.size() < prefix.size() + STAMP_CHARS + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!all_digits(rest.substr(0, 8)) || rest[8] != '-' || !all_digits(rest.substr(9, 6))) return false;
  rest.remove_prefix(STAMP_CHARS);
  return rest.empty() || (rest.size() <= 4 && rest.front() == '-' && all_digits(rest.substr(1)));
}

std::expected<fs::path, std::string> write_copy(const fs::path& dir, std::string_view bytes,
                                                const WallClock& clock) {
  if (bytes.empty()) return std::unexpected(std::string(EMPTY_COPY));
  const std::string base = std::string(PREFIX) + second_stamp(clock.now());
  const auto failed = [](const fs::path& path, const std::string& why) {
    return std::unexpected(fmt::format("写恢复副本失败：{}（{}）", utf8::path_text(path), why));
  };
  if (auto made = files::create_dir_all(dir); !made) return failed(files::join(dir, base + SUFFIX), made.error());
  // Recorded before it is written, under the name it will most likely get:
  // only the copies this program recorded are named as holding changes.
  std::vector<Record> records = known_records(dir);
  keep_present(dir, records);
  const Record planned{base + SUFFIX, bytes.size()};
  const auto at = static_cast<std::ptrdiff_t>(records.size());
  records.push_back(planned);
  (void)write_records(dir, records);
  auto written = write_new_copy(dir, base, SUFFIX, bytes);
  // This write's own entry (a copy of the same second and size may be recorded before it).
  records.erase(records.begin() + at);
  if (written) records.push_back(Record{written->filename().native(), bytes.size()});
  // A name taken by then, or a failed write: the record says what is there.
  if (!written || written->filename().native() != planned.name) (void)write_records(dir, records);
  if (!written) return failed(written.error().first, written.error().second);
  return *written;
}

std::vector<fs::path> list_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  const std::vector<Record> records = known_records(dir);
  // A regular file under a recorded name and size: never a link, nor a file
  // of the user's named like a copy.
  for (const Record& found : found_copies(dir))
    if (std::find(records.begin(), records.end(), found) != records.end()) out.push_back(files::join(dir, found.name));
  // Newest first: by stamp, then a second copy of the same second before the first.
  const auto key = [](const fs::path& p) {
    const std::string name = p.filename().native();
    const std::string_view rest = std::string_view(name).substr(std::strlen(PREFIX));
    const std::string stamp(rest.substr(0, STAMP_CHARS));
    const std::string_view tail = rest.substr(STAMP_CHARS, rest.size() - STAMP_CHARS - std::strlen(SUFFIX));
    return std::pair(stamp, tail.empty() ? 1ul : std::stoul(std::string(tail.substr(1))));
  };
  std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return key(a) > key(b); });
  return out;
}

std::expected<nlohmann::ordered_json, std::string> recover_bytes_command(std::string_view bytes) {
  auto path = write_copy(paths::app_data_dir(), bytes);
  if (!path) return std::unexpected(path.error());
  return nlohmann::ordered_json(utf8::path_text(*path));
}

std::expected<nlohmann::ordered_json, std::string> recover_command(const std::string& base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(fmt::format("数据不是合法的 base64：{}", bytes.error()));
  const wipe::WipedString plain(std::move(*bytes));
  return recover_bytes_command(plain);
}

nlohmann::ordered_json recoveries_command() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : list_copies(paths::app_data_dir())) out.push_back(utf8::path_text(p));
  return out;
}

}  // namespace recovery
