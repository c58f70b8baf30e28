#pragma once
// Argon2 key derivation for the page, with the reference sources' optimised
// core built once per instruction set (AVX-512, AVX2, SSSE3, SSE2; the plain
// reference core elsewhere) and the fastest one the processor offers chosen
// once at run time. Debian's libargon2 is the plain build, markedly slower.
//
// The page's own WebAssembly Argon2 is slow (one thread) and, in this
// webview, now and then wrong; the host derives instead. Every derivation
// runs on a worker thread with as many threads as its lanes, never on the
// GTK main thread, and one at a time: a new request supersedes one still
// running (the page sends a new one only after the previous one settled or
// was cancelled).
//
// A superseded derivation cannot be stopped inside Argon2, so it is
// answered "已取消" at once, drops to the idle scheduling class (its later
// threads inherit that) so the new one gets the processors, runs out, and
// its key is wiped unused. At most one such leftover is kept running beside
// the new derivation; a second one makes the newest wait for the oldest.
//
// Block memory comes from an anonymous mapping aligned to 2 MiB with
// transparent huge pages advised (ignored where the kernel refuses); Argon2
// wipes it before handing it back, and it is unmapped. The program
// keeps no warm mapping between derivations: measured (bench/kdf/memory.mjs)
// it gains nothing a fresh mapping does not; keep_warm and prewarm are there
// for that bench and its tests. What does pay is taking the first faults of
// fresh memory off the derivation's path: they cost more than the
// derivation's own work on these virtual machines, so the unlock card has
// the memory of the vault's derivation made ready while it waits (prepare).
//
// Nothing of the inputs or the key is ever logged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdf {

// Bytes that are wiped when they go away (password, salt, key).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  explicit Secret(std::size_t size);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  void wipe();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class Type { d, id };

struct Params {
  Secret password;
  Secret salt;
  std::uint32_t memoryKiB = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  Type type = Type::id;
  std::uint32_t version = 0x13;
  std::uint32_t length = 32;
};

// The bounds every real client stays inside; the engine uses the same.
inline constexpr std::uint32_t MIN_PARALLELISM = 1;
inline constexpr std::uint32_t MAX_PARALLELISM = 256;
inline constexpr std::uint32_t MIN_MEMORY_PER_LANE_KIB = 8;
inline constexpr std::uint32_t MAX_MEMORY_KIB = 4194304;  // 4 GiB
inline constexpr std::uint32_t MIN_ITERATIONS = 1;
inline constexpr std::uint32_t MAX_ITERATIONS = 100000;
inline constexpr std::uint32_t MIN_SALT_BYTES = 8;
inline constexpr std::uint32_t MAX_SALT_BYTES = 1024;
inline constexpr std::uint32_t MIN_LENGTH = 4;
inline constexpr std::uint32_t MAX_LENGTH = 1024;

// "密钥派生参数超出范围：{parameter} = {value}（允许 {min}–{max}）"
std::string out_of_range(std::string_view parameter, std::uint64_t value, std::uint64_t min,
                         std::uint64_t max);
// The version is a choice of two, not a range: "…（允许 16 或 19）".
std::string version_refused(std::uint64_t value);

// The first parameter out of bounds, in the order version, parallelism,
// memoryKiB, iterations, salt (its length), length.
std::expected<void, std::string> check(const Params& p);

// Derives on the calling thread (tests; the worker). Refuses out-of-range
// parameters before touching memory, and block memory beyond what the system
// has available (the kernel would otherwise kill the program halfway through
// its page faults): "内存不够派生这个密钥：需要 {} MiB，系统可用 {} MiB". The
// password and salt are wiped.
std::expected<Secret, std::string> derive(Params p);

// The Argon2 builds the program carries, in order of preference; whether
// this processor runs one; the one derive() uses (the first that runs).
std::vector<std::string_view> builds();
bool runs_here(std::string_view build);
std::string_view chosen_build();
// derive() with a named build (tests, benches); one the processor cannot
// run is refused: "这台电脑不能运行 Argon2 的 {} 版本".
std::expected<Secret, std::string> derive(Params p, std::string_view build);

// What the system can give without swapping (MemAvailable), in bytes;
// nullopt when unknown (then nothing is refused). Replaceable for tests.
using AvailableMemory = std::function<std::optional<std::uint64_t>()>;
void set_available_memory(AvailableMemory probe);

// "已取消": the answer of a superseded derivation.
inline constexpr const char* CANCELLED = "已取消";

using Done = std::function<void(std::expected<Secret, std::string>)>;

// The one derivation queue of the process. Refusals are answered before
// this returns; everything else on the worker thread.
void derive_async(Params p, Done done);

// Whether the block memory of a finished derivation is kept (wiped) for
// the next one of the same size, and dropping what is kept.
void keep_warm(bool on);
void release_warm();
// Maps and touches `bytes` of block memory now and keeps it for the next
// derivation of that size (keep_warm must be on).
void prewarm(std::size_t bytes);
// Bytes currently kept warm (0 when none).
std::size_t warm_bytes();

// Block memory made ready for a derivation about to come (the unlock card
// waiting for its password): mapped and faulted in on a thread of its own,
// a few MiB per step so that no other thread waits on the process's memory
// map for longer than a step, then kept in the warm slot for the next
// derivation of exactly `bytes`, at most for `hold`, after which it is
// unmapped. A derivation of that size that starts while it is still being
// faulted in takes it as it is. It holds only zeros until a derivation takes
// it. One at a time: a call for another size first drops what an earlier
// one made or is still making, then judges what the system has left; a
// second call for the same size restarts the hold. None larger than
// MAX_PREPARED_BYTES or half of what the system has available. Answers the
// bytes being made ready, 0 when refused.
inline constexpr std::size_t MAX_PREPARED_BYTES = std::size_t{1} << 30;
inline constexpr std::chrono::milliseconds PREPARED_HOLD = std::chrono::minutes(2);
std::size_t prepare(std::size_t bytes, std::chrono::milliseconds hold = PREPARED_HOLD);

// For tests: superseded derivations still running, and a look at block
// memory as Argon2 gives it back (before it is kept or unmapped).
std::size_t leftovers();
using ReleaseObserver = std::function<void(const std::uint8_t* memory, std::size_t bytes)>;
void set_release_observer(ReleaseObserver observer);

}  // namespace kdf
