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

void serve_requests(int listen_fd, int wake_fd, AppHandle* app, const std::function<void()>& raise) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLNVAL)) != 0) return;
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

}  // namespace

Hold::Hold(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

Hold::Hold(Hold&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      wake_{std::exchange(other.wake_[0], -1), std::exchange(other.wake_[1], -1)},
      socket_path_(std::move(other.socket_path_)),
      server_(std::move(other.server_)) {}

Hold::~Hold() {
  if (server_.joinable()) {
    const char stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    server_.join();
  }
  for (int fd : {wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    // Before the lock goes: a later holder's socket is never removed.
    ::close(listen_fd_);
    (void)::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Hold::serve(AppHandle& app, std::function<void()> raise) {
  if (listen_fd_ < 0 || server_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  server_ = std::thread([listen_fd = listen_fd_, wake_fd = wake_[0], app = &app, raise = std::move(raise)] {
    pthread_setname_np(pthread_self(), "instance");
    serve_requests(listen_fd, wake_fd, app, raise);
  });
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
      return Hold(lock.release(), listen_fd, socket_path);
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
