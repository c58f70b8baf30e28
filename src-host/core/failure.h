#pragma once
// A command's failure as it crosses the bridge: the sentence the user reads
// and, beside it, the kinds the page tells apart. The page chooses its words
// by the kinds; the sentence, which names paths, is only ever shown.
//
// Made from a plain text wherever a failure is just a sentence, so every
// std::expected<T, std::string> converts to one without a word changed.
//
// The system errors a sentence tells of cross beside it as numbers: a
// folder may be called "x(os error 2)", so the page never reads a number
// out of the sentence. Sentences are put together from the system's words
// in many places and on many threads (a backup's copy on its folder's lane,
// its record on the files lane), so every such word that the program makes
// is noted (files::os_error_text), and a failure made from a sentence takes
// the numbers of the noted words that stand in it. A path would have to
// hold an error's whole words, number and all, to pass for one.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The kinds a failure can carry. The page knows the same names (errors.ts).
namespace failure_kind {
// Another program wrote the vault file since this one last read or wrote it.
inline constexpr const char* VAULT_CHANGED = "vault-changed";
// The move refused the folder before anything moved: the sentence says why.
inline constexpr const char* MOVE_BLOCKED = "move-blocked";
// A copy on another disk did not read back as the original.
inline constexpr const char* MOVE_VERIFY = "move-verify";
// After a failed move, some files could not be put back where they were.
inline constexpr const char* NOT_RETURNED = "not-returned";
// A replacing write kept another program's content as a copy before it
// failed: `kept_copy` names the copy, which the next try finds again.
inline constexpr const char* THEIRS_KEPT = "theirs-kept";
}  // namespace failure_kind

// A system error that a failure's sentence tells of: its number, and its
// words as they stand in the sentence ("No space left on device (os error 28)").
struct SystemError {
  int code = 0;
  std::string text;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

namespace system_errors {
// How many distinct words are remembered: the system has some 130 numbers,
// each with one text in the process's language.
inline constexpr std::size_t KEPT = 256;

struct Noted {
  std::mutex mutex;
  std::vector<SystemError> words;
};
inline Noted& noted() {
  static Noted n;
  return n;
}

// Notes the words of a system error that the program is putting into a sentence.
inline void note(int code, const std::string& text) {
  auto& n = noted();
  std::lock_guard lock(n.mutex);
  for (const auto& e : n.words) {
    if (e.code == code && e.text == text) return;
  }
  if (n.words.size() >= KEPT) n.words.erase(n.words.begin());
  n.words.push_back(SystemError{code, text});
}

// The noted system errors whose words stand in `sentence`, in the order in
// which they first stand there. Words that the program never made (a path
// that reads "x(os error 2)") give nothing.
inline std::vector<SystemError> named_in(std::string_view sentence) {
  if (sentence.find("os error") == std::string_view::npos) return {};  // no system words at all: the common case
  auto& n = noted();
  std::vector<std::pair<std::size_t, SystemError>> found;
  std::lock_guard lock(n.mutex);
  for (const auto& e : n.words) {
    const auto at = sentence.find(e.text);
    if (at != std::string_view::npos) found.emplace_back(at, e);
  }
  std::ranges::stable_sort(found, {}, &std::pair<std::size_t, SystemError>::first);
  std::vector<SystemError> out;
  for (auto& [at, e] : found) out.push_back(std::move(e));
  return out;
}
// As the page reads them: [{"code": N, "text": its words}, ...].
inline nlohmann::ordered_json to_json(const std::vector<SystemError>& errors) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : errors) out.push_back({{"code", e.code}, {"text", e.text}});
  return out;
}
}  // namespace system_errors

struct Failure {
  std::string message;
  std::vector<std::string> kinds;  // the first is the failure's own kind
  // With THEIRS_KEPT: the copy's path, as the sentence shows it. The page
  // takes it from here, never out of the sentence.
  std::string kept_copy;
  // The system errors the sentence tells of, in its order.
  std::vector<SystemError> system;

  Failure() = default;
  Failure(std::string text)  // NOLINT: a plain sentence is a failure
      : message(std::move(text)), system(system_errors::named_in(message)) {}
  Failure(const char* text) : Failure(std::string(text)) {}  // NOLINT
  Failure(std::string text, std::string kind) : Failure(std::move(text)) {
    if (!kind.empty()) kinds.push_back(std::move(kind));
  }

  // The sentence alone (tests, and callers that only report).
  friend bool operator==(const Failure& f, std::string_view text) { return f.message == text; }
  friend bool operator==(const Failure& f, const std::string& text) { return f.message == text; }
  friend bool operator==(const Failure& f, const char* text) { return f.message == text; }
  friend bool operator==(const Failure& a, const Failure& b) = default;
  friend std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.message; }
};
