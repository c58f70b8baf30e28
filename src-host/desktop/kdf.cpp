#include "desktop/kdf.h"

#include "desktop/argon2/variants.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kdf {

// ---------------------------------------------------------------- Secret

Secret::Secret(std::string_view bytes) : Secret(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

Secret::Secret(std::size_t size) : size_(size) {
  if (size) data_ = new std::uint8_t[size]();
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  if (data_) {
    explicit_bzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

// ---------------------------------------------------------------- bounds

std::string out_of_range(std::string_view parameter, std::uint64_t value, std::uint64_t min,
                         std::uint64_t max) {
  return fmt::format("密钥派生参数超出范围：{} = {}（允许 {}–{}）", parameter, value, min, max);
}

std::string version_refused(std::uint64_t value) {
  return fmt::format("密钥派生参数超出范围：version = {}（允许 16 或 19）", value);
}

std::expected<void, std::string> check(const Params& p) {
  if (p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13)
    return std::unexpected(version_refused(p.version));
  if (p.parallelism < MIN_PARALLELISM || p.parallelism > MAX_PARALLELISM)
    return std::unexpected(
        out_of_range("parallelism", p.parallelism, MIN_PARALLELISM, MAX_PARALLELISM));
  // Checked after the lanes, so the lower bound below is a sound number.
  const std::uint64_t min_memory = std::uint64_t{MIN_MEMORY_PER_LANE_KIB} * p.parallelism;
  if (p.memoryKiB < min_memory || p.memoryKiB > MAX_MEMORY_KIB)
    return std::unexpected(out_of_range("memoryKiB", p.memoryKiB, min_memory, MAX_MEMORY_KIB));
  if (p.iterations < MIN_ITERATIONS || p.iterations > MAX_ITERATIONS)
    return std::unexpected(out_of_range("iterations", p.iterations, MIN_ITERATIONS, MAX_ITERATIONS));
  if (p.salt.size() < MIN_SALT_BYTES || p.salt.size() > MAX_SALT_BYTES)
    return std::unexpected(out_of_range("salt", p.salt.size(), MIN_SALT_BYTES, MAX_SALT_BYTES));
  if (p.length < MIN_LENGTH || p.length > MAX_LENGTH)
    return std::unexpected(out_of_range("length", p.length, MIN_LENGTH, MAX_LENGTH));
  return {};
}

// ---------------------------------------------------------------- block memory
//
// Argon2's callbacks carry no user pointer, so the mapping state is
// process-wide. Only one derivation allocates at a time in practice, but a
// superseded one may still hold its own mapping: every mapping is tracked
// by its base, and only the warm slot is shared.

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// What is faulted in or given back per system call. One call over a whole
// mapping holds the process's memory map for its length (seconds for 1 GiB),
// and every other thread that maps memory, the GTK main thread among them,
// waits for it; a step of two huge pages keeps that wait to a millisecond or so.
constexpr std::size_t MEMORY_STEP = 2 * HUGE_PAGE;

struct Mapping {
  void* base = nullptr;  // what mmap gave (for munmap)
  std::size_t length = 0;
  std::uint8_t* blocks = nullptr;  // 2 MiB aligned start handed to Argon2
  std::size_t size = 0;            // what Argon2 asked for
};

std::mutex g_memory_mutex;
// Threads waiting for g_memory_mutex other than a preparation's own: the
// preparation gives way to them between its steps. Otherwise its lock, taken
// again at once, could keep them out (a mutex promises no order) until the
// whole preparation is done: a derivation clicked meanwhile, a status read.
std::atomic<int> g_memory_waiters{0};

std::unique_lock<std::mutex> memory_lock() {
  g_memory_waiters.fetch_add(1);
  std::unique_lock lock(g_memory_mutex);
  g_memory_waiters.fetch_sub(1);
  return lock;
}
bool g_keep_warm = false;
Mapping g_warm;                     // zeroed memory kept for the next derivation
std::uint64_t g_warm_serial = 0;    // counts every change of g_warm
// Never destroyed: a prepared slot's hold may still wait on it when the
// program exits, and destroying a condition variable blocks until its
// waiters leave, which would keep the exit waiting for the hold to end.
std::condition_variable& g_warm_changed = *new std::condition_variable;
// The one preparation under way: its mapping, being faulted in step by step
// (each step under g_memory_mutex, so whoever takes or drops it never does
// so in the middle of a step), and its number; a new number ends it.
Mapping g_filling;
std::uint64_t g_prepare_serial = 0;
std::vector<Mapping> g_in_use;      // handed out, not yet given back
ReleaseObserver g_release_observer;

// Given back a step at a time for the same reason as it is faulted in; the
// unmap of what is left then frees nothing.
void unmap(const Mapping& m) {
  if (!m.base) return;
  auto* at = static_cast<std::uint8_t*>(m.base);
  for (std::size_t done = 0; done < m.length; done += MEMORY_STEP)
    (void)::madvise(at + done, std::min(MEMORY_STEP, m.length - done), MADV_DONTNEED);
  ::munmap(m.base, m.length);
}

// The warm slot changes only here (under g_memory_mutex), so a prepared
// slot's hold learns that it was taken or replaced.
Mapping swap_warm(Mapping next) {
  ++g_warm_serial;
  g_warm_changed.notify_all();
  return std::exchange(g_warm, next);
}

// Ends the preparation under way, if any: its mapping is handed to the
// caller (under g_memory_mutex) and its thread stops at its next step.
Mapping take_filling() {
  ++g_prepare_serial;
  return std::exchange(g_filling, Mapping{});
}

// A fresh mapping whose usable start sits on a huge-page boundary, so the
// kernel can back all of it with 2 MiB pages.
std::optional<Mapping> map_blocks(std::size_t bytes) {
  Mapping m;
  m.length = bytes + HUGE_PAGE;
  void* p = ::mmap(nullptr, m.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  m.base = p;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  m.blocks = reinterpret_cast<std::uint8_t*>(aligned);
  m.size = bytes;
  // Refused on kernels without transparent huge pages: plain pages then.
  (void)::madvise(m.blocks, bytes, MADV_HUGEPAGE);
  return m;
}

int allocate_blocks(std::uint8_t** memory, std::size_t bytes) {
  const auto lock = memory_lock();
  Mapping m;
  if (g_warm.base && g_warm.size == bytes) {
    m = swap_warm(Mapping{});
  } else if (g_filling.base && g_filling.size == bytes) {
    // Still being made ready: taken as it is, the rest faults in as Argon2
    // first writes it.
    m = take_filling();
  } else {
    auto fresh = map_blocks(bytes);
    if (!fresh) return ARGON2_MEMORY_ALLOCATION_ERROR;
    m = *fresh;
  }
  g_in_use.push_back(m);
  *memory = m.blocks;
  return ARGON2_OK;
}

void free_blocks(std::uint8_t* memory, std::size_t bytes) {
  // The library has already wiped the blocks (its clear-internal-memory
  // default, which a test holds it to), so a kept slot holds only zeros.
  if (g_release_observer) g_release_observer(memory, bytes);
  const auto lock = memory_lock();
  for (auto it = g_in_use.begin(); it != g_in_use.end(); ++it) {
    if (it->blocks != memory) continue;
    Mapping m = *it;
    g_in_use.erase(it);
    if (g_keep_warm && m.size == bytes) {
      unmap(swap_warm(m));
    } else {
      unmap(m);
    }
    return;
  }
}

}  // namespace

void set_release_observer(ReleaseObserver observer) { g_release_observer = std::move(observer); }

void keep_warm(bool on) {
  const auto lock = memory_lock();
  g_keep_warm = on;
  if (!on) unmap(swap_warm(Mapping{}));
}

void release_warm() {
  const auto lock = memory_lock();
  unmap(take_filling());
  unmap(swap_warm(Mapping{}));
}

namespace {

// Faults in `bytes` at `at` (huge pages where granted) without writing a
// byte where the kernel can; else by writing zeros, like a wiped slot.
void fault_in(std::uint8_t* at, std::size_t bytes) {
  if (::madvise(at, bytes, MADV_POPULATE_WRITE) != 0) explicit_bzero(at, bytes);
}

}  // namespace

void prewarm(std::size_t bytes) {
  auto m = map_blocks(bytes);
  if (!m) return;
  for (std::size_t done = 0; done < bytes; done += MEMORY_STEP)
    fault_in(m->blocks + done, std::min(MEMORY_STEP, bytes - done));
  const auto lock = memory_lock();
  if (!g_keep_warm) {
    unmap(*m);
    return;
  }
  unmap(swap_warm(*m));
}

namespace {

std::optional<std::uint64_t> available_now();

// Holds the slot it filled until `hold` ends, unless it was taken or
// replaced before; then it is unmapped.
void hold_warm(std::uint64_t serial, std::chrono::milliseconds hold) {
  auto lock = memory_lock();
  if (!g_warm_changed.wait_for(lock, hold, [&] { return g_warm_serial != serial; }))
    unmap(swap_warm(Mapping{}));
}

// The thread of preparation number `serial`: faults g_filling in a step at
// a time, then moves it to the warm slot and holds it there.
void fill(std::uint64_t serial, std::chrono::milliseconds hold) {
  for (std::size_t done = 0;; done += MEMORY_STEP) {
    while (g_memory_waiters.load() > 0) std::this_thread::yield();
    std::unique_lock lock(g_memory_mutex);
    if (g_prepare_serial != serial) return;  // taken or dropped meanwhile
    if (done >= g_filling.size) {
      unmap(swap_warm(take_filling()));
      const std::uint64_t warm = g_warm_serial;
      lock.unlock();
      hold_warm(warm, hold);
      return;
    }
    fault_in(g_filling.blocks + done, std::min(MEMORY_STEP, g_filling.size - done));
  }
}

}  // namespace

std::size_t prepare(std::size_t bytes, std::chrono::milliseconds hold) {
  if (bytes == 0 || bytes > MAX_PREPARED_BYTES) return 0;
  const auto lock = memory_lock();
  if (g_warm.base && g_warm.size == bytes) {
    // Already made: its hold starts again.
    ++g_warm_serial;
    g_warm_changed.notify_all();
    std::thread(hold_warm, g_warm_serial, hold).detach();
    return bytes;
  }
  if (g_filling.base && g_filling.size == bytes) return bytes;
  // One preparation's memory at a time: what an earlier one made or is
  // making goes first, and only then is the system asked what it has left.
  unmap(take_filling());
  unmap(swap_warm(Mapping{}));
  if (auto available = available_now(); available && bytes > *available / 2) return 0;
  auto m = map_blocks(bytes);
  if (!m) return 0;
  g_filling = *m;
  std::thread(fill, g_prepare_serial, hold).detach();
  return bytes;
}

std::size_t warm_bytes() {
  const auto lock = memory_lock();
  return g_warm.base ? g_warm.size : 0;
}

// ---------------------------------------------------------------- available memory

namespace {

std::optional<std::uint64_t> mem_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

std::mutex g_probe_mutex;
AvailableMemory g_available = mem_available;

std::optional<std::uint64_t> available_now() {
  std::lock_guard lock(g_probe_mutex);
  return g_available();
}

}  // namespace

void set_available_memory(AvailableMemory probe) {
  std::lock_guard lock(g_probe_mutex);
  g_available = probe ? std::move(probe) : AvailableMemory(mem_available);
}

// ---------------------------------------------------------------- builds

namespace {

struct Build {
  std::string_view name;
  int (*ctx)(argon2_context*, argon2_type);
  const char* (*message)(int);
  bool (*offered)();  // the processor has the instructions it was compiled for
};

// Fastest first (bench/README.md has the figures).
const Build BUILDS[] = {
#if defined(__x86_64__)
    {"avx512", kestrelane_argon2_ctx_avx512, kestrelane_argon2_error_message_avx512,
     [] { return __builtin_cpu_supports("avx512f") != 0; }},
    {"avx2", kestrelane_argon2_ctx_avx2, kestrelane_argon2_error_message_avx2,
     [] { return __builtin_cpu_supports("avx2") != 0; }},
    {"ssse3", kestrelane_argon2_ctx_ssse3, kestrelane_argon2_error_message_ssse3,
     [] { return __builtin_cpu_supports("ssse3") != 0; }},
    {"sse2", kestrelane_argon2_ctx_sse2, kestrelane_argon2_error_message_sse2, [] { return true; }},
#else
    {"ref", kestrelane_argon2_ctx_ref, kestrelane_argon2_error_message_ref, [] { return true; }},
#endif
};

const Build* find_build(std::string_view name) {
  for (const Build& b : BUILDS)
    if (b.name == name) return &b;
  return nullptr;
}

bool offered(const Build& b) {
  __builtin_cpu_init();
  return b.offered();
}

const Build& chosen() {
  static const Build& build = [&]() -> const Build& {
    for (const Build& b : BUILDS)
      if (offered(b)) return b;
    return BUILDS[std::size(BUILDS) - 1];
  }();
  return build;
}

}  // namespace

std::vector<std::string_view> builds() {
  std::vector<std::string_view> out;
  for (const Build& b : BUILDS) out.push_back(b.name);
  return out;
}

bool runs_here(std::string_view build) {
  const Build* b = find_build(build);
  return b && offered(*b);
}

std::string_view chosen_build() { return chosen().name; }

// ---------------------------------------------------------------- derivation

namespace {

std::expected<Secret, std::string> derive_with(const Build& build, Params p) {
  if (auto ok = check(p); !ok) return std::unexpected(ok.error());
  const std::optional<std::uint64_t> available = available_now();
  const std::uint64_t needed = std::uint64_t{p.memoryKiB} * 1024;
  if (available && needed > *available)
    return std::unexpected(fmt::format("内存不够派生这个密钥：需要 {} MiB，系统可用 {} MiB",
                                       (needed + (1 << 20) - 1) >> 20, *available >> 20));
  Secret out(p.length);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = p.length;
  ctx.pwd = p.password.data();
  ctx.pwdlen = static_cast<std::uint32_t>(p.password.size());
  ctx.salt = p.salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(p.salt.size());
  ctx.t_cost = p.iterations;
  ctx.m_cost = p.memoryKiB;
  ctx.lanes = p.parallelism;
  ctx.threads = p.parallelism;
  ctx.version = p.version;
  ctx.allocate_cbk = allocate_blocks;
  ctx.free_cbk = free_blocks;
  ctx.flags = ARGON2_FLAG_CLEAR_PASSWORD | ARGON2_FLAG_CLEAR_SECRET;
  const int rc = build.ctx(&ctx, p.type == Type::d ? Argon2_d : Argon2_id);
  p.password.wipe();
  p.salt.wipe();
  if (rc != ARGON2_OK) {
    out.wipe();
    return std::unexpected(fmt::format("Argon2 计算失败：{}", build.message(rc)));
  }
  return out;
}

}  // namespace

std::expected<Secret, std::string> derive(Params p) { return derive_with(chosen(), std::move(p)); }

std::expected<Secret, std::string> derive(Params p, std::string_view build) {
  const Build* b = find_build(build);
  if (!b || !offered(*b))
    return std::unexpected(fmt::format("这台电脑不能运行 Argon2 的 {} 版本", build));
  return derive_with(*b, std::move(p));
}

// ---------------------------------------------------------------- the queue

namespace {

struct Job {
  Params params;
  Done done;
  bool superseded = false;  // under g_queue_mutex
  bool started = false;
  pid_t tid = 0;
};

std::mutex g_queue_mutex;
std::condition_variable g_queue_changed;
std::shared_ptr<Job> g_current;  // the newest request, waiting or running
int g_leftovers = 0;             // superseded derivations still running

// The superseded run gets the processors only when nothing else wants them.
// New threads inherit the policy, and Argon2 starts fresh threads for
// every slice, so the run is slowed from its next slice on.
void demote(pid_t tid) {
  sched_param none{};
  if (::sched_setscheduler(tid, SCHED_IDLE, &none) != 0)
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
}

void run(std::shared_ptr<Job> job) {
  {
    std::unique_lock lock(g_queue_mutex);
    // Beside one leftover the new derivation starts at once; a second
    // leftover would mean three block memories at the same time.
    g_queue_changed.wait(lock, [&] { return job->superseded || g_leftovers <= 1; });
    if (job->superseded) return;  // answered when it was superseded
    job->started = true;
    job->tid = static_cast<pid_t>(::syscall(SYS_gettid));
  }
  auto result = derive(std::move(job->params));
  Done done;
  {
    std::lock_guard lock(g_queue_mutex);
    if (job->superseded) {
      --g_leftovers;
    } else {
      done = std::move(job->done);
      if (g_current == job) g_current.reset();
    }
  }
  g_queue_changed.notify_all();
  if (done) done(std::move(result));
  // A superseded run's key goes out of scope here, wiped.
}

}  // namespace

void derive_async(Params p, Done done) {
  if (auto ok = check(p); !ok) {
    done(std::unexpected(ok.error()));
    return;
  }
  auto job = std::make_shared<Job>();
  job->params = std::move(p);
  job->done = std::move(done);
  Done cancelled;
  {
    std::lock_guard lock(g_queue_mutex);
    if (auto old = std::exchange(g_current, job)) {
      old->superseded = true;
      cancelled = std::move(old->done);
      if (old->started) {
        ++g_leftovers;
        demote(old->tid);
      }
    }
  }
  g_queue_changed.notify_all();
  if (cancelled) cancelled(std::unexpected(std::string(CANCELLED)));
  std::thread(run, std::move(job)).detach();
}

std::size_t leftovers() {
  std::lock_guard lock(g_queue_mutex);
  return static_cast<std::size_t>(g_leftovers);
}

}  // namespace kdf
