#pragma once
// The login session's "screen locked" and "on console", from systemd-logind
// over the system bus: the session's LockedHint and Active properties.
// Without logind (containers, CI) both read as unknown, which never locks.
#include "desktop/lock.h"

namespace platform {

// Keeps no state and takes no lock of its own: the lock status answer calls
// it while holding the auto-lock mutex, and no two locks are held together.
class LogindSession final : public autolock::SessionProbe {
 public:
  // Any thread; each bus call gives up after a short timeout.
  autolock::SessionFlags read() override;
};

}  // namespace platform
