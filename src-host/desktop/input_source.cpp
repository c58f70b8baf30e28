#include "desktop/input_source.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/app_handle.h"

namespace input_source {

SavedSource SAVED_SOURCE;

namespace {
std::atomic<Backend*> the_backend{nullptr};
}

void use_backend(Backend* b) { the_backend.store(b); }
Backend* backend() { return the_backend.load(); }

void ascii_input(AppHandle& app, bool on) {
  app.run_on_main([on] {
    if (Backend* b = backend()) apply_ascii_input(*b, SAVED_SOURCE, on);
  });
}

bool SavedSource::holds() {
  std::lock_guard guard(mutex);
  return held.has_value();
}

std::string input_source_id(Backend& b, Source s) {
  auto raw = b.id(s);
  if (!raw) return {};
  // Only the text up to a first zero byte counts, like a C string.
  std::string id = raw->substr(0, raw->find('\0'));
  if (raw->size() > MAX_ID_BYTES) return {};
  return id;
}

std::string current_input_source_id(Backend& b) {
  auto cur = b.current();
  if (!cur) return {};
  return input_source_id(b, *cur);
}

bool switch_to_ascii(Backend& b, SavedSource& saved) {
  auto current = b.current();
  if (!current) return false;
  if (b.is_ascii_capable(*current).value_or(false)) return false;
  auto ascii = b.current_ascii_capable();
  if (!ascii) return false;
  if (input_source_id(b, *ascii) == input_source_id(b, *current)) return false;
  {
    // Keep the first source replaced since the last restore: a second switch
    // (the user picked another non-ASCII source meanwhile) keeps the original.
    std::lock_guard guard(saved.mutex);
    if (!saved.held) saved.held = *current;
  }
  if (b.select(*ascii)) return true;
  {
    // A failed switch forgets the held source, so a later restore does nothing.
    std::lock_guard guard(saved.mutex);
    saved.held.reset();
  }
  return false;
}

void restore_input_source(Backend& b, SavedSource& saved) {
  std::optional<Source> held;
  {
    std::lock_guard guard(saved.mutex);
    held.swap(saved.held);
  }
  if (held) b.select(*held);
}

void apply_ascii_input(Backend& b, SavedSource& saved, bool on) {
  if (on)
    switch_to_ascii(b, saved);
  else
    restore_input_source(b, saved);
}

namespace {

// One write per line, so that no other output lands inside it.
void line(const std::string& text) {
  std::fputs((text + '\n').c_str(), stdout);
  std::fflush(stdout);
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

}  // namespace

void probe_input_source(Backend& b, SavedSource& saved) {
  restore_input_source(b, saved);
  pause();
  line(fmt::format("[input] 起始 {}", current_input_source_id(b)));
  pause();
  const bool switched = switch_to_ascii(b, saved);
  line(fmt::format("[input] enter switched={}", switched));
  pause();
  const std::string held_id = current_input_source_id(b);
  const bool holds = saved.holds();
  line(fmt::format("[input] 持有时 {}（有还原目标={}）", held_id, holds));
  pause();
  restore_input_source(b, saved);
  pause();
  line(fmt::format("[input] 还原后 {}", current_input_source_id(b)));
}

void input_probe_thread(AppHandle& app, Backend& b) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  app.run_on_main([&b] { probe_input_source(b, SAVED_SOURCE); });
}

}  // namespace input_source
