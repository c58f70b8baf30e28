/*
 * Zeroes buffers that held secrets with explicit_bzero, a store the compiler may not drop as dead;
 * growth and JSON values go through the same zeroing.
 */
#include "core/wipe.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

namespace wipe {

void bytes(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

void text(std::string& s) {
  // Grown to its capacity first, so that every byte of the buffer is one
  // of the string's own when it is zeroed.
  s.resize(s.capacity());
  bytes(s.data(), s.size());
  s.clear();
}

void buffer(std::vector<std::uint8_t>& v) {
  v.resize(v.capacity());
  bytes(v.data(), v.size());
  v.clear();
}

namespace {

template <typename Buffer>
void resize_buffer(Buffer& b, std::size_t size) {
  if (size > b.capacity()) {
    Buffer moved;
    // Growth at least doubles the capacity: capacity 16 grown to 20 reserves 32, grown to 40
    // reserves 40; the old buffer is wiped before the swap hands it to `moved` to be released.
    moved.reserve(std::max(size, 2 * b.capacity()));
    moved.assign(b.begin(), b.end());
    if constexpr (std::is_same_v<Buffer, std::string>) text(b); else buffer(b);
    b.swap(moved);
  }
  b.resize(size);
}

}  // namespace

void resize(std::string& s, std::size_t size) { resize_buffer(s, size); }
void resize(std::vector<std::uint8_t>& v, std::size_t size) { resize_buffer(v, size); }

namespace {

template <typename Json>
void wipe_value(Json& value) {
  if (value.is_string()) {
    text(value.template get_ref<std::string&>());
  } else if (value.is_binary()) {
    buffer(value.get_binary());
  } else if (value.is_object() || value.is_array()) {
    // Iterating an object visits only its values, so keys stay as they are.
    for (auto& item : value) wipe_value(item);
  }
  value = nullptr;
}

}  // namespace

void json(nlohmann::json& value) { wipe_value(value); }
void json(nlohmann::ordered_json& value) { wipe_value(value); }

}  // namespace wipe
