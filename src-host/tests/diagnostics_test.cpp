/*
 * Checks the text the diagnostics helpers build: front-end error lines with an
 * elapsed-milliseconds field, a boot report framed by 64-character rules, and page-load event
 * lines. It also checks that report_error and report_boot write to a given FILE* and answer "ok".
 * Last, it checks that the two developer switches return their environment variable unchanged, or
 * empty text. Output is captured in a temporary file and read back whole.
 */
#include "desktop/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using diagnostics::PageLoad;

namespace {

// Rewinds first, because the writes left the position at the end. Then it reads 4096-byte chunks
// until fread returns 0.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The field is right-aligned to eight columns: 1500 gets four leading spaces. 100000000 has nine
// digits and widens the field instead of being cut. A message with a newline is kept whole, with
// one newline added at the end.
TEST(Diagnostics, ErrorLineFieldIsEightWideAndNeverCut) {
  struct Case {
    std::uint64_t ms;
    const char* message;
    const char* want;
  } const cases[] = {
      {1500, "boom", "[前端     1500 ms] boom\n"},
      {0, "", "[前端        0 ms] \n"},
      {12345678, "x", "[前端 12345678 ms] x\n"},
      {100000000, "x", "[前端 100000000 ms] x\n"},
      {7, "第一行\n第二行", "[前端        7 ms] 第一行\n第二行\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(diagnostics::error_line(c.ms, c.message), c.want);
  }
}

TEST(Diagnostics, BootReportIsFramed) {
  const std::string eq(64, '='), dash(64, '-');
  // Layout: an '=' rule, the elapsed line, a '-' rule, the report, a newline, then a closing '='
  // rule.
  EXPECT_EQ(diagnostics::boot_report_text(812, "{\n  \"a\": 1\n}"),
            eq + "\n进程启动到读数送达：812 ms\n" + dash + "\n{\n  \"a\": 1\n}\n" + eq + "\n");
  // An empty report leaves one empty line between the rules.
  EXPECT_EQ(diagnostics::boot_report_text(3, ""),
            eq + "\n进程启动到读数送达：3 ms\n" + dash + "\n\n" + eq + "\n");
}

TEST(Diagnostics, PageLoadLines) {
  EXPECT_EQ(diagnostics::page_load_line(PageLoad::Started, "kestrelane://app/index.html", 940),
            "[boot] 页面加载事件: Started url=kestrelane://app/index.html（进程内 940 ms）\n");
  EXPECT_EQ(diagnostics::page_load_line(PageLoad::Finished, "kestrelane://app/index.html?dev=a", 1061),
            "[boot] 页面加载事件: Finished url=kestrelane://app/index.html?dev=a（进程内 1061 ms）\n");
}

TEST(Diagnostics, CommandsPrintAndAnswerOk) {
  unsetenv("VAULT_PERF_EXIT");
  // tmpfile gives a real FILE* so the commands' printed text can be read back.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(diagnostics::report_error("页面出错", out), "ok");
  EXPECT_EQ(diagnostics::report_boot("报告", out), "ok");
  std::string text = read_all(out);
  std::fclose(out);
  // Only the tail " ms] …" is matched, since the elapsed time differs between runs.
  EXPECT_NE(text.find(" ms] 页面出错\n"), std::string::npos);
  EXPECT_NE(text.find("\n报告\n" + std::string(64, '=') + "\n"), std::string::npos);
}

TEST(Diagnostics, DevSwitchesAreRawOrEmpty) {
  struct Case {
    const char* var;
    nlohmann::ordered_json (*read)();
  } const cases[] = {{"VAULT_DEV", diagnostics::dev_flags},
                     {"VAULT_DEV_PASSWORD", diagnostics::dev_password}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    unsetenv(c.var);
    // For each variable: unset reads as empty text. A set value comes back with its spaces and
    // commas untouched. Bytes that are not valid UTF-8 read as empty.
    EXPECT_EQ(c.read(), "");
    setenv(c.var, " demo , x ", 1);
    EXPECT_EQ(c.read(), " demo , x ");
    setenv(c.var, "\xff", 1);  // not valid UTF-8: counts as not set
    EXPECT_EQ(c.read(), "");
    unsetenv(c.var);
  }
}

}  // namespace
