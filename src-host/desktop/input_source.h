#pragma once
// Keyboard input-source switching for password fields: under a Chinese input
// method "!" types the full-width "！", which silently makes a master password
// wrong. While a password field has the focus the keyboard goes to an
// ASCII-capable source; afterwards the user's source comes back. Every
// failure is silent. All of this runs on the main thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class AppHandle;

namespace input_source {

// An input source of the backend (an XKB layout group here).
using Source = std::int32_t;

// The system's input sources, as this module needs them.
struct Backend {
  virtual ~Backend() = default;
  virtual std::optional<Source> current() = 0;
  // The ASCII-capable source the system would use now.
  virtual std::optional<Source> current_ascii_capable() = 0;
  // None when the property cannot be read (counts as not ASCII-capable).
  virtual std::optional<bool> is_ascii_capable(Source s) = 0;
  // None when the id cannot be read.
  virtual std::optional<std::string> id(Source s) = 0;
  // True when the source is now selected.
  virtual bool select(Source s) = 0;
};

// The source to give back: filled by the first switch since the last restore.
struct SavedSource {
  std::mutex mutex;
  std::optional<Source> held;
  bool holds();
};

// The process's slot.
extern SavedSource SAVED_SOURCE;

// Longest id that is read; a longer one reads as the empty text.
inline constexpr std::size_t MAX_ID_BYTES = 255;

std::string input_source_id(Backend& b, Source s);
std::string current_input_source_id(Backend& b);

// Whether the keyboard was switched.
bool switch_to_ascii(Backend& b, SavedSource& saved);
void restore_input_source(Backend& b, SavedSource& saved);
void apply_ascii_input(Backend& b, SavedSource& saved, bool on);

// The process's backend, set once at start-up (none: every call does nothing).
void use_backend(Backend* b);
Backend* backend();

// "ascii_input": hands the switch (on) or the restore (off) to the main
// thread and returns; the outcome is never reported.
void ascii_input(AppHandle& app, bool on);

// The development probe's steps (main thread): prints its four "[input]"
// lines with pauses that hold the main thread.
void probe_input_source(Backend& b, SavedSource& saved);

// The probe thread's body: waits 2 s, hands the probe to the main thread.
void input_probe_thread(AppHandle& app, Backend& b);

}  // namespace input_source
