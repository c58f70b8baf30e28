// One running copy per data folder: the lock, the socket, the asking.
#include "desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/app_handle.h"
#include "core/files.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

namespace instance {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr std::string_view REQUEST = "raise\n";
constexpr std::string_view ANSWER = "raised ";
// A caller that connects and then says nothing is not waited for long.
constexpr int REQUEST_WAIT_MS = 2000;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The socket's address. sun_path holds 107 bytes; a folder with a longer
// path is reached through this process's own descriptor of it.
struct Address {
  sockaddr_un addr{};
  Fd dir;  // open while the address is in use
};

std::optional<Address> address_of(const fs::path& dir) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  std::string text = files::join(dir, SOCKET_NAME).native();
  if (text.size() >= sizeof a.addr.sun_path) {
    a.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.dir.get() < 0) return std::nullopt;
    text = fmt::format("/proc/self/fd/{}/{}", a.dir.get(), SOCKET_NAME);
  }
  std::memcpy(a.addr.sun_path, text.c_str(), text.size() + 1);
  return a;
}

const sockaddr* raw(const Address& a) { return reinterpret_cast<const sockaddr*>(&a.addr); }

int ms_until(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads from `fd` until a line has come, the peer closed, or the time is up.
std::optional<std::string> read_line(int fd, Deadline deadline) {
  std::string got;
  while (got.find('\n') == std::string::npos) {
    if (got.size() > 64) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n') + 1);
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The socket's mode keeps other users out; the caller's own credentials
// are checked as well, should the folder let others reach the socket
// before its mode was set.
bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

// Where the holder listens; -1 (after saying why) when it cannot: the lock
// still keeps a second copy off the folder, it only cannot be raised.
int listen_at(const fs::path& dir, const fs::path& socket_path) {
  const auto failed = [&](int e) {
    fmt::print(stderr, "[boot] 数据文件夹里的唤起入口 {} 没能打开（{}）：再次启动时不能把这个窗口带到前面\n",
               utf8::path_text(socket_path), files::os_error_text(e));
    return -1;
  };
  // Whatever is there was left by an earlier holder: the lock says it has ended.
  (void)::unlink(socket_path.c_str());
  auto address = address_of(dir);
  if (!address) return failed(errno);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed(errno);
  if (::bind(fd.get(), raw(*address), sizeof address->addr) != 0) return failed(errno);
  (void)::chmod(socket_path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return failed(errno);
  return fd.release();
}

// The holder's answer to a request: its process id; none when nobody
// listens yet or no answer came by the deadline.
struct Asked {
  std::optional<pid_t> pid;
  bool connected = false;
};

Asked ask_holder(const fs::path& dir, Deadline deadline) {
  Asked asked;
  const auto address = address_of(dir);
  if (!address) return asked;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), raw(*address), sizeof address->addr) != 0) return asked;
  asked.connected = true;
  if (!send_all(fd.get(), REQUEST)) return asked;
  const auto line = read_line(fd.get(), deadline);
  if (!line || !line->starts_with(ANSWER)) return asked;
  const std::string digits = line->substr(ANSWER.size(), line->size() - ANSWER.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
    return asked;
  asked.pid = static_cast<pid_t>(std::stol(digits));
  return asked;
}

}  // namespace

namespace {

bool same_file(int fd, const fs::path& path) {
  struct ::stat held{}, there{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

bool socket_there(const fs::path& path) {
  struct ::stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

struct Hold::State {
  fs::path dir;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // a byte on it ends the serving thread
  fs::path socket_path;
  std::mutex mutex;        // the descriptors, between renew and the end
  std::thread server;

  void serve_requests(AppHandle* app, const std::function<void()>& raise);
  bool renew();
};

void Hold::State::serve_requests(AppHandle* app, const std::function<void()>& raise) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(RENEW_EVERY.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (ready == 0 || (p[0].revents & (POLLERR | POLLNVAL)) != 0) {
      (void)renew();
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    auto client = std::make_shared<Fd>(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (client->get() < 0 || !same_user(client->get())) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS);
    if (read_line(client->get(), deadline) != REQUEST) continue;
    // Answered from the main thread after the window came up, so that the
    // asker only reports what has happened.
    app->run_on_main([raise, client] {
      raise();
      (void)send_all(client->get(), fmt::format("{}{}\n", ANSWER, ::getpid()));
    });
  }
}

Hold::Hold(fs::path dir, int lock_fd, int listen_fd, fs::path socket_path) : state_(std::make_unique<State>()) {
  state_->dir = std::move(dir);
  state_->lock_fd = lock_fd;
  state_->listen_fd = listen_fd;
  state_->socket_path = std::move(socket_path);
}

Hold::Hold(Hold&& other) noexcept = default;

Hold::~Hold() {
  if (!state_) return;
  State& s = *state_;
  if (s.server.joinable()) {
    const char stop = 0;
    (void)!::write(s.wake[1], &stop, 1);
    s.server.join();
  }
  for (int fd : {s.wake[0], s.wake[1]})
    if (fd >= 0) ::close(fd);
  std::lock_guard lock(s.mutex);
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    // Before the lock goes, and only while the lock file there is the one
    // held: a later holder's socket is never removed.
    if (same_file(s.lock_fd, files::join(s.dir, LOCK_NAME))) (void)::unlink(s.socket_path.c_str());
  }
  if (s.lock_fd >= 0) ::close(s.lock_fd);
}

void Hold::serve(AppHandle& app, std::function<void()> raise) {
  State& s = *state_;
  if (s.server.joinable()) return;
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return;
  s.server = std::thread([state = &s, app = &app, raise = std::move(raise)] {
    pthread_setname_np(pthread_self(), "instance");
    state->serve_requests(app, raise);
  });
}



bool Hold::renew() { return state_->renew(); }

bool Hold::State::renew() {
  State& s = *this;
  std::lock_guard lock(s.mutex);
  const fs::path lock_path = files::join(s.dir, LOCK_NAME);
  if (!same_file(s.lock_fd, lock_path)) {
    if (!files::create_dir_all(s.dir)) return false;
    Fd next(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (next.get() < 0 || ::flock(next.get(), LOCK_EX | LOCK_NB) != 0) {
      // Another copy holds the folder now; its socket is its own.
      if (s.listen_fd >= 0) ::close(s.listen_fd);
      s.listen_fd = -1;
      return false;
    }
    fmt::print("[boot] 数据文件夹 {} 的锁文件不见了（文件夹被移走或删掉过）：已重新建立并拿住\n",
               utf8::path_text(s.dir));
    std::fflush(stdout);
    ::close(s.lock_fd);
    s.lock_fd = next.release();
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = -1;
  }
  // The socket goes with the folder, or alone: listened for again.
  if (s.listen_fd < 0 || !socket_there(s.socket_path)) {
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    s.listen_fd = listen_at(s.dir, s.socket_path);
  }
  return true;
}

Claim claim(const fs::path& dir, std::chrono::milliseconds wait) {
  if (auto made = files::create_dir_all(dir); !made)
    return Unguarded{fmt::format("{}（{}）", utf8::path_text(dir), made.error())};
  const fs::path lock_path = files::join(dir, LOCK_NAME);
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (lock.get() < 0) return Unguarded{fmt::format("{}（{}）", utf8::path_text(lock_path), files::os_error_text(errno))};
  const Deadline deadline = std::chrono::steady_clock::now() + wait;
  bool connected = false;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      const fs::path socket_path = files::join(dir, SOCKET_NAME);
      const int listen_fd = listen_at(dir, socket_path);
      return Hold(dir, lock.release(), listen_fd, socket_path);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK)
      return Unguarded{fmt::format("{}（{}）", utf8::path_text(lock_path), files::os_error_text(e))};
    const Asked asked = ask_holder(dir, deadline);
    if (asked.pid) return Raised{*asked.pid};
    connected = connected || asked.connected;
    if (std::chrono::steady_clock::now() >= deadline)
      return Unanswered{connected ? "它收到了请求，但没有在限时内回答" : "它没有在限时内开始接收请求"};
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

}  // namespace instance
