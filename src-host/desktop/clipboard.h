#pragma once
// Timed clearing of a copied secret. The host writes the copy for the page
// (or the page writes it and then arms the timer); the host clears only while
// the pasteboard's change count still equals the one read at arming, so it
// never wipes what another program (or a later copy) put there.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/clock.h"

namespace clipboard {

// The system pasteboard as this module needs it. change_count() goes up on
// every write or clear by anyone; clear() drops the content; write() puts
// `text` there as the program's own copy, marked as a secret that clipboard
// histories are not to keep (false: the system refused it). A change count
// read after write() returns includes the write.
struct Pasteboard {
  virtual ~Pasteboard() = default;
  virtual std::int64_t change_count() = 0;
  virtual void clear() = 0;
  virtual bool write(const std::string& text) = 0;
};

struct State {
  desktop::Instant armed_at{};
  std::int64_t baseline = 0;
  std::uint32_t seconds = 30;
  bool armed = false;
  bool fired = false;
};

}  // namespace clipboard

// The shared record of the commands, the watcher and the exit handler.
struct Clipboard {
  Clipboard(const desktop::Clock& clock, clipboard::Pasteboard& board)
    : clock(clock), board(board) { state.armed_at = clock.now(); }

  const desktop::Clock& clock;
  clipboard::Pasteboard& board;
  std::mutex mutex;
  clipboard::State state;
};

namespace clipboard {

// ClipboardStatus, keys in their fixed order.
nlohmann::ordered_json snapshot(Clipboard& c);

nlohmann::ordered_json arm(Clipboard& c);
// Writes the copy, then arms with the count read right after the write;
// nullopt (nothing armed) when the pasteboard refused the write.
std::optional<nlohmann::ordered_json> copy(Clipboard& c, const std::string& text);
nlohmann::ordered_json disarm(Clipboard& c);
nlohmann::ordered_json clear_now(Clipboard& c);
nlohmann::ordered_json configure(Clipboard& c, std::uint32_t seconds);
nlohmann::ordered_json status(Clipboard& c);

// Clears an armed copy that is still on the pasteboard and disarms; leaves the
// pasteboard alone when nothing was armed.
void flush(Clipboard& c);

enum class Round { Idle, Superseded, Waiting, Cleared };

// One watcher round after its sleep: read the count, decide, clear.
Round watcher_round(Clipboard& c);

// The watcher thread's body: a round every second, for ever.
[[noreturn]] void clipboard_watcher(Clipboard& c);

}  // namespace clipboard
