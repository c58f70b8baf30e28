/*
 * Exercises dispatch_command through its table of command names, its handling of unknown names,
 * and the exact messages for arguments that fail to decode. It also covers how optional and
 * JSON-valued arguments are treated, and the wording helpers used in those messages. The fixture
 * points VAULT_HOME at a fresh folder per process, so bodies that run touch only it. The last test
 * blocks the shared file queue and checks which commands still answer and which wait. A
 * synchronous call with a default Managed returns nullopt for a name the table does not handle;
 * otherwise it returns the command's result.
 */
#include "bridge/dispatch.h"
#include "vault/open_file.h"
#include "core/file_queue.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <filesystem>
#include <set>
#include <string>

using nlohmann::json;

namespace {

class Dispatch : public ::testing::Test {
 protected:
  // Bodies that run read the data folder: keep it in a fresh temp folder.
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at once from sharing a
    // folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("dispatch-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Bodies read the data folder from VAULT_HOME. VAULT_DEV is cleared so dev_flags starts from
    // its unset answer.
    setenv("VAULT_HOME", dir_.c_str(), 1);
    unsetenv("VAULT_DEV");
  }
  void TearDown() override {
    unsetenv("VAULT_HOME");
    // Removes everything the bodies wrote in the folder.
    std::filesystem::remove_all(dir_);
  }
  // Runs the command synchronously with a default Managed. nullopt means the table did not handle
  // the name.
  static std::optional<CommandResult> call(std::string_view name, const json& args) {
    return dispatch_command(name, args, Managed{});
  }
  // Folds the three outcomes into one comparable string: "<unhandled>", "<ok …>" with the JSON
  // result, or the error message.
  static std::string error_of(std::string_view name, const json& args) {
    auto r = call(name, args);
    if (!r) return "<unhandled>";
    if (*r) return "<ok " + r->value().dump() + ">";
    return r->error().message;
  }
  std::filesystem::path dir_;
};

// The set counts distinct names: 39 of them. The table starts with lock_arm, ends with
// dev_password, and every name is 8 to 19 characters long.
TEST_F(Dispatch, TableHasThe39NamesOnce) {
  const auto& names = command_names();
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 39u);
  EXPECT_EQ(names.front(), "lock_arm");
  EXPECT_EQ(names.back(), "dev_password");
  for (auto n : names) {
    EXPECT_GE(n.size(), 8u);
    EXPECT_LE(n.size(), 19u);
  }
}

TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
  // Matching is exact. Added whitespace, other letter case, a missing or extra letter, a bare
  // prefix and a shell: name all go unhandled.
  for (const char* name : {"", "dev_flags ", " dev_flags", "Dev_flags", "DEV_FLAGS", "dev_flag",
                           "dev_flagss", "dev", "shell:dialog_open", "dev_flags\n"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()).has_value());
  }
  // The message offered for an unknown name quotes it as given.
  EXPECT_EQ(unknown_command_message("dev_flag"), "Command dev_flag not found");
}

TEST_F(Dispatch, ArgumentRejections) {
  struct Case {
    const char* cmd;
    json args;
    const char* want;
  };
  // Each message names the first key that fails, in the command's own decode order. The text
  // follows the pattern "invalid args `key` for command `cmd`: …". Out-of-range numbers are
  // "invalid value"; wrong JSON kinds are "invalid type".
  const Case cases[] = {
      {"lock_arm", {{"lockOnSleep", true}},
       "invalid args `minutes` for command `lock_arm`: command lock_arm missing required key minutes"},
      {"lock_arm", {{"minutes", "5"}, {"lockOnSleep", true}},
       "invalid args `minutes` for command `lock_arm`: invalid type: string \"5\", expected u32"},
      // minutes decodes (largest u32), so the next key is the one complained about
      {"lock_arm", {{"minutes", 4294967295u}},
       "invalid args `lockOnSleep` for command `lock_arm`: command lock_arm missing required key lockOnSleep"},
      {"lock_configure", {{"minutes", 5}, {"lockOnSleep", 1}},
       "invalid args `lockOnSleep` for command `lock_configure`: invalid type: integer `1`, expected a boolean"},
      {"clipboard_configure", {{"seconds", 4294967296u}},
       "invalid args `seconds` for command `clipboard_configure`: invalid value: integer `4294967296`, expected u32"},
      {"clipboard_configure", {{"seconds", -1}},
       "invalid args `seconds` for command `clipboard_configure`: invalid value: integer `-1`, expected u32"},
      {"clipboard_configure", {{"seconds", 1.5}},
       "invalid args `seconds` for command `clipboard_configure`: invalid type: floating point `1.5`, expected u32"},
      {"clipboard_configure", {{"seconds", nullptr}},
       "invalid args `seconds` for command `clipboard_configure`: invalid type: null, expected u32"},
      {"clipboard_copy", json::object(),
       "invalid args `text` for command `clipboard_copy`: command clipboard_copy missing required key text"},
      {"clipboard_copy", {{"text", 5}},
       "invalid args `text` for command `clipboard_copy`: invalid type: integer `5`, expected a string"},
      {"lock_label", {{"reason", json::array()}},
       "invalid args `reason` for command `lock_label`: invalid type: sequence, expected a string"},
      {"ascii_input", {{"on", "true"}},
       "invalid args `on` for command `ascii_input`: invalid type: string \"true\", expected a boolean"},
      {"open_external", json::object(),
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      // data is decoded before path
      {"vault_write", {{"path", 5}},
       "invalid args `data` for command `vault_write`: command vault_write missing required key data"},
      {"vault_save", {{"data", "AA=="}, {"path", 5}},
       "invalid args `path` for command `vault_save`: invalid type: integer `5`, expected a string"},
      {"vault_info", {{"path", false}},
       "invalid args `path` for command `vault_info`: invalid type: boolean `false`, expected a string"},
      {"vault_move_check", {{"dir", json::object()}},
       "invalid args `dir` for command `vault_move_check`: invalid type: map, expected a string"},
      {"backup_run", json::object(),
       "invalid args `manual` for command `backup_run`: command backup_run missing required key manual"},
      {"settings_update", json::object(),
       "invalid args `patch` for command `settings_update`: command settings_update missing required key patch"},
      {"report_boot", {{"report", 1}},
       "invalid args `report` for command `report_boot`: invalid type: integer `1`, expected a string"},
      {"report_error", json::array({"x"}),  // not an object: every key is missing
       "invalid args `message` for command `report_error`: command report_error missing required key message"},
  };
  // The trace shows the command and its JSON arguments for any case that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(error_of(c.cmd, c.args), c.want);
  }
}

TEST_F(Dispatch, ExtraKeysAreIgnored) {
  setenv("VAULT_DEV", "demo", 1);
  // The extra key "unused" and a null path are both ignored. dev_flags answers with VAULT_DEV's
  // raw value.
  auto r = call("dev_flags", {{"unused", 1}, {"path", nullptr}});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(r->value(), "demo");
}

TEST_F(Dispatch, OptionalTextNullAndMissingAreAlike) {
  // For a path that is optional, a missing key and an explicit null must give the same outcome,
  // whether that is a value or an error.
  for (const char* cmd : {"vault_info", "vault_versions"}) {
    SCOPED_TRACE(cmd);
    auto missing = call(cmd, json::object());
    auto null = call(cmd, {{"path", nullptr}});
    ASSERT_TRUE(missing && null);
    ASSERT_EQ(missing->has_value(), null->has_value());
    if (missing->has_value())
      EXPECT_EQ(missing->value(), null->value());
    else
      EXPECT_EQ(missing->error(), null->error());
  }
}

TEST_F(Dispatch, JsonValueArgumentOnlyNeedsToBePresent) {
  // null is a value: it reaches the body, which gives its own message.
  std::string e = error_of("settings_update", {{"patch", nullptr}});
  EXPECT_EQ(e.find("invalid args"), std::string::npos) << e;
}

TEST_F(Dispatch, ReaderWording) {
  // Floats keep a decimal point (5.0). Strings are shown JSON-quoted with escapes.
  EXPECT_EQ(describe_unexpected(json(5.0)), "floating point `5.0`");
  EXPECT_EQ(describe_unexpected(json("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(invalid_type(json(true), "u32"), "invalid type: boolean `true`, expected u32");
  EXPECT_EQ(not_built("vault_save").error(), "「vault_save」尚未实现");
}


// A vault write that its disk does not answer holds up only the vault's lane:
// a recovery copy into the data folder and an export to another place answer
// at once, while what must see that write (the vault's facts, a write held to
// its content) still waits for it, in order.
TEST_F(Dispatch, AVaultWriteThatDoesNotAnswerHoldsUpNeitherRecoveryCopiesNorExports) {
  using namespace std::chrono_literals;
  // The vault starts with known bytes, whose content_token is later used as the expected content
  // of a held write.
  const auto vault = dir_ / "vault.kdbx";
  {
    std::ofstream(vault) << "vault bytes";
  }
  // Until release is set, the task posted below blocks the file queue, standing in for a disk that
  // does not answer. The future is shared so the lambda can copy it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A write of the vault, sent and not answered.
  open_vault::open_file().writing(dir_);
  // This task holds the queue; anything the dispatcher routes behind it waits until release.
  file_queue::post([released] { released.wait(); });

  // The promise is held through a shared_ptr because std::promise cannot be copied; this keeps the
  // callback copyable. EXPECT_TRUE checks that the name was handled; the answer arrives later
  // through the future.
  const auto answers_soon = [](std::string_view name, const json& args) {
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto got = answered->get_future();
    EXPECT_TRUE(dispatch_command(name, args, Managed{},
                                 Responder([answered](CommandResult r) { answered->set_value(std::move(r)); })));
    return got;
  };
  auto copy = answers_soon("vault_recover", {{"data", base64_encode("changes")}});
  // Ready within 3s means the copy did not queue behind the blocked task.
  ASSERT_EQ(copy.wait_for(3s), std::future_status::ready) << "the recovery copy waited behind the vault";
  auto copied = copy.get();
  ASSERT_TRUE(copied) << copied.error();
  const std::filesystem::path copy_path = copied->get<std::string>();
  // The recovery copy is written straight into the data folder.
  EXPECT_EQ(copy_path.parent_path(), dir_);
  auto listed = answers_soon("vault_recoveries", json::object());
  ASSERT_EQ(listed.wait_for(3s), std::future_status::ready);
  // The listing also answers at once and sees exactly the one copy just made.
  EXPECT_EQ(listed.get()->size(), 1u);

  // The export goes to a path that is not the vault, in a subfolder with a non-ASCII file name.
  const auto exported_to = dir_ / "elsewhere" / "副本.kdbx";
  std::filesystem::create_directories(exported_to.parent_path());
  auto exported = answers_soon("vault_write", {{"data", base64_encode("a copy")}, {"path", exported_to.string()}});
  ASSERT_EQ(exported.wait_for(3s), std::future_status::ready) << "the export waited behind the vault";
  EXPECT_TRUE(exported.get());

  // Both of these concern the vault file itself, so both must wait behind the blocked write.
  auto info = answers_soon("vault_info", {{"path", vault.string()}});
  auto held = answers_soon("vault_write", {{"data", base64_encode("restored")}, {"path", vault.string()},
                                           {"expected", content_token("vault bytes")}});
  // After 300ms the info is still pending. The held write needs only a 0ms check, since that time
  // has already passed.
  EXPECT_EQ(info.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);
  // Unblocking the queue lets both waiting commands answer.
  release.set_value();
  ASSERT_EQ(info.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  // The held write succeeds because the vault still holds "vault bytes"; the copy and the export
  // left it untouched.
  EXPECT_TRUE(held.get());
  // Waits for the queue to empty, so no queued task is still running when TearDown removes the
  // folder.
  EXPECT_TRUE(file_queue::drain(5s));
}

}  // namespace
