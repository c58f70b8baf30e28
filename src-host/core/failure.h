#pragma once
// A command's failure as it crosses the bridge: the sentence the user reads
// and, beside it, the kinds the page tells apart. The page chooses its words
// by the kinds; the sentence, which names paths, is only ever shown.
//
// Made from a plain text wherever a failure is just a sentence, so every
// std::expected<T, std::string> converts to one without a word changed.
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Failure {
  std::string message;
  std::vector<std::string> kinds;  // the first is the failure's own kind
  // With THEIRS_KEPT: the copy's path, as the sentence shows it. The page
  // takes it from here, never out of the sentence.
  std::string kept_copy;

  Failure() = default;
  Failure(std::string text) : message(std::move(text)) {}  // NOLINT: a plain sentence is a failure
  Failure(const char* text) : message(text) {}             // NOLINT
  Failure(std::string text, std::string kind) : message(std::move(text)) {
    if (!kind.empty()) kinds.push_back(std::move(kind));
  }

  // The sentence alone (tests, and callers that only report).
  friend bool operator==(const Failure& f, std::string_view text) { return f.message == text; }
  friend bool operator==(const Failure& f, const std::string& text) { return f.message == text; }
  friend bool operator==(const Failure& f, const char* text) { return f.message == text; }
  friend bool operator==(const Failure& a, const Failure& b) = default;
  friend std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.message; }
};
