#include "vault/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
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
  auto written = write_new_copy(dir, base, SUFFIX, bytes);
  if (!written) return failed(written.error().first, written.error().second);
  return *written;
}

std::vector<fs::path> list_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_copy_name(it->path().filename().native()) && it->is_regular_file(ec)) out.push_back(it->path());
  }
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
