#pragma once
// UTF-8 texts as the host meets them: from the page, from the settings file,
// from file names that need not be valid UTF-8.
#include <filesystem>
#include <string>
#include <string_view>

namespace utf8 {

// Removes leading and trailing Unicode white space (the White_Space property:
// ASCII blanks and line breaks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and the ideographic space U+3000).
// Inner white space is kept. Bytes that are not valid UTF-8 are not trimmed.
std::string_view trim_space(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid(std::string_view text);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// A path's text for answers and messages (lossy UTF-8 of its bytes).
std::string path_text(const std::filesystem::path& path);

}  // namespace utf8
