#pragma once
// Zeroing what held a secret (a copied password, the key derivation's
// inputs, a vault's bytes) before the allocator gets it back: freed memory
// is handed out again as it is, so a secret left in it stays readable in
// the process for as long as nobody happens to overwrite it.
//
// A string is zeroed over its whole capacity, the bytes past its end
// included (an earlier, longer value may still lie there), and then
// emptied; a short string lives inside the object itself (small-string
// optimisation), which is zeroed the same way. What a move or a growth
// copied elsewhere is out of reach: code that holds a secret keeps it in
// one place (reserve first, move nothing that fits in the object).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wipe {

void bytes(void* data, std::size_t size);
void text(std::string& s);
void buffer(std::vector<std::uint8_t>& v);

// resize() that never leaves a copy behind: when the buffer must move, the
// old one is wiped before it is freed.
void resize(std::string& s, std::size_t size);
void resize(std::vector<std::uint8_t>& v, std::size_t size);

// Every string and byte array inside the value (not the keys: names, never
// secrets), then the value
// itself is made null.
void json(nlohmann::json& value);
void json(nlohmann::ordered_json& value);

// A string that wipes itself when it goes: what is read of a file whole
// (a vault's bytes, a copy of them). A move takes its buffer along, and the
// object moved from wipes what the small-string buffer still holds.
class WipedString : public std::string {
 public:
  WipedString() = default;
  explicit WipedString(std::string&& s) : std::string(std::move(s)) {}
  WipedString(const WipedString&) = default;
  WipedString(WipedString&&) noexcept = default;
  WipedString& operator=(const WipedString&) = default;
  WipedString& operator=(WipedString&&) noexcept = default;
  ~WipedString() { text(*this); }
};

// Wipes a string when it goes out of scope.
class OnExit {
 public:
  explicit OnExit(std::string& s) : s_(s) {}
  ~OnExit() { text(s_); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace wipe
