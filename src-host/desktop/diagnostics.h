#pragma once
// Diagnostic lines on standard output: the framed start-up report, page
// error lines, page-load lines; the development switches; the timed exit.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace diagnostics {

// The line texts, for the commands below and for tests.
std::string boot_report_text(std::uint64_t ms, std::string_view report);  // 5 lines
std::string error_line(std::uint64_t ms, std::string_view message);
enum class PageLoad { Started, Finished };
std::string page_load_line(PageLoad kind, std::string_view url, std::uint64_t ms);

// "report_boot": prints and flushes the framed report; starts the timed
// exit when VAULT_PERF_EXIT is set. Answers "ok".
nlohmann::ordered_json report_boot(std::string_view report, std::FILE* out = stdout);
// "report_error": prints and flushes one page-error line. Answers "ok".
nlohmann::ordered_json report_error(std::string_view message, std::FILE* out = stdout);
// "dev_flags" / "dev_password": the raw variable or "".
nlohmann::ordered_json dev_flags();
nlohmann::ordered_json dev_password();

// The page-load hook the shell calls for each load event of a webview.
void log_page_load(PageLoad kind, std::string_view url, std::FILE* out = stdout);

// Sleeps 250 ms, then ends the process with code 0 without any exit work.
[[noreturn]] void perf_exit_thread();

}  // namespace diagnostics
