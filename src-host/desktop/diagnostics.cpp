#include "desktop/diagnostics.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "desktop/startup.h"

namespace diagnostics {

namespace {

void write_all(std::FILE* out, const std::string& text) {
  // A pipe whose reader has gone has no orderly answer; the line is lost.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::string boot_report_text(std::uint64_t ms, std::string_view report) {
  const std::string eq(64, '=');
  const std::string dash(64, '-');
  return fmt::format("{}\n进程启动到读数送达：{} ms\n{}\n{}\n{}\n", eq, ms, dash, report, eq);
}

std::string error_line(std::uint64_t ms, std::string_view message) {
  return fmt::format("[前端 {:>8} ms] {}\n", ms, message);
}

std::string page_load_line(PageLoad kind, std::string_view url, std::uint64_t ms) {
  return fmt::format("[boot] 页面加载事件: {} url={}（进程内 {} ms）\n",
                     kind == PageLoad::Started ? "Started" : "Finished", url, ms);
}

nlohmann::ordered_json report_boot(std::string_view report, std::FILE* out) {
  write_all(out, boot_report_text(millis_since_start(), report));
  if (env_text("VAULT_PERF_EXIT")) {
    // Each report while the switch is set starts one more timer; the first
    // to wake ends the process.
    try {
      std::thread(perf_exit_thread).detach();
    } catch (const std::system_error&) {
      // No thread, no timed exit: the run goes on.
    }
  }
  return "ok";
}

nlohmann::ordered_json report_error(std::string_view message, std::FILE* out) {
  write_all(out, error_line(millis_since_start(), message));
  return "ok";
}

nlohmann::ordered_json dev_flags() { return env_text("VAULT_DEV").value_or(""); }

nlohmann::ordered_json dev_password() { return env_text("VAULT_DEV_PASSWORD").value_or(""); }

void log_page_load(PageLoad kind, std::string_view url, std::FILE* out) {
  write_all(out, page_load_line(kind, url, millis_since_start()));
}

void perf_exit_thread() {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // Whatever the page printed is already flushed (every group of lines
  // flushes), so skipping the C library's exit work loses nothing.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace diagnostics
