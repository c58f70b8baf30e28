#pragma once
// Files that keep vault bytes beside the ones the program replaces and never
// replace anything themselves: the recovery copies of the data folder and the
// copy of another program's content kept beside the vault. Each is created
// exclusively, readable by the owner only, flushed with its folder, and named
// with the local time to the second.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// `t` in local time as "20260315-094210".
std::string second_stamp(std::chrono::system_clock::time_point t);

// Writes `bytes` to `dir` / (`base` + `suffix`), or, when that name is taken,
// to `base`-2 + `suffix` and so on up to -99; the folder must be there. The
// path written, or the path tried last with the system error text; a
// half-written file is removed.
std::expected<std::filesystem::path, std::pair<std::filesystem::path, std::string>> write_new_copy(
    const std::filesystem::path& dir, std::string_view base, std::string_view suffix,
    std::string_view bytes);
