#pragma once
// The embedded page: a table generated at build time from the built page
// folder (scripts/gen-assets.mjs), each file brotli-compressed.
#include <cstddef>
#include <vector>

namespace assets {

struct Asset {
  const char* path;            // exact request path, e.g. "/index.html"
  const unsigned char* data;   // brotli-compressed bytes
  std::size_t stored;          // compressed size
  std::size_t served;          // size once decompressed
};

const std::vector<Asset>& table();

}  // namespace assets
