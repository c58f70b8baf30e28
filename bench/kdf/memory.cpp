// Where the host's derivation time goes, by how its block memory is had.
// Built and driven by bench/kdf/memory.mjs; one mode per process, so the
// first derivation of each run is a cold one.
//
//   memory MODE KIB RUNS      prints one line of milliseconds per run
//   MODE: mapped   the host's path (fresh 2 MiB-aligned mapping, huge pages advised)
//         warm     the same, the wiped mapping kept for the next run
//         malloc   libargon2's own allocation (no callbacks)
//         touched  mapped, after touching (and unmapping) as much memory once
//         prewarm  warm, with the kept mapping made and touched beforehand
//                  (what keeping one while the unlock view waits would give)
#include <argon2.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kdf.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const auto kib = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int runs = std::atoi(argv[3]);
  kdf::keep_warm(mode == "warm" || mode == "prewarm");
  if (mode == "touched") {
    const std::size_t bytes = std::size_t{kib} * 1024;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    madvise(p, bytes, MADV_HUGEPAGE);
    std::memset(p, 1, bytes);
    munmap(p, bytes);
  }
  if (mode == "prewarm") kdf::prewarm(std::size_t{kib} * 1024);
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (mode == "malloc") {
      std::vector<std::uint8_t> out(32);
      const char pw[] = "composite-key-stand-in";
      const char salt[] = "kestrelane-bench-salt-32-bytes!!";
      if (argon2id_hash_raw(3, kib, 4, pw, std::strlen(pw), salt, std::strlen(salt), out.data(), 32) != ARGON2_OK)
        return 1;
    } else {
      kdf::Params p;
      p.password = kdf::Secret(std::string_view("composite-key-stand-in"));
      p.salt = kdf::Secret(std::string_view("kestrelane-bench-salt-32-bytes!!"));
      p.memoryKiB = kib;
      p.iterations = 3;
      p.parallelism = 4;
      if (!kdf::derive(std::move(p))) return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f\n", ms);
  }
  return 0;
}
