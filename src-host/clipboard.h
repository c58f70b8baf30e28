#pragma once
// Timed clearing of a copied secret. The page writes the copy itself and then
// arms the timer; the host clears only while the pasteboard's change count
// still equals the one read at arming, so it never wipes what another program
// (or a later copy) put there.
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop.h"

namespace clipboard {

// The system pasteboard as this module needs it. change_count() goes up on
// every write or clear by anyone; clear() drops the content.
struct Pasteboard {
  virtual ~Pasteboard() = default;
  virtual std::int64_t change_count() = 0;
  virtual void clear() = 0;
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
