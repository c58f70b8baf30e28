/*
 * Checks the Argon2 key derivation in kdf against the argon2 command-line tool and against its own
 * bounds, memory handling and request queue. Keys from every build the program carries are
 * compared byte for byte with the tool's hex output, and out-of-range parameters must be refused
 * with the same message through check, derive and derive_async. Other tests follow the block
 * memory: wiped on release, optionally kept warm, and prepared ahead within a cap and half the
 * available memory. Superseded requests are answered as cancelled. The last tests drive the same
 * work through the bridge's argon2_derive and argon2_prepare commands. Several tests change
 * process-wide kdf settings (release observer, keep-warm, available-memory source) and set them
 * back at the end.
 */
#include "desktop/kdf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

namespace {

std::string hex(const kdf::Secret& s) {
  // Each byte gives two lowercase digits, high nibble first, so 0xa5 becomes "a5", the form
  // compared with the tool's -r output.
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += digits[s.data()[i] >> 4];
    out += digits[s.data()[i] & 15];
  }
  return out;
}

// The reference: Debian's `argon2` command with the same inputs (password on
// standard input, salt as its first argument, raw hex output).
std::string native(const std::string& password, const std::string& salt, kdf::Type type,
                   std::uint32_t t, std::uint32_t kib, std::uint32_t p, std::uint32_t version,
                   std::uint32_t length) {
  // The password reaches the tool through a file named by the process id and fed on standard
  // input, so it is not part of the command line; the file is removed once the command has run.
  auto file = std::filesystem::temp_directory_path() / ("kdf-test-pw-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << password;
  // Only two versions are told apart: 0x10 is passed as "10" and anything else as "13"; the costs
  // and length go as decimal numbers.
  std::string cmd = "/usr/bin/argon2 '" + salt + "' " + (type == kdf::Type::d ? "-d" : "-id") +
                    " -t " + std::to_string(t) + " -k " + std::to_string(kib) + " -p " +
                    std::to_string(p) + " -l " + std::to_string(length) + " -v " +
                    (version == 0x10 ? "10" : "13") + " -r < " + file.string();
  std::string out;
  // If the command cannot be started the output stays empty, so the hex comparison fails instead
  // of the test stopping.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  // Trailing newlines and spaces are trimmed after the file is removed, leaving only the hex
  // digits to compare.
  std::filesystem::remove(file);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Builds Params from plain strings; version defaults to 0x13 and length to 32 bytes, the values
// most cases use.
kdf::Params params(std::string_view password, std::string_view salt, kdf::Type type,
                   std::uint32_t t, std::uint32_t kib, std::uint32_t p,
                   std::uint32_t version = 0x13, std::uint32_t length = 32) {
  kdf::Params out;
  out.password = kdf::Secret(password);
  out.salt = kdf::Secret(salt);
  out.type = type;
  out.iterations = t;
  out.memoryKiB = kib;
  out.parallelism = p;
  out.version = version;
  out.length = length;
  return out;
}

// One row of the comparison: Argon2 type, iterations t, memory in KiB, lanes p, version, key
// length in bytes, and the salt text.
struct KeyCase {
  kdf::Type type;
  std::uint32_t t, kib, p, version, length;
  const char* salt;
};

// Cases span both types, both versions, 1 to 8 lanes, 32 KiB to 262144 KiB (256 MiB) and keys of 4
// to 1024 bytes; 32 KiB with 4 lanes is 8 KiB per lane, the lower memory bound the range tests
// show.
const KeyCase KEY_CASES[] = {
    {kdf::Type::id, 1, 32, 4, 0x13, 32, "saltsalt"},  // the smallest memory for 4 lanes
    {kdf::Type::d, 3, 1024, 4, 0x13, 32, "kestrelane-salt-of-thirty-two-b!"},
    {kdf::Type::id, 3, 1024, 4, 0x13, 32, "kestrelane-salt-of-thirty-two-b!"},
    {kdf::Type::d, 2, 65536, 2, 0x13, 64, "sixteen-byte-slt"},
    {kdf::Type::id, 2, 65536, 8, 0x13, 4, "sixteen-byte-slt"},
    {kdf::Type::id, 1, 262144, 4, 0x13, 32, "kestrelane-salt-of-thirty-two-b!"},
    {kdf::Type::d, 2, 4096, 1, 0x10, 32, "version-ten-salt"},
    {kdf::Type::id, 2, 4096, 3, 0x10, 1024, "version-ten-salt"},
};

// Every build the program carries, not only the one this processor would
// get: each is compiled apart and could be wrong on its own. "" is derive()
// without a name, the chosen build.
class KdfKeys : public ::testing::TestWithParam<std::tuple<std::string, KeyCase>> {};

// Skipped rather than failed when the tool is absent or the processor lacks the build's
// instructions; the empty build name calls the one-argument derive so the automatic choice is
// compared too.
TEST_P(KdfKeys, EqualTheNativeCommand) {
  if (!std::filesystem::exists("/usr/bin/argon2")) GTEST_SKIP() << "argon2 command not installed";
  const auto& [build, c] = GetParam();
  if (!build.empty() && !kdf::runs_here(build)) GTEST_SKIP() << "this processor cannot run " << build;
  const std::string password = "correct horse battery staple";
  auto p = params(password, c.salt, c.type, c.t, c.kib, c.p, c.version, c.length);
  auto key = build.empty() ? kdf::derive(std::move(p)) : kdf::derive(std::move(p), build);
  ASSERT_TRUE(key) << key.error();
  // The key must have the requested length before its bytes are compared with the tool's.
  EXPECT_EQ(key->size(), c.length);
  EXPECT_EQ(hex(*key), native(password, c.salt, c.type, c.t, c.kib, c.p, c.version, c.length));
}

// The empty name comes first and stands for derive without a build; every named build follows,
// whether or not this processor runs it, and the test skips those it cannot.
std::vector<std::string> builds_and_chosen() {
  std::vector<std::string> out{""};
  for (auto b : kdf::builds()) out.emplace_back(b);
  return out;
}

// Every build is paired with every case; the name generator appends info.index because one build
// name repeats across all eight cases, giving names such as chosen_0 to chosen_7.
INSTANTIATE_TEST_SUITE_P(Builds, KdfKeys,
                         ::testing::Combine(::testing::ValuesIn(builds_and_chosen()),
                                            ::testing::ValuesIn(KEY_CASES)),
                         [](const auto& info) {
                           const std::string& b = std::get<0>(info.param);
                           return (b.empty() ? std::string("chosen") : b) + "_" +
                                  std::to_string(info.index);
                         });

// chosen_build must be the first entry of builds() that runs_here accepts, so the list runs from
// the most demanding build down to the baseline.
TEST(Kdf, ChoosesTheFirstBuildThisProcessorRuns) {
  const auto all = kdf::builds();
  ASSERT_FALSE(all.empty());
  // The last one is the baseline every processor of the architecture runs.
  EXPECT_TRUE(kdf::runs_here(all.back()));
  // runs_here is passed directly as the predicate; the expectation just above means the last entry
  // at least should match.
  const auto first = std::find_if(all.begin(), all.end(), kdf::runs_here);
  EXPECT_EQ(kdf::chosen_build(), *first);
#if defined(__x86_64__)
  EXPECT_EQ(all, (std::vector<std::string_view>{"avx512", "avx2", "ssse3", "sse2"}));
  // On a processor with AVX2 the choice must not fall back to ssse3.
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_NE(kdf::chosen_build(), "ssse3");
  }
#endif
  // An unknown build name is neither runnable nor usable: derive refuses it with a message naming
  // it rather than picking another build.
  EXPECT_FALSE(kdf::runs_here("mmx"));
  auto refused = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 64, 1), "mmx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "这台电脑不能运行 Argon2 的 mmx 版本");
}

// Each row sets one parameter just outside its range; memoryKiB's lower bound follows parallelism
// at 8 KiB per lane, so with 4 lanes 31 KiB is refused against 32, and with 1 lane the bound reads
// 8.
TEST(Kdf, RefusesParametersOutOfBoundsWithTheirMessage) {
  struct Case {
    std::uint32_t version, p, kib, t, saltLen, length;
    const char* want;
  };
  // Salt bounds count bytes: saltLen 7 gives a seven-byte salt and the message reports salt = 7.
  const Case cases[] = {
      {0x12, 4, 1024, 1, 32, 32, "密钥派生参数超出范围：version = 18（允许 16 或 19）"},
      {0, 4, 1024, 1, 32, 32, "密钥派生参数超出范围：version = 0（允许 16 或 19）"},
      {0x13, 0, 1024, 1, 32, 32, "密钥派生参数超出范围：parallelism = 0（允许 1–256）"},
      {0x13, 257, 1u << 20, 1, 32, 32, "密钥派生参数超出范围：parallelism = 257（允许 1–256）"},
      {0x13, 4, 31, 1, 32, 32, "密钥派生参数超出范围：memoryKiB = 31（允许 32–4194304）"},
      {0x13, 1, 4194305, 1, 32, 32, "密钥派生参数超出范围：memoryKiB = 4194305（允许 8–4194304）"},
      {0x13, 1, 4294967295u, 1, 32, 32, "密钥派生参数超出范围：memoryKiB = 4294967295（允许 8–4194304）"},
      {0x13, 4, 1024, 0, 32, 32, "密钥派生参数超出范围：iterations = 0（允许 1–100000）"},
      {0x13, 4, 1024, 100001, 32, 32, "密钥派生参数超出范围：iterations = 100001（允许 1–100000）"},
      {0x13, 4, 1024, 1, 7, 32, "密钥派生参数超出范围：salt = 7（允许 8–1024）"},
      {0x13, 4, 1024, 1, 1025, 32, "密钥派生参数超出范围：salt = 1025（允许 8–1024）"},
      {0x13, 4, 1024, 1, 32, 3, "密钥派生参数超出范围：length = 3（允许 4–1024）"},
      {0x13, 4, 1024, 1, 32, 1025, "密钥派生参数超出范围：length = 1025（允许 4–1024）"},
      // the first parameter out of bounds is the one named
      {0x11, 0, 0, 0, 0, 0, "密钥派生参数超出范围：version = 17（允许 16 或 19）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The salt is saltLen copies of 's', so only its length matters.
    std::string salt(c.saltLen, 's');
    auto p = params("pw", salt, kdf::Type::id, c.t, c.kib, c.p, c.version, c.length);
    // check reads the Params without consuming them, so p is still whole for derive_async below.
    EXPECT_EQ(kdf::check(p).error(), c.want);
    // A fresh Params is built for derive because p is kept for derive_async.
    auto derived = kdf::derive(params("pw", salt, kdf::Type::id, c.t, c.kib, c.p, c.version, c.length));
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error(), c.want);
    // Refused before the queue: answered on this thread, before returning.
    std::optional<std::string> answer;
    // The callback writes answer directly, which works only because a refused request is answered
    // on this thread before derive_async returns, as checked next.
    kdf::derive_async(std::move(p), [&](std::expected<kdf::Secret, std::string> r) {
      answer = r ? std::string("<key>") : r.error();
    });
    EXPECT_EQ(answer, std::optional<std::string>(c.want));
  }
}

// Two corners: all minimums (1 lane, 8 KiB = 8 × 1, one pass, 8-byte salt, 4-byte key) and the
// maximums of lanes, salt and key with 2048 KiB = 8 × 256; an empty password and version 0x10 are
// accepted too.
TEST(Kdf, AcceptsTheEdgesOfTheBounds) {
  for (auto [p, kib, t, saltLen, length] :
       {std::tuple{1u, 8u, 1u, 8u, 4u}, std::tuple{256u, 2048u, 1u, 1024u, 1024u}}) {
    auto key = kdf::derive(params("", std::string(saltLen, 'x'), kdf::Type::d, t, kib, p, 0x10, length));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->size(), length);
  }
}

// The release observer sees the block memory as it is handed back: 8192 KiB must come back as
// 8388608 bytes, every byte zero, with nothing kept warm by default.
TEST(Kdf, BlockMemoryComesBackWipedAndIsUnmappedOrKeptWarm) {
  std::size_t released = 0;
  bool all_zero = true;
  kdf::set_release_observer([&](const std::uint8_t* m, std::size_t n) {
    released = n;
    all_zero = std::all_of(m, m + n, [](std::uint8_t b) { return b == 0; });
  });
  auto key = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 2, 8192, 2));
  ASSERT_TRUE(key);
  EXPECT_EQ(released, 8192u * 1024u);
  EXPECT_TRUE(all_zero);
  EXPECT_EQ(kdf::warm_bytes(), 0u);

  // With keep_warm on, the 8 MiB stays mapped after the derivation and warm_bytes reports it; the
  // next derivation of the same size reuses it.
  kdf::keep_warm(true);
  auto warm1 = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 2, 8192, 2));
  EXPECT_EQ(kdf::warm_bytes(), 8192u * 1024u);
  auto warm2 = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 2, 8192, 2));
  EXPECT_TRUE(all_zero);
  ASSERT_TRUE(warm1 && warm2);
  // Both keys equal the one from fresh memory, so what an earlier derivation left in the blocks
  // does not change the result.
  EXPECT_EQ(hex(*warm1), hex(*key));  // the reused memory changes nothing
  EXPECT_EQ(hex(*warm2), hex(*key));
  // The held memory is dropped and the settings set back so later tests start from the defaults.
  kdf::release_warm();
  EXPECT_EQ(kdf::warm_bytes(), 0u);
  kdf::keep_warm(false);
  kdf::set_release_observer(nullptr);
}

// Polls until `done` holds or a while has passed.
template <typename F>
bool eventually(F done) {
  // 300 polls 20 ms apart give about six seconds, with one last check after the final sleep.
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// prepare answers the size it accepted at once, while the memory becomes ready afterwards, which
// is why warm_bytes is polled with eventually.
TEST(Kdf, PreparedMemoryIsTakenByTheNextDerivationOfItsSizeOrLetGo) {
  const std::size_t bytes = 8192u * 1024u;
  auto fresh = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 2, 8192, 2));
  ASSERT_TRUE(fresh);

  // Made ready, then taken by the derivation of that size, with the same key.
  EXPECT_EQ(kdf::prepare(bytes), bytes);
  ASSERT_TRUE(eventually([&] { return kdf::warm_bytes() == bytes; }));
  EXPECT_EQ(kdf::prepare(bytes), bytes);  // held already: only its hold starts again
  // A 1024 KiB derivation does not take the held 8 MiB; only the next 8192 KiB derivation does,
  // and its key equals the fresh one.
  auto other = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 1024, 2));
  EXPECT_EQ(kdf::warm_bytes(), bytes) << "a derivation of another size leaves it";
  auto taken = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 2, 8192, 2));
  ASSERT_TRUE(taken && other);
  EXPECT_EQ(hex(*taken), hex(*fresh));
  EXPECT_EQ(kdf::warm_bytes(), 0u) << "used once, then unmapped";

  // Unused, it goes when its hold ends; a new one replaces the old.
  EXPECT_EQ(kdf::prepare(bytes, std::chrono::milliseconds(300)), bytes);
  ASSERT_TRUE(eventually([&] { return kdf::warm_bytes() == bytes; }));
  EXPECT_TRUE(eventually([&] { return kdf::warm_bytes() == 0; }));
  EXPECT_EQ(kdf::prepare(bytes), bytes);
  ASSERT_TRUE(eventually([&] { return kdf::warm_bytes() == bytes; }));
  // Preparing 16 MiB while 8 MiB is held ends with 16 MiB warm, not 24: the new preparation
  // replaces the old.
  EXPECT_EQ(kdf::prepare(2 * bytes), 2 * bytes);
  EXPECT_TRUE(eventually([&] { return kdf::warm_bytes() == 2 * bytes; }));
  kdf::release_warm();
  EXPECT_EQ(kdf::warm_bytes(), 0u);

  // Bounded: nothing beyond the cap or half of what the system has.
  EXPECT_EQ(kdf::prepare(0), 0u);
  // One byte past MAX_PREPARED_BYTES gets 0, the answer for a refused size.
  EXPECT_EQ(kdf::prepare(kdf::MAX_PREPARED_BYTES + 1), 0u);
  // With 10 MiB reported available, half is 5 MiB: 8 MiB is refused and 4 MiB accepted.
  kdf::set_available_memory([] { return std::optional<std::uint64_t>(10u << 20); });
  EXPECT_EQ(kdf::prepare(bytes), 0u);
  EXPECT_EQ(kdf::prepare(4u << 20), 4u << 20);
  // The stub is cleared right away; the accepted 4 MiB is still made ready afterwards.
  kdf::set_available_memory(nullptr);
  EXPECT_TRUE(eventually([&] { return kdf::warm_bytes() == (4u << 20); }));
  kdf::release_warm();
}

// Resident bytes of this process.
std::size_t resident_bytes() {
  // The second field of /proc/self/statm is the resident page count, multiplied here by the page
  // size; if the file cannot be read both stay 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether the system can give `bytes` to a preparation (half of what it has).
bool room_for(std::size_t bytes) {
  // MemAvailable is given in KiB; half of it must cover the request plus 256 MiB of room, so 1 GiB
  // needs at least 2560 MiB available. Without that line the answer is false and the test skips.
  std::ifstream meminfo("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024 / 2 >= bytes + (256u << 20);
  return false;
}

// The GTK main thread maps memory as it works, and a mapping waits while
// another thread holds the process's memory map: the preparation must let
// go of it between steps, so another thread's mappings go on while it runs.
TEST(Kdf, OtherThreadsMapMemoryWhileAGibibyteIsPrepared) {
  // A whole GiB makes the preparation last long enough for many small mappings to be tried while
  // it runs.
  constexpr std::size_t GIB = std::size_t{1} << 30;
  if (!room_for(GIB)) GTEST_SKIP() << "not enough free memory for 1 GiB";
  kdf::release_warm();
  ASSERT_EQ(kdf::prepare(GIB), GIB);
  int mapped_meanwhile = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kdf::warm_bytes() != GIB && std::chrono::steady_clock::now() < until) {
    // 64 KiB is mapped and one byte written so a page is really faulted in, then unmapped; a round
    // counts only if the preparation is still under way after it.
    void* p = ::mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<volatile char*>(p)[0] = 1;
    ::munmap(p, 1 << 16);
    if (kdf::warm_bytes() != GIB) ++mapped_meanwhile;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The full size must be reached within the 60 seconds before the count is judged.
  ASSERT_EQ(kdf::warm_bytes(), GIB);
  // Held for the whole preparation, the map would let one mapping through at its end.
  EXPECT_GE(mapped_meanwhile, 10);
  kdf::release_warm();
}

// The card may ask for one size after another (vaults switched, a file
// replaced): each drops the one before it, so they never add up.
TEST(Kdf, PreparationsOfManySizesNeverHoldMoreThanOne) {
  // Eight preparations are sent without waiting, ending with 200 MiB; the largest, 256 MiB, bounds
  // what one may hold.
  constexpr std::size_t MIB = std::size_t{1} << 20;
  const std::size_t sizes[] = {64 * MIB, 96 * MIB, 128 * MIB, 160 * MIB, 192 * MIB, 224 * MIB, 256 * MIB, 200 * MIB};
  // By room_for's rule, 1500 MiB needs MemAvailable of at least 2 × (1500 + 256) = 3512 MiB.
  if (!room_for(1500 * MIB)) GTEST_SKIP() << "not enough free memory";
  kdf::release_warm();
  const std::size_t before = resident_bytes();
  for (std::size_t bytes : sizes) ASSERT_EQ(kdf::prepare(bytes), bytes);
  std::size_t peak = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The peak resident size is sampled until the last size, sizes[7], is warm.
  while (kdf::warm_bytes() != sizes[7] && std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, resident_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kdf::warm_bytes(), sizes[7]);
  // Another second: an earlier preparation left running would still grow.
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, resident_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Growth over the starting size must stay within one 256 MiB block plus 32 MiB slack; min keeps
  // the unsigned subtraction from wrapping if the resident size fell below the start.
  EXPECT_LE(peak - std::min(peak, before), 256 * MIB + 32 * MIB);
  kdf::release_warm();
  EXPECT_LE(resident_bytes(), before + 32 * MIB) << "dropped, the memory goes back";
}

// In the threadsafe style the death test re-runs the test binary for the child, which prepares 4
// MiB with a ten-minute hold and exits with 7 once that memory is warm.
TEST(Kdf, AProcessHoldingPreparedMemoryExitsWithoutWaitingForTheHold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        kdf::prepare(4u << 20, std::chrono::minutes(10));
        eventually([] { return kdf::warm_bytes() != 0; });
        std::exit(kdf::warm_bytes() == (4u << 20) ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // A hold that kept the exit waiting would take its ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

// Repeats the wipe and bounds checks through each named build this processor runs; all_zero starts
// false here, so the observer must be called for the check to pass, with 4096 KiB = 4194304 bytes.
TEST(Kdf, EveryBuildWipesItsBlockMemoryAndKeepsTheBounds) {
  for (auto build : kdf::builds()) {
    SCOPED_TRACE(build);
    if (!kdf::runs_here(build)) continue;
    std::size_t released = 0;
    bool all_zero = false;
    kdf::set_release_observer([&](const std::uint8_t* m, std::size_t n) {
      released = n;
      all_zero = std::all_of(m, m + n, [](std::uint8_t b) { return b == 0; });
    });
    EXPECT_TRUE(kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 2, 4096, 2), build));
    EXPECT_EQ(released, 4096u * 1024u);
    EXPECT_TRUE(all_zero);
    kdf::set_release_observer(nullptr);
    // An iteration count of 0 is refused with the same message whichever build is named.
    auto refused = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 0, 4096, 2), build);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "密钥派生参数超出范围：iterations = 0（允许 1–100000）");
  }
}

// With 100 MiB reported, 131072 KiB (128 MiB) is refused and 65536 KiB (64 MiB) accepted, so
// derive is not held to half the available memory as prepare is: 64 MiB passes though it is above
// 50.
TEST(Kdf, RefusesMoreBlockMemoryThanTheSystemHasAvailable) {
  kdf::set_available_memory([] { return std::optional<std::uint64_t>(100u << 20); });
  auto refused = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 131072, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "内存不够派生这个密钥：需要 128 MiB，系统可用 100 MiB");
  EXPECT_TRUE(kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 65536, 4)));
  kdf::set_available_memory([] { return std::optional<std::uint64_t>(); });  // unknown: no refusal
  EXPECT_TRUE(kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 1024, 4)));
  // nullptr goes back to asking the system.
  kdf::set_available_memory(nullptr);
  EXPECT_TRUE(kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 1024, 4)));
}

// A moved-from Secret is left empty, and wipe leaves no buffer at all, data() being nullptr.
TEST(Kdf, SecretsAreWipedWhenMovedOrDropped) {
  kdf::Secret a(std::string_view("hunter2"));
  kdf::Secret b = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.view(), "hunter2");
  b.wipe();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

// What the queue answered, collected across threads.
struct Answers {
  // got is written by callbacks that may run on other threads, so it is guarded by m and waited on
  // through cv.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> got;  // (request, key hex or message)
  // 99 marks that request 2 has not been answered; its callback replaces it with the leftover
  // count at that moment.
  std::size_t leftovers_at_second = 99;

  // The callback records the request id with the key in hex or the error text, then wakes any
  // waiter.
  kdf::Done for_request(int id) {
    return [this, id](std::expected<kdf::Secret, std::string> r) {
      std::lock_guard lock(m);
      got.emplace_back(id, r ? hex(*r) : r.error());
      if (id == 2) leftovers_at_second = kdf::leftovers();
      cv.notify_all();
    };
  }
  // Waits at most two minutes; false means fewer than n answers came.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::minutes(2), [&] { return got.size() >= n; });
  }
};

TEST(Kdf, ANewRequestSupersedesTheRunningOneWithoutWaitingForIt) {
  Answers answers;
  // Long enough to be still running when the second request comes.
  kdf::derive_async(params("pw", "saltsaltsalt", kdf::Type::id, 40, 65536, 1), answers.for_request(1));
  // 50 ms lets the first request start before the second arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto small = params("pw", "saltsaltsalt", kdf::Type::id, 1, 64, 1);
  // The expected key is computed synchronously before the second request is sent.
  auto expected = kdf::derive(params("pw", "saltsaltsalt", kdf::Type::id, 1, 64, 1));
  kdf::derive_async(std::move(small), answers.for_request(2));
  ASSERT_TRUE(answers.wait_for(2));
  {
    std::lock_guard lock(answers.m);
    ASSERT_EQ(answers.got.size(), 2u);
    // The superseded request is answered with kdf::CANCELLED, and before the new key.
    EXPECT_EQ(answers.got[0], (std::pair<int, std::string>{1, kdf::CANCELLED}));
    EXPECT_EQ(answers.got[1], (std::pair<int, std::string>{2, hex(*expected)}));
    // The superseded one was still running when the new key was answered.
    EXPECT_EQ(answers.leftovers_at_second, 1u);
  }
  // It runs out in the background, answered only once.
  for (int i = 0; i < 600 && kdf::leftovers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After up to 60 seconds of polling the superseded derivation must have ended, and still only
  // two answers exist, so request 1 never got its key as well.
  EXPECT_EQ(kdf::leftovers(), 0u);
  std::lock_guard lock(answers.m);
  EXPECT_EQ(answers.got.size(), 2u);
}

// Each request is awaited before the next is sent, so none is superseded and each gets the key a
// synchronous derive gives for its password.
TEST(Kdf, RequestsOneAfterAnotherAllGetTheirKeys) {
  Answers answers;
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    std::string pw = "pw" + std::to_string(i);
    want.push_back(hex(*kdf::derive(params(pw, "saltsaltsalt", kdf::Type::d, 1, 256, 2))));
    kdf::derive_async(params(pw, "saltsaltsalt", kdf::Type::d, 1, 256, 2), answers.for_request(10 + i));
    ASSERT_TRUE(answers.wait_for(static_cast<std::size_t>(i + 1)));
  }
  std::lock_guard lock(answers.m);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers.got[i], (std::pair<int, std::string>{10 + i, want[i]}));
}

}  // namespace

// ---- the bridge command ---------------------------------------------------------
#include "bridge/dispatch.h"
#include "vault/vault.h"

namespace {

using nlohmann::json;

// Arguments as the page sends them: password and salt base64-encoded, type "d" or "id", version as
// a decimal number such as 19 for 0x13.
json derive_args(std::string_view pw, std::string_view salt, std::uint32_t kib, std::uint32_t t,
                 std::uint32_t p, const char* type, std::uint32_t version, std::uint32_t length) {
  return {{"password", base64_encode(pw)}, {"salt", base64_encode(salt)}, {"memoryKiB", kib},
          {"iterations", t}, {"parallelism", p}, {"type", type}, {"version", version},
          {"length", length}};
}

// The password carries bytes 0x01 and 0xff to show non-text bytes pass through base64 unchanged;
// the decoded key is compared with the tool's output for both types.
TEST(Argon2DeriveCommand, AnswersTheKeyAsBase64) {
  if (!std::filesystem::exists("/usr/bin/argon2")) GTEST_SKIP() << "argon2 command not installed";
  const std::string salt = "kestrelane-salt-of-thirty-two-b!";
  for (auto [type, name] : {std::pair{kdf::Type::d, "d"}, std::pair{kdf::Type::id, "id"}}) {
    SCOPED_TRACE(name);
    auto r = dispatch_command("argon2_derive", derive_args("pw\x01\xff", salt, 2048, 2, 4, name, 19, 32), Managed{});
    // r false means no command handled the name; *r false means the command answered an error.
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "unhandled");
    auto key = base64_decode((**r)["key"].get<std::string>());
    ASSERT_TRUE(key);
    kdf::Secret s(*key);
    EXPECT_EQ(hex(s), native("pw\x01\xff", salt, type, 2, 2048, 4, 0x13, 32));
  }
}

// The page sends the password masked and a mask for the key: neither text
// of the call nor of the answer is the secret.
TEST(Argon2DeriveCommand, TakesAMaskedPasswordAndMasksTheKey) {
  const std::string salt = "kestrelane-salt-of-thirty-two-b!";
  // Each password byte is XORed with the pad byte at the same place, so 'p' (0x70) is sent as
  // 0x2a; the key mask is 32 bytes of 0x3c.
  const std::string pw = "pw\x01\xff", pad = "\x5a\xa5\x0f\xf0";
  std::string masked_pw = pw;
  for (std::size_t i = 0; i < pw.size(); ++i) masked_pw[i] ^= pad[i];
  const std::string key_mask(32, '\x3c');
  json args = derive_args(masked_pw, salt, 2048, 2, 4, "id", 19, 32);
  args["passwordMask"] = base64_encode(pad);
  args["keyMask"] = base64_encode(key_mask);
  auto plain = dispatch_command("argon2_derive", derive_args(pw, salt, 2048, 2, 4, "id", 19, 32), Managed{});
  auto masked = dispatch_command("argon2_derive", args, Managed{});
  ASSERT_TRUE(plain && *plain && masked && *masked);
  auto key = base64_decode((**plain)["key"].get<std::string>());
  auto sent = base64_decode((**masked)["key"].get<std::string>());
  ASSERT_TRUE(key && sent && sent->size() == key->size());
  // XORing the answer with keyMask again gives the unmasked call's key, so the answer is the key
  // XOR the mask.
  for (std::size_t i = 0; i < key->size(); ++i) (*sent)[i] ^= key_mask[i];
  EXPECT_EQ(*sent, *key);

  struct Case {
    const char* field;
    std::string value;
    const char* want;
  };
  // A mask whose length differs from the value's or key's is refused, as is a keyMask that is not
  // base64.
  const Case cases[] = {
      {"passwordMask", base64_encode("ab"), "invalid args `passwordMask` for command `argon2_derive`: the mask is not as long as the value"},
      {"keyMask", base64_encode("ab"), "invalid args `keyMask` for command `argon2_derive`: the mask is not as long as the key"},
      {"keyMask", "@@", "invalid args `keyMask` for command `argon2_derive`: Invalid symbol 64, offset 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    json bad = args;
    bad[c.field] = c.value;
    auto r = dispatch_command("argon2_derive", bad, Managed{});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), c.want);
  }
}

// Parse errors come first with the field named; well-formed values then meet the same range checks
// and messages as kdf::check.
TEST(Argon2DeriveCommand, RefusesBadArgumentsBeforeAnyDerivation) {
  struct Case {
    json args;
    const char* want;
  };
  const std::string salt(32, 's');
  json no_salt = derive_args("pw", salt, 1024, 1, 4, "id", 19, 32);
  no_salt.erase("salt");
  json bad_pw = derive_args("pw", salt, 1024, 1, 4, "id", 19, 32);
  // "cHc" is three characters without padding, refused as invalid padding.
  bad_pw["password"] = "cHc";
  json big = derive_args("pw", salt, 1024, 1, 4, "id", 19, 32);
  // 4294967296 is 2^32, one past the largest u32.
  big["memoryKiB"] = 4294967296u;
  // For parallelism 300, 1024 KiB would also be under 8 × 300 = 2400 KiB, yet parallelism is the
  // parameter named.
  const Case cases[] = {
      {no_salt, "invalid args `salt` for command `argon2_derive`: command argon2_derive missing required key salt"},
      {bad_pw, "invalid args `password` for command `argon2_derive`: Invalid padding"},
      {big, "invalid args `memoryKiB` for command `argon2_derive`: invalid value: integer `4294967296`, expected u32"},
      {derive_args("pw", salt, 1024, 1, 4, "i", 19, 32),
       "invalid args `type` for command `argon2_derive`: invalid value: string \"i\", expected \"d\" or \"id\""},
      {derive_args("pw", salt, 1024, 1, 300, "id", 16, 32),
       "密钥派生参数超出范围：parallelism = 300（允许 1–256）"},
      {derive_args("pw", salt, 4194305, 1, 4, "id", 19, 32),
       "密钥派生参数超出范围：memoryKiB = 4194305（允许 32–4194304）"},
      {derive_args("pw", salt, 1024, 100001, 4, "id", 19, 32),
       "密钥派生参数超出范围：iterations = 100001（允许 1–100000）"},
      {derive_args("pw", "short", 1024, 1, 4, "id", 19, 32), "密钥派生参数超出范围：salt = 5（允许 8–1024）"},
      {derive_args("pw", salt, 1024, 1, 4, "id", 19, 2048), "密钥派生参数超出范围：length = 2048（允许 4–1024）"},
      {derive_args("pw", salt, 1024, 1, 4, "id", 20, 32), "密钥派生参数超出范围：version = 20（允许 16 或 19）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = dispatch_command("argon2_derive", c.args, Managed{});
    // The outer value shows the command was handled; the inner one being false is the refusal.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), c.want);
  }
}

}  // namespace

namespace {

// memoryKiB is turned into bytes, 8192 KiB into 8388608; zero, anything past MAX_PREPARED_BYTES
// and the largest u32 are answered with 0 bytes instead of an error.
TEST(Argon2PrepareCommand, MakesReadyTheMemoryThePageNamesWithinItsBounds) {
  struct Case {
    const char* what;
    json args;
    std::uint64_t want;
  };
  const std::uint64_t most_kib = kdf::MAX_PREPARED_BYTES / 1024;
  const Case cases[] = {
      {"8 MiB", {{"memoryKiB", 8u << 10}}, 8u << 20},
      {"none", {{"memoryKiB", 0}}, 0},
      {"more than is held ahead", {{"memoryKiB", most_kib + 1}}, 0},
      {"the most a u32 of KiB names", {{"memoryKiB", 0xffffffffu}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = dispatch_command("argon2_prepare", c.args, Managed{});
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error() : "unhandled");
    EXPECT_EQ(**r, json({{"bytes", c.want}}));
  }
  // Only the 8 MiB case was accepted, so that is what becomes warm.
  EXPECT_TRUE(eventually([] { return kdf::warm_bytes() == (8u << 20); }));
  kdf::release_warm();
  // A number sent as a string is refused by its type.
  auto refused = dispatch_command("argon2_prepare", json{{"memoryKiB", "8192"}}, Managed{});
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "invalid args `memoryKiB` for command `argon2_prepare`: invalid type: string \"8192\", expected u32");
  // The path it once took names nothing to prepare.
  auto old = dispatch_command("argon2_prepare", json{{"path", "/tmp/vault.kdbx"}}, Managed{});
  ASSERT_TRUE(old && !*old);
}

}  // namespace
