// Where the host's derivation time goes, by how its block memory is had.
// Built and driven by bench/kdf/memory.mjs; one mode per process, so the
// first derivation of each run is a cold one.
//
//   memory MODE KIB RUNS [BUILD]   prints one line of milliseconds per run
//   BUILD: one of kdf::builds() (default: the one the program chooses)
//   MODE: mapped   the host's path (fresh 2 MiB-aligned mapping, huge pages advised)
//         warm     the same, the wiped mapping kept for the next run
//         malloc   Argon2's own allocation (no callbacks), of the chosen build
//         touched  mapped, after touching (and unmapping) as much memory once
//         prewarm  warm, with the kept mapping made and touched beforehand
//                  (what keeping one while the unlock view waits would give)
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/argon2/variants.h"
#include "desktop/kdf.h"

// The chosen build's own entry, for Argon2's own allocation.
static int (*chosen_ctx())(argon2_context*, argon2_type) {
  const auto name = kdf::chosen_build();
#if defined(__x86_64__)
  if (name == "avx512") return kestrelane_argon2_ctx_avx512;
  if (name == "avx2") return kestrelane_argon2_ctx_avx2;
  if (name == "ssse3") return kestrelane_argon2_ctx_ssse3;
  return kestrelane_argon2_ctx_sse2;
#else
  return kestrelane_argon2_ctx_ref;
#endif
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string mode = argv[1];
  const auto kib = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int runs = std::atoi(argv[3]);
  const std::string build = argc == 5 ? argv[4] : std::string(kdf::chosen_build());
  if (!kdf::runs_here(build)) return 3;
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
      argon2_context ctx{};
      ctx.out = out.data();
      ctx.outlen = 32;
      ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pw));
      ctx.pwdlen = static_cast<std::uint32_t>(std::strlen(pw));
      ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt));
      ctx.saltlen = static_cast<std::uint32_t>(std::strlen(salt));
      ctx.t_cost = 3;
      ctx.m_cost = kib;
      ctx.lanes = ctx.threads = 4;
      ctx.version = ARGON2_VERSION_13;
      if (chosen_ctx()(&ctx, Argon2_id) != ARGON2_OK) return 1;
    } else {
      kdf::Params p;
      p.password = kdf::Secret(std::string_view("composite-key-stand-in"));
      p.salt = kdf::Secret(std::string_view("kestrelane-bench-salt-32-bytes!!"));
      p.memoryKiB = kib;
      p.iterations = 3;
      p.parallelism = 4;
      if (!kdf::derive(std::move(p), build)) return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f\n", ms);
  }
  return 0;
}
