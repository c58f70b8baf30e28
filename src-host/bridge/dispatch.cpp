#include "bridge/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>

#include "core/app_handle.h"
#include "core/wipe.h"
#include "desktop/clipboard.h"
#include "desktop/input_source.h"
#include "desktop/lock.h"
#include "desktop/update.h"
#include "vault/backup.h"
#include "settings/config.h"
#include "desktop/diagnostics.h"
#include "desktop/kdf.h"
#include "core/file_queue.h"
#include "core/files.h"
#include "settings/data_folder.h"
#include "settings/vault_path.h"
#include "vault/recovery.h"
#include "vault/vault.h"
#include "vault/vault_move.h"
#include "vault/open_file.h"
#include "core/utf8.h"

using nlohmann::json;
using nlohmann::ordered_json;

std::string unknown_command_message(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

CommandResult not_built(std::string_view name) {
  return std::unexpected(fmt::format("「{}」尚未实现", name));
}

namespace {
constexpr std::uint64_t INVALID_TEXT_SUBTYPE = 0x7e;
}  // namespace

nlohmann::json invalid_text_marker() { return json::binary({}, INVALID_TEXT_SUBTYPE); }

bool is_invalid_text(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == INVALID_TEXT_SUBTYPE;
}

namespace {

// Argument decoding, one rule per type of the command table.
struct Args {
  std::string_view cmd;
  const json& obj;

  std::unexpected<std::string> reject(std::string_view key, const std::string& reason) const {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason));
  }
  std::unexpected<std::string> missing(std::string_view key) const {
    return reject(key, fmt::format("command {} missing required key {}", cmd, key));
  }
  const json* find(std::string_view key) const {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  // The key's value (nullptr when it is absent). A value that is not valid
  // text is refused under its key, by every rule alike.
  std::expected<const json*, std::string> lookup(std::string_view key) const {
    const json* v = find(key);
    if (v && is_invalid_text(*v)) return reject(key, NOT_TEXT);
    return v;
  }

  std::expected<std::uint32_t, std::string> u32(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v) return missing(key);
    if (!v->is_number_integer()) return reject(key, invalid_type(*v, "u32"));
    // The reader keeps non-negative integers unsigned, but a value built in
    // code may be a signed one: judge by the number, not its storage.
    if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)
      return reject(key, invalid_value(*v, "u32"));
    auto n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return reject(key, invalid_value(*v, "u32"));
    return static_cast<std::uint32_t>(n);
  }

  std::expected<bool, std::string> boolean(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v) return missing(key);
    if (!v->is_boolean()) return reject(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto ref = text_ref(key);
    if (!ref) return std::unexpected(ref.error());
    return ref->get();
  }

  // text() without a copy, for a secret: valid while the arguments live.
  std::expected<std::reference_wrapper<const std::string>, std::string> text_ref(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v) return missing(key);
    if (!v->is_string()) return reject(key, invalid_type(*v, "a string"));
    return std::cref(v->get_ref<const std::string&>());
  }

  // The vault's bytes: base64 text, or the bytes themselves (an
  // ArrayBuffer from the page, many times faster across the bridge). Both
  // are used in place: valid while the arguments live, the whole body.
  struct Data {
    const std::string* base64 = nullptr;
    std::string_view bytes;
  };
  std::expected<Data, std::string> data(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v) return missing(key);
    if (v->is_binary()) {
      const auto& b = v->get_binary();
      return Data{nullptr, std::string_view(reinterpret_cast<const char*>(b.data()), b.size())};
    }
    if (!v->is_string()) return reject(key, invalid_type(*v, "a string"));
    return Data{&v->get_ref<const std::string&>(), {}};
  }

  // A secret that crosses the bridge XOR-masked: the bytes of `key` (base64)
  // combined with the mask under `mask_key` (base64, as long), so that
  // neither text the script engine keeps of the call is the secret. Without
  // the mask, `key` is the plain text itself.
  std::expected<wipe::WipedString, std::string> secret(std::string_view key, std::string_view mask_key) const {
    auto given = text_ref(key);
    if (!given) return std::unexpected(given.error());
    if (!find(mask_key)) {
      wipe::WipedString plain;
      plain.reserve(given->get().size());
      plain.append(given->get());
      return plain;
    }
    auto mask_text = text_ref(mask_key);
    if (!mask_text) return std::unexpected(mask_text.error());
    auto masked = base64_decode(given->get());
    if (!masked) return reject(key, masked.error());
    const wipe::WipedString bytes(std::move(*masked));
    auto mask = base64_decode(mask_text->get());
    if (!mask) return reject(mask_key, mask.error());
    const wipe::WipedString pad(std::move(*mask));
    if (pad.size() != bytes.size()) return reject(mask_key, "the mask is not as long as the value");
    wipe::WipedString out;
    out.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<char>(bytes[i] ^ pad[i]);
    return out;
  }

  // A boolean that may be left out (or null): false.
  std::expected<bool, std::string> optional_boolean(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) return reject(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
  }

  // A string, or null, or the key left out (the last two alike).
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return reject(key, invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  // optional_text for a location: a text with a NUL byte is refused here,
  // before any body could hand it to the system (which would cut it there).
  std::expected<std::optional<std::string>, std::string> optional_path(std::string_view key) const {
    auto t = optional_text(key);
    if (t)
      if (auto ok = files::refuse_nul(*t); !ok) return std::unexpected(ok.error());
    return t;
  }
  std::expected<std::string, std::string> path_text(std::string_view key) const {
    auto t = text(key);
    if (t)
      if (auto ok = files::refuse_nul(*t); !ok) return std::unexpected(ok.error());
    return t;
  }

  // Any JSON value, but the key must be present.
  std::expected<json, std::string> value(std::string_view key) const {
    const auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    const json* v = *found;
    if (!v) return missing(key);
    return *v;
  }
};

// Binds `var` to the decoded argument or answers the argument rejection.
#define ARG(var, rule, ...)                                   \
  auto var##_decoded = a.rule(__VA_ARGS__);                   \
  if (!var##_decoded) return std::unexpected(var##_decoded.error()); \
  [[maybe_unused]] auto& var = *var##_decoded;

// A body that answers at once (on the thread that runs it).
using Body = CommandResult (*)(const Args&, const Managed&);
// A body that answers later through its responder. It must decode its
// arguments before it returns: `Args` does not outlive the call.
using LaterBody = void (*)(const Args&, const Managed&, Responder);

// ---- desktop: auto-lock ---------------------------------------------------
CommandResult lock_arm(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(minutes, u32, "minutes");
  ARG(lockOnSleep, boolean, "lockOnSleep");
  if (!m.lock) return not_built("lock_arm");
  return autolock::arm(*m.lock, minutes, lockOnSleep);
}
CommandResult lock_configure(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(minutes, u32, "minutes");
  ARG(lockOnSleep, boolean, "lockOnSleep");
  if (!m.lock) return not_built("lock_configure");
  return autolock::configure(*m.lock, minutes, lockOnSleep);
}
CommandResult lock_disarm(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.lock) return not_built("lock_disarm");
  return autolock::disarm(*m.lock);
}
CommandResult lock_activity(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.lock) return not_built("lock_activity");
  return autolock::activity(*m.lock);
}
CommandResult lock_status(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.lock) return not_built("lock_status");
  return autolock::status(*m.lock);
}
CommandResult lock_label(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(reason, text, "reason");
  return nlohmann::ordered_json(autolock::label(reason));
}

// ---- desktop: pasteboard clearing ----------------------------------------
CommandResult clipboard_arm(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.clipboard) return not_built("clipboard_arm");
  return clipboard::arm(*m.clipboard);
}
CommandResult clipboard_disarm(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.clipboard) return not_built("clipboard_disarm");
  return clipboard::disarm(*m.clipboard);
}
CommandResult clipboard_clear_now(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.clipboard) return not_built("clipboard_clear_now");
  return clipboard::clear_now(*m.clipboard);
}
CommandResult clipboard_configure(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(seconds, u32, "seconds");
  if (!m.clipboard) return not_built("clipboard_configure");
  return clipboard::configure(*m.clipboard, seconds);
}
CommandResult clipboard_status(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.clipboard) return not_built("clipboard_status");
  return clipboard::status(*m.clipboard);
}
// The copy is a secret: the page sends it masked (`text` with `mask`), and
// the one plain copy here is wiped when the call ends, as are the arguments.
CommandResult clipboard_copy(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(text, secret, "text", "mask");
  std::optional<ordered_json> answer;
  if (m.clipboard) answer = clipboard::copy(*m.clipboard, text);
  if (!m.clipboard) return not_built("clipboard_copy");
  if (!answer) return std::unexpected(std::string("剪贴板没有接受这次复制"));
  return std::move(*answer);
}

// ---- desktop: input source, links, version --------------------------------
CommandResult ascii_input(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(on, boolean, "on");
  if (!m.app) return not_built("ascii_input");
  input_source::ascii_input(*m.app, on);
  return nullptr;
}
CommandResult open_entry_url(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(url, text, "url");
  if (!m.app) return not_built("open_entry_url");
  if (auto r = update::open_entry_url(*m.app, url); !r) return std::unexpected(r.error());
  return nullptr;
}
CommandResult open_external(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(url, text, "url");
  if (!m.app) return not_built("open_external");
  if (auto r = update::open_external(*m.app, url); !r) return std::unexpected(r.error());
  return nullptr;
}
CommandResult app_version(const Args&, [[maybe_unused]] const Managed& m) {
  if (!m.app) return not_built("app_version");
  return update::app_version(*m.app);
}
CommandResult app_quit(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(now, boolean, "now");
  if (!m.app) return not_built("app_quit");
  m.app->answer_quit(now);
  return nullptr;
}

// ---- vault file ------------------------------------------------------------
CommandResult vault_info(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(path, optional_path, "path");
  return ::vault_info(path);
}
CommandResult vault_read(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(path, optional_path, "path");
  ARG(binary, optional_boolean, "binary");
  return ::vault_read(path, binary);
}
CommandResult vault_write(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(data, data, "data");
  ARG(path, optional_path, "path");
  ARG(expected, optional_text, "expected");
  const Expected want{expected, false};
  return data.base64 ? ::vault_write(*data.base64, path, want) : ::vault_write_bytes(data.bytes, path, want);
}
// ---- the backup mirror's own lane ------------------------------------------
// A copy into the backup folder runs on that folder's mirror lane
// (file_queue.h), so that a folder on a network store that stopped
// answering holds up neither the next save, nor any other file, nor the
// copies into a folder chosen since. Its call answers once the copy is
// recorded (on the files lane, the one writer of the settings file), or
// after MIRROR_WAIT with the copy reported as not answering, which is
// recorded too: the copy goes on and records itself when it ends. While an
// earlier copy into the folder is already that late, the answer comes at
// once.
constexpr std::chrono::seconds MIRROR_WAIT{5};

using RunAnswer = std::function<CommandResult(const backup::BackupRun&)>;

void mirror_then_answer(const std::filesystem::path& data_dir, const std::filesystem::path& vault, bool manual,
                        const std::optional<std::string>& before, const std::optional<backup::Given>& given,
                        const config::AppConfig& settings, RunAnswer answer, Responder respond) {
  const std::string dir = settings.backupDir.value_or("");
  const long seconds = static_cast<long>(MIRROR_WAIT.count());
  // Set by the copy before it posts its record: a late note after it would
  // undo what the record says.
  auto copied_yet = std::make_shared<std::atomic<bool>>(false);
  auto late = [data_dir, dir, seconds, settings, answer, respond, copied_yet] {
    respond(answer(backup::unanswered_run(settings, dir, seconds)));
    file_queue::post([data_dir, dir, seconds, copied_yet] {
      if (!copied_yet->load()) backup::record_unanswered(data_dir, dir, seconds);
    });
  };
  if (file_queue::mirror_stalled(dir, MIRROR_WAIT)) late();
  else file_queue::after(MIRROR_WAIT, late);
  file_queue::post_mirror(dir, [data_dir, vault, manual, before, given, dir, answer, respond, copied_yet] {
    auto copied = std::make_shared<backup::Mirrored>(
        backup::mirror_copy(data_dir, vault, manual, system_wall_clock(), before, given, dir));
    copied_yet->store(true);
    file_queue::post([data_dir, copied, answer, respond] {
      respond(answer(backup::record_mirror(data_dir, std::move(*copied))));
    });
  });
}

// The vault's version and write on the files lane, then its mirror as above.
void vault_save(const Args& a, [[maybe_unused]] const Managed& m, Responder respond) {
  const auto saved = [&]() -> std::expected<SavedLocally, Failure> {
    ARG(data, data, "data");
    ARG(path, optional_path, "path");
    ARG(expected, optional_text, "expected");
    ARG(keep_theirs, optional_boolean, "keepTheirs");
    const Expected want{expected, keep_theirs};
    const WallClock& clock = system_wall_clock();
    if (!data.base64) return save_locally(data.bytes, path, clock, want);
    auto bytes = decoded_data(*data.base64);
    if (!bytes) return std::unexpected(bytes.error());
    return save_locally(*bytes, path, clock, want);
  }();
  if (!saved) {
    respond(std::unexpected(saved.error()));
    return;
  }
  RunAnswer answer = [saved = *saved](const backup::BackupRun& run) -> CommandResult { return save_answer(saved, run); };
  if (auto skipped = backup::skipped_run(saved->settings, false)) {
    respond(answer(*skipped));
    return;
  }
  mirror_then_answer(saved->data_dir, saved->target, false, saved->before, backup::Given{saved->content, saved->token},
                     saved->settings, std::move(answer), respond);
}
CommandResult vault_set_path(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(path, optional_path, "path");
  return ::vault_set_path(path);
}
CommandResult vault_default_path(const Args&, [[maybe_unused]] const Managed& m) {
  return ::vault_default_path();
}
CommandResult vault_versions(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(path, optional_path, "path");
  return ::vault_versions(path);
}
CommandResult vault_move_check(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(dir, path_text, "dir");
  return ::vault_move_check(dir);
}
CommandResult vault_move(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(dir, path_text, "dir");
  ARG(expected, optional_text, "expected");
  return ::vault_move(dir, m.app, expected);
}
CommandResult vault_recover(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(data, data, "data");
  return data.base64 ? recovery::recover_command(*data.base64) : recovery::recover_bytes_command(data.bytes);
}
CommandResult vault_recoveries(const Args&, [[maybe_unused]] const Managed& m) {
  return recovery::recoveries_command();
}

// ---- backup mirror ---------------------------------------------------------
// Asked for on the files lane, so that it mirrors what the saves before it wrote.
void backup_run(const Args& a, [[maybe_unused]] const Managed& m, Responder respond) {
  const auto manual = a.boolean("manual");
  if (!manual) {
    respond(std::unexpected(manual.error()));
    return;
  }
  const auto data_dir = paths::app_data_dir();
  const auto settings = config::settings_of(data_dir).get();
  RunAnswer answer = [](const backup::BackupRun& run) -> CommandResult { return backup::write_backup_run(run); };
  if (auto skipped = backup::skipped_run(settings, *manual)) {
    respond(answer(*skipped));
    return;
  }
  mirror_then_answer(data_dir, paths::vault_path(), *manual, std::nullopt, std::nullopt, settings, std::move(answer),
                     respond);
}
CommandResult backup_status(const Args&, [[maybe_unused]] const Managed& m) {
  return backup::backup_status_command();
}

// ---- settings --------------------------------------------------------------
CommandResult settings_get(const Args&, [[maybe_unused]] const Managed& m) {
  return config::settings_get();
}
CommandResult settings_update(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(patch, value, "patch");
  return config::settings_update(patch);
}
CommandResult settings_choices(const Args&, [[maybe_unused]] const Managed& m) {
  return config::settings_choices();
}

// ---- diagnostics -----------------------------------------------------------
CommandResult report_boot(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(report, text, "report");
  return diagnostics::report_boot(report);
}
CommandResult report_error(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(message, text, "message");
  return diagnostics::report_error(message);
}
CommandResult dev_flags(const Args&, [[maybe_unused]] const Managed& m) {
  return diagnostics::dev_flags();
}
CommandResult dev_password(const Args&, [[maybe_unused]] const Managed& m) {
  return diagnostics::dev_password();
}

// ---- key derivation ----------------------------------------------------------
// The unlock card asks, while it waits for the password, for the block memory
// of the vault's derivation to be made ready: the first faults of fresh
// memory cost more than the derivation's own work. The page reads the memory
// from the vault's header and names it in KiB, as the derivation will.
// Answers the bytes being made ready, 0 for none (more memory than is held
// ahead, or than the system can spare).
CommandResult argon2_prepare(const Args& a, [[maybe_unused]] const Managed& m) {
  ARG(memoryKiB, u32, "memoryKiB");
  return ordered_json{{"bytes", kdf::prepare(std::size_t{memoryKiB} * 1024)}};
}

// Bytes of a base64 argument, as a secret; the decoder's copy is wiped.
std::expected<kdf::Secret, std::string> secret_arg(const Args& a, std::string_view key,
                                                   const std::string& text) {
  auto bytes = base64_decode(text);
  if (!bytes) return a.reject(key, bytes.error());
  kdf::Secret out(*bytes);
  wipe::text(*bytes);
  return out;
}

std::expected<kdf::Params, std::string> argon2_params(const Args& a) {
  ARG(password, text_ref, "password");
  ARG(salt, text_ref, "salt");
  ARG(memoryKiB, u32, "memoryKiB");
  ARG(iterations, u32, "iterations");
  ARG(parallelism, u32, "parallelism");
  ARG(type, text, "type");
  ARG(version, u32, "version");
  ARG(length, u32, "length");
  if (type != "d" && type != "id") return a.reject("type", invalid_value(json(type), "\"d\" or \"id\""));
  kdf::Params p;
  // Masked by the page as the copied text is (`passwordMask`), or plain base64.
  std::expected<kdf::Secret, std::string> pw = std::unexpected(std::string());
  if (a.find("passwordMask")) {
    auto bytes = a.secret("password", "passwordMask");
    pw = bytes ? std::expected<kdf::Secret, std::string>(kdf::Secret(*bytes)) : std::unexpected(bytes.error());
  } else {
    pw = secret_arg(a, "password", password);
  }
  if (!pw) return std::unexpected(pw.error());
  auto s = secret_arg(a, "salt", salt);
  if (!s) return std::unexpected(s.error());
  p.password = std::move(*pw);
  p.salt = std::move(*s);
  p.memoryKiB = memoryKiB;
  p.iterations = iterations;
  p.parallelism = parallelism;
  p.type = type == "d" ? kdf::Type::d : kdf::Type::id;
  p.version = version;
  p.length = length;
  return p;
}

// Derives on the derivation worker and answers from there; parameters out
// of bounds are answered at once, before anything runs.
void argon2_derive(const Args& a, [[maybe_unused]] const Managed& m, Responder respond) {
  auto params = argon2_params(a);
  if (!params) {
    respond(std::unexpected(params.error()));
    return;
  }
  // The key goes back masked when the page sends a mask as long as the key.
  std::shared_ptr<kdf::Secret> key_mask;
  if (a.find("keyMask")) {
    auto mask = a.text_ref("keyMask");
    auto bytes = mask ? base64_decode(mask->get()) : std::expected<std::string, std::string>(std::unexpected(mask.error()));
    if (!bytes || bytes->size() != params->length) {
      if (bytes) wipe::text(*bytes);
      respond(a.reject("keyMask", bytes ? "the mask is not as long as the key" : bytes.error()));
      return;
    }
    key_mask = std::make_shared<kdf::Secret>(*bytes);
    wipe::text(*bytes);
  }
  kdf::derive_async(std::move(*params), [respond, key_mask](std::expected<kdf::Secret, std::string> key) {
    if (!key) {
      respond(std::unexpected(key.error()));
      return;
    }
    if (key_mask)
      for (std::size_t i = 0; i < key->size(); ++i) key->data()[i] ^= key_mask->data()[i];
    // Built in place: the responder wipes the answer once it is given.
    ordered_json answer = {{"key", nullptr}};
    answer["key"] = base64_encode(key->view());
    respond(std::move(answer));
  });
}

#undef ARG

// Where a body runs: on the caller's thread (the main loop), or on a file
// lane because it touches the file system: the vault's, or the data
// folder's for the settings file and the recovery copies, which must not
// wait behind a vault write whose disk stopped answering.
enum class Runs { Here, FileWorker, DataWorker };

struct Route {
  std::string_view name;
  Body body;
  Runs runs = Runs::Here;
  LaterBody later = nullptr;  // instead of `body`

  constexpr Route(std::string_view n, Body b, Runs r = Runs::Here) : name(n), body(b), runs(r) {}
  constexpr Route(std::string_view n, LaterBody l, Runs r = Runs::Here) : name(n), body(nullptr), runs(r), later(l) {}
};
constexpr Runs FILES = Runs::FileWorker;
constexpr Runs DATA = Runs::DataWorker;

// Table order; names compared as exact bytes. The one place that knows how
// many commands there are: the assertion below is what a new command changes.
constexpr Route ROUTES[] = {
    {"lock_arm", lock_arm},
    {"lock_configure", lock_configure},
    {"lock_disarm", lock_disarm},
    {"lock_activity", lock_activity},
    {"lock_status", lock_status},
    {"lock_label", lock_label},
    {"clipboard_arm", clipboard_arm},
    {"clipboard_disarm", clipboard_disarm},
    {"clipboard_clear_now", clipboard_clear_now},
    {"clipboard_configure", clipboard_configure},
    {"clipboard_status", clipboard_status},
    {"clipboard_copy", clipboard_copy},
    {"ascii_input", ascii_input},
    {"open_entry_url", open_entry_url},
    {"open_external", open_external},
    {"app_version", app_version},
    {"app_quit", app_quit},
    {"vault_info", vault_info, FILES},
    {"vault_read", vault_read, FILES},
    {"vault_write", vault_write, FILES},
    {"vault_save", vault_save, FILES},
    {"vault_set_path", vault_set_path, FILES},
    {"vault_default_path", vault_default_path, FILES},
    {"vault_versions", vault_versions, FILES},
    {"vault_move_check", vault_move_check, FILES},
    {"vault_move", vault_move, FILES},
    {"vault_recover", vault_recover, DATA},
    {"vault_recoveries", vault_recoveries, DATA},
    {"argon2_derive", argon2_derive},
    {"argon2_prepare", argon2_prepare},
    {"backup_run", backup_run, FILES},
    {"backup_status", backup_status, DATA},
    {"settings_get", settings_get, DATA},
    {"settings_update", settings_update, DATA},
    {"settings_choices", settings_choices},
    {"report_boot", report_boot},
    {"report_error", report_error},
    {"dev_flags", dev_flags},
    {"dev_password", dev_password},
};
static_assert(std::size(ROUTES) == 39);

}  // namespace

std::span<const std::string_view> command_names() {
  static const auto names = [] {
    std::array<std::string_view, std::size(ROUTES)> n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = ROUTES[i].name;
    return n;
  }();
  return names;
}

// A fault in a body is the call's answer, never a crash of the process.
static CommandResult run_body(const Route& route, const json& args, const Managed& managed) {
  try {
    return route.body(Args{route.name, args}, managed);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("命令执行失败（{}）", e.what()));
  }
}

namespace {

// The lane of a body that runs on one. An export ("vault_write" to a named
// place, held to no content of the vault's) writes elsewhere than the
// vault, most of all when the vault's disk stopped answering and the user
// is offered a copy: it goes on the lane of the folder it writes into,
// which waits neither for the vault's disk nor for an export to another
// one. A write held to the vault's content replaces the vault and keeps the
// vault's order.
struct Lane {
  file_queue::Lane lane = file_queue::Lane::Files;
  // The folder whose own lane takes the job (an export, a look away from
  // the vault's folder); none: `lane`.
  std::optional<std::string> folder;

  void post(std::function<void()> job) const {
    if (folder) file_queue::post_export(*folder, std::move(job));
    else file_queue::post(std::move(job), lane);
  }
};

Lane lane_of(const Route& route, const json& args) {
  if (route.runs == Runs::DataWorker) return {file_queue::Lane::Data, std::nullopt};
  if (route.name == "vault_write" && args.is_object()) {
    const auto named = [&](const char* key) {
      const auto it = args.find(key);
      return it != args.end() && !it->is_null();
    };
    const auto path = args.find("path");
    if (named("path") && !named("expected") && path->is_string())
      return {file_queue::Lane::Files, export_folder_of(path->get<std::string>())};
  }
  if ((route.name == "vault_save" || route.name == "vault_write") && args.is_object()) {
    const auto path = args.find("path");
    if (path != args.end() && path->is_string())
      open_vault::open_file().writing(export_folder_of(path->get<std::string>()));
  }
  // The default place is the data folder's, never the vault's disk.
  if (route.name == "vault_default_path") return {file_queue::Lane::Data, std::nullopt};
  // A look at a file that is not where the vault lies (another vault
  // offered in a dialog, a copy on another disk) goes on the lane of its
  // folder: a vault disk that stopped answering does not hold it, nor does
  // it hold the vault's work. A look into the vault's own folder keeps the
  // vault's order (a read asked after a save sees that save).
  if ((route.name == "vault_info" || route.name == "vault_read" || route.name == "vault_versions") &&
      args.is_object()) {
    const auto path = args.find("path");
    if (path != args.end() && path->is_string() && !utf8::trim_space(path->get<std::string>()).empty()) {
      const std::string folder = export_folder_of(path->get<std::string>());
      if (!folder.empty() && !open_vault::open_file().holds_one(folder)) return {file_queue::Lane::Files, folder};
    }
  }
  return {};
}

}  // namespace

bool dispatch_command(std::string_view name, json args, const Managed& managed, Responder respond) {
  auto it = std::find_if(std::begin(ROUTES), std::end(ROUTES),
                         [&](const Route& r) { return r.name == name; });
  if (it == std::end(ROUTES)) return false;
  const Route& route = *it;
  // The arguments may hold a secret or a vault's bytes: wiped once the body is done with them.
  if (route.later && route.runs == Runs::Here) {
    route.later(Args{route.name, args}, managed, respond);
    wipe::json(args);
  } else if (route.later) {
    const auto lane = lane_of(route, args);
    lane.post([&route, args = std::move(args), managed, respond]() mutable {
      try {
        route.later(Args{route.name, args}, managed, respond);
      } catch (const std::exception& e) {
        respond(std::unexpected(fmt::format("命令执行失败（{}）", e.what())));
      }
      wipe::json(args);
    });
  } else if (route.runs == Runs::Here) {
    respond(run_body(route, args, managed));
    wipe::json(args);
  } else {
    const auto lane = lane_of(route, args);
    lane.post([&route, args = std::move(args), managed, respond]() mutable {
      respond(run_body(route, args, managed));
      wipe::json(args);
    });
  }
  return true;
}

std::optional<CommandResult> dispatch_command(std::string_view name, const json& args,
                                              const Managed& managed) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  if (!dispatch_command(name, args, managed,
                        Responder([answer](CommandResult r) { answer->set_value(std::move(r)); })))
    return std::nullopt;
  return future.get();
}
