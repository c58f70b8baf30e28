/*
 * Decodes UTF-8 one sequence at a time with utf8_sequence, which accepts only well-formed
 * sequences and tells how many bytes an invalid one spans; validation, lossy repair and trimming
 * are all loops over it.
 */
#include "core/utf8.h"

namespace utf8 {

namespace {

// Length of the well-formed sequence starting at s[i], or the length of its
// maximal invalid prefix as a negative number (at least -1).
int utf8_sequence(std::string_view s, std::size_t i, char32_t* out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  int len;
  // lo and hi bound the first continuation byte: narrowed for E0 and F0 they reject overlong
  // forms, for ED the surrogates, for F4 anything above U+10FFFF; E0 80 gives -1, since 80 is
  // below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // A sequence cut off by the end of the text counts the bytes it has, so E2 82 at the end gives
    // -2.
    if (i + k >= s.size()) return -k;
    const unsigned char t = b(i + k);
    if (t < lo || t > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
  }
  *out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const int n = utf8_sequence(text, i, &cp);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const int n = utf8_sequence(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // All -n bytes go under one U+FFFD, so each maximal invalid prefix becomes a single
      // replacement character.
      i += -n;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const int n = utf8_sequence(text, begin, &cp);
    if (n < 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    const int n = utf8_sequence(text, start, &cp);
    // The decoded sequence must end exactly at `end`; stray continuation bytes there stop the
    // trim.
    if (n < 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }

}  // namespace utf8
