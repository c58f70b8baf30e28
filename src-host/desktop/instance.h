#pragma once
// One running copy of the program per data folder. Two copies on one folder
// would each write the vault from what they read at their own start, and
// the later save would drop the other's entries without a word; so a start
// on a folder another copy holds brings that copy's window to the front
// instead and ends.
//
// The hold is an flock on LOCK_NAME in the data folder: the kernel releases
// it when the holder ends in any way, so the file a crashed copy leaves
// never blocks. The holder listens on SOCKET_NAME beside it (a Unix socket
// only its owner may use; no session bus needed), where a later start asks
// it to raise its window. Different data folders run side by side.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

class AppHandle;

namespace instance {

inline constexpr const char* LOCK_NAME = ".kestrelane.lock";
inline constexpr const char* SOCKET_NAME = ".kestrelane.sock";

// How long a later start waits for the holder's answer: long enough for a
// holder that is itself still starting (its window not up yet).
inline constexpr std::chrono::milliseconds ANSWER_WAIT{10'000};

// How often the holder looks whether its folder is still there: a data
// folder removed while the program runs (its next save makes it again)
// would otherwise leave the lock on a file no later start can see, and a
// second copy would run beside this one.
inline constexpr std::chrono::milliseconds RENEW_EVERY{500};

// The data folder held by this process. Ending the hold removes the socket,
// then releases the lock.
class Hold {
 public:
  Hold(std::filesystem::path dir, int lock_fd, int listen_fd, std::filesystem::path socket_path);
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  ~Hold();

  // Answers the requests of later starts from now on, on a thread of its
  // own: each runs `raise` on the main thread of `app`, and the asker is
  // answered once it has run. Requests that came before wait until then.
  // Callers of another user are refused. The same thread renews the hold
  // every RENEW_EVERY.
  void serve(AppHandle& app, std::function<void()> raise);

  // When the lock file is no longer the one held (the folder, or the file,
  // was removed): makes the folder and the lock file again, takes the lock
  // and listens again, so that a later start still finds this copy. Whether
  // the hold is in place afterwards (false when another copy took the new
  // lock first). Called by the serving thread; by others only before serve.
  bool renew();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Another copy holds the folder and brought its window to the front.
struct Raised {
  pid_t pid = 0;
};
// Another copy holds the folder and did not answer within the wait.
struct Unanswered {
  std::string why;
};
// The folder could not be made, or its lock not taken: nothing guards it.
struct Unguarded {
  std::string why;
};

using Claim = std::variant<Hold, Raised, Unanswered, Unguarded>;

// Takes the hold of `dir` (made when missing) for this process, or asks the
// copy holding it to raise its window. Asks again until `wait` has passed
// while the holder is not listening yet; takes the hold should the holder
// end meanwhile.
Claim claim(const std::filesystem::path& dir, std::chrono::milliseconds wait = ANSWER_WAIT);

}  // namespace instance
