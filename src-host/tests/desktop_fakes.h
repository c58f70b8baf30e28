#pragma once
// Hand-moved clock and a recording application handle for the desktop
// services' tests.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/context.h"
#include "desktop/clock.h"

struct FakeClock final : desktop::Clock {
  desktop::Instant t = desktop::Instant{} + std::chrono::hours(1);
  desktop::Instant now() const override { return t; }
  void advance(std::chrono::nanoseconds d) { t += d; }
};

struct FakeApp final : AppHandle {
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  std::vector<std::string> opened;
  std::string open_error;  // non-empty: the opener fails with it
  PackageInfo info{"Kestrelane 密码管理", "1.2.2", {1, 2, 2}, "", "", "", ""};

  void run_on_main(std::function<void()> task) override { task(); }
  std::function<void()> on_emit;  // runs at each send, before it is recorded
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (on_emit) on_emit();
    events.emplace_back(std::string(event), payload.dump());
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    if (!open_error.empty()) return std::unexpected(open_error);
    opened.push_back(url);
    return {};
  }
  const PackageInfo& package() const override { return info; }
  std::vector<bool> quit_answers;
  void answer_quit(bool now) override { quit_answers.push_back(now); }
};

// Whether `m` is held by someone (the caller included) right now. Asked from
// another thread: a thread may not try a mutex it already holds.
inline bool is_held(std::mutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.try_lock();
    if (got) m.unlock();
  }).join();
  return !got;
}
