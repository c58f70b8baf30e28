/*
 * Tests the window geometry logic through fakes. decide_restore turns a saved geometry and the
 * monitors into a Restore with a kind, a geometry and a log line. restore_window applies that
 * Restore to a WindowPort and reports on two streams. handle_exit flushes the clipboard, reads the
 * window back and saves it through a SettingsPort. The fakes log every setter call as text and let
 * each query be made to fail, so a test checks both the order of calls and the printed lines. The
 * last test runs exits against a real settings file while another thread changes the same
 * settings.
 */
#include "desktop/window.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "desktop/clipboard.h"
#include "desktop_fakes.h"
#include "tests/vault_fixture.h"
#include "settings/config.h"

#include <atomic>
#include <thread>

namespace {

using config::Geometry;
using window::Rect;
using Kind = window::Restore::Kind;

TEST(window_restore, DecisionTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const Rect m1440{0, 0, 1440, 900};
  // Each case gives the saved geometry, the monitors in logical points, and the kind, applied
  // geometry and message expected.
  struct Case {
    const char* name;
    std::optional<Geometry> saved;
    std::vector<Rect> monitors;
    Kind kind;
    Geometry applied;
    std::string message;
  } cases[] = {
      {"no saved value", std::nullopt, {m1440}, Kind::Nothing, {}, "没有可用的保存值"},
      {"width 0", Geometry{0, 0, 0, 700}, {m1440}, Kind::Nothing, {}, "没有可用的保存值"},
      {"negative height", Geometry{0, 0, 900, -1}, {m1440}, Kind::Nothing, {}, "没有可用的保存值"},
      {"not finite", Geometry{inf, 0, 900, 700}, {m1440}, Kind::Nothing, {}, "没有可用的保存值"},
      {"NaN", Geometry{0, 0, std::nan(""), 700}, {m1440}, Kind::Nothing, {}, "没有可用的保存值"},
      {"too small: clamped up", Geometry{100, 100, 700, 400}, {m1440}, Kind::SizeAndPosition,
       {100, 100, 860, 560}, "恢复上次的位置 100,100 与尺寸 860×560"},
      {"wider than any monitor: the widest", Geometry{0, 0, 3000, 700},
       {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}}, Kind::SizeAndPosition, {0, 0, 2560, 700},
       "恢复上次的位置 0,0 与尺寸 2560×700"},
      {"no monitors: at least the minimum", Geometry{10, 10, 700, 900}, {}, Kind::SizeOnly,
       {0, 0, 860, 900}, "上次的位置已不可用，只恢复尺寸 860×900"},
      {"100 points overlap: size only", Geometry{1340, 100, 1000, 700}, {m1440}, Kind::SizeOnly,
       {0, 0, 1000, 700}, "上次的位置已不可用，只恢复尺寸 1000×700"},
      {"120 points overlap: position", Geometry{1320, 100, 1000, 700}, {m1440},
       Kind::SizeAndPosition, {1320, 100, 1000, 700}, "恢复上次的位置 1320,100 与尺寸 1000×700"},
      {"overlap on the left edge", Geometry{-880, 100, 1000, 700}, {m1440},
       Kind::SizeAndPosition, {-880, 100, 1000, 700}, "恢复上次的位置 -880,100 与尺寸 1000×700"},
      {"10 points above the top", Geometry{100, -10, 1000, 700}, {m1440}, Kind::SizeOnly,
       {0, 0, 1000, 700}, "上次的位置已不可用，只恢复尺寸 1000×700"},
      {"top at bottom - 40: visible", Geometry{100, 860, 1000, 700}, {m1440},
       Kind::SizeAndPosition, {100, 860, 1000, 700}, "恢复上次的位置 100,860 与尺寸 1000×700"},
      {"top at bottom - 39: not", Geometry{100, 861, 1000, 700}, {m1440}, Kind::SizeOnly,
       {0, 0, 1000, 700}, "上次的位置已不可用，只恢复尺寸 1000×700"},
      {"on a monitor no longer connected", Geometry{2000, 100, 1000, 700}, {m1440},
       Kind::SizeOnly, {0, 0, 1000, 700}, "上次的位置已不可用，只恢复尺寸 1000×700"},
      {"second monitor above the first", Geometry{100, -1000, 1000, 700},
       {m1440, {0, -1080, 1920, 1080}}, Kind::SizeAndPosition, {100, -1000, 1000, 700},
       "恢复上次的位置 100,-1000 与尺寸 1000×700"},
      {"fractions rounded in the line", Geometry{10.4, 20.6, 1000.5, 700.25}, {m1440},
       Kind::SizeAndPosition, {10.4, 20.6, 1000.5, 700.25},
       "恢复上次的位置 10,21 与尺寸 1000×700"},
  };
  // From the cases, a missing, non-finite or non-positive saved value gives Nothing. A size is
  // raised to at least 860×560 and cut to the widest monitor, or left uncut when there are none.
  // The position is kept when 120 points of width overlap a monitor (100 do not) and its top lies
  // within one, at most 40 points above its bottom. For example, 860 passes on a 900-high monitor,
  // while 861 and -10 fail. Fractions stay in the geometry; only the message shows whole numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const window::Restore r = window::decide_restore(c.saved, c.monitors);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
    // The SizeOnly rows list 0,0 as a position, but only the size is compared for them.
    if (c.kind != Kind::Nothing) {
      EXPECT_EQ(r.geometry.width, c.applied.width);
      EXPECT_EQ(r.geometry.height, c.applied.height);
    }
    if (c.kind == Kind::SizeAndPosition) {
      EXPECT_EQ(r.geometry.x, c.applied.x);
      EXPECT_EQ(r.geometry.y, c.applied.y);
    }
  }
}

TEST(window_restore, MonitorsInLogicalPoints) {
  // A physical monitor {-3840, 0, 3840, 2160} at scale 2 becomes x -1920 and 1920×1080: each
  // number is divided by the scale.
  const Rect r = window::logical({-3840, 0, 3840, 2160, 2});
  EXPECT_EQ(r.x, -1920);
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
}

// The defaults are a window that is shown, not minimised, at scale 1, at 212,118 and sized
// 1080×720, with one 1920×1080 monitor. Each query returns a settable expected so a case can make
// it fail, and each setter appends a line to calls.
struct FakeWindow final : window::WindowPort {
  bool present = true;
  std::expected<bool, std::string> is_min = false;
  std::expected<double, std::string> scale = 1.0;
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> pos = std::pair{212, 118};
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> size =
      std::pair{1080u, 720u};
  std::vector<window::PhysicalMonitor> mons{{0, 0, 1920, 1080, 1}};
  bool dark_fails = false;
  std::vector<std::string> calls;

  bool exists() override { return present; }
  std::expected<std::vector<window::PhysicalMonitor>, std::string> monitors() override {
    return mons;
  }
  std::expected<void, std::string> set_inner_size(double w, double h) override {
    calls.push_back(fmt::format("size {}x{}", w, h));
    return {};
  }
  std::expected<void, std::string> set_outer_position(double x, double y) override {
    calls.push_back(fmt::format("move {},{}", x, y));
    return {};
  }
  std::expected<void, std::string> set_dark_theme() override {
    // "dark" is logged before the failure, so the call shows either way.
    calls.push_back("dark");
    if (dark_fails) return std::unexpected("no theme");
    return {};
  }
  std::expected<bool, std::string> minimized() override { return is_min; }
  std::expected<double, std::string> scale_factor() override { return scale; }
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> outer_position() override {
    return pos;
  }
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size() override {
    return size;
  }
};

// remember_window fails with save_error when that is set. When the geometry equals the stored one
// it returns false and counts nothing; otherwise it stores the geometry and counts a save.
struct FakeSettings final : window::SettingsPort {
  config::AppConfig record;
  int saves = 0;
  std::string save_error;
  config::AppConfig load() override { return record; }
  std::expected<bool, std::string> remember_window(const Geometry& g) override {
    if (!save_error.empty()) return std::unexpected(save_error);
    if (record.window == g) return false;
    ++saves;
    record.window = g;
    return true;
  }
};

TEST(window_setup, AppliesSizeThenPositionThenDark) {
  FakeWindow w;
  FakeSettings s;
  s.record.window = Geometry{212, 118, 1000, 700};
  std::ostringstream out, err;
  window::restore_window(w, s, out, err);
  // The size is applied before the position, and the dark theme is pinned last.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"size 1000x700", "move 212,118", "dark"}));
  EXPECT_EQ(out.str(),
            "[boot] 窗口几何：恢复上次的位置 212,118 与尺寸 1000×700\n"
            "[boot] 窗口外观：已钉成深色\n");
  w.calls.clear();
  w.dark_fails = true;
  // With nothing saved no geometry call is made, yet the theme still is, and its failure goes to
  // the error stream only.
  s.record.window.reset();
  std::ostringstream out2, err2;
  window::restore_window(w, s, out2, err2);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"dark"}));
  EXPECT_EQ(out2.str(), "[boot] 窗口几何：没有可用的保存值\n");
  EXPECT_EQ(err2.str(), "[boot] 钉窗口外观失败：no theme\n");
  // No window: no lines at all.
  w.present = false;
  std::ostringstream out3, err3;
  window::restore_window(w, s, out3, err3);
  EXPECT_EQ(out3.str() + err3.str(), "");
}

TEST(window_exit, SavesOnlyAChangedGeometry) {
  // One failure value is shared by the cases that break a query.
  const auto fail = std::unexpected(std::string("query failed"));
  struct Case {
    const char* name;
    std::function<void(FakeWindow&, FakeSettings&)> setup;
    std::optional<Geometry> stored;  // the window value afterwards
    std::string out, err;
  } cases[] = {
      {"first save", [](FakeWindow&, FakeSettings&) {}, Geometry{212, 118, 1080, 720},
       "[boot] 窗口几何已记下 212,118 1080×720\n", ""},
      {"unchanged: nothing written or printed",
       [](FakeWindow&, FakeSettings& s) { s.record.window = Geometry{212, 118, 1080, 720}; },
       Geometry{212, 118, 1080, 720}, "", ""},
      {"minimised: the previous geometry stays",
       [](FakeWindow& w, FakeSettings& s) {
         // A minimised window's geometry is not saved, so the value stored before stays.
         w.is_min = true;
         s.record.window = Geometry{1, 2, 900, 600};
       },
       Geometry{1, 2, 900, 600}, "", ""},
      {"failed minimised query still saves",
       [&](FakeWindow& w, FakeSettings&) { w.is_min = fail; }, Geometry{212, 118, 1080, 720},
       "[boot] 窗口几何已记下 212,118 1080×720\n", ""},
      {"failed scale query stops", [&](FakeWindow& w, FakeSettings&) { w.scale = fail; },
       std::nullopt, "", ""},
      {"failed position query stops", [&](FakeWindow& w, FakeSettings&) { w.pos = fail; },
       std::nullopt, "", ""},
      {"failed size query stops", [&](FakeWindow& w, FakeSettings&) { w.size = fail; },
       std::nullopt, "", ""},
      {"scale 0 gives no finite numbers", [](FakeWindow& w, FakeSettings&) { w.scale = 0.0; },
       std::nullopt, "", ""},
      {"scale 2: halved",
       [](FakeWindow& w, FakeSettings&) {
         // Traced at scale 2: position -401,236 and size 2160×1440 become -200.5,118 and 1080×720.
         // The stored geometry keeps -200.5, while the line prints -200.
         w.scale = 2.0;
         w.pos = std::pair{-401, 236};
         w.size = std::pair{2160u, 1440u};
       },
       Geometry{-200.5, 118, 1080, 720}, "[boot] 窗口几何已记下 -200,118 1080×720\n", ""},
      {"missing window", [](FakeWindow& w, FakeSettings&) { w.present = false; }, std::nullopt,
       "", ""},
      {"save fails",
       [](FakeWindow&, FakeSettings& s) { s.save_error = "Permission denied (os error 13)"; },
       std::nullopt, "", "[boot] 保存窗口几何失败：Permission denied (os error 13)\n"},
  };
  // Every case starts with nothing stored, so an expected nullopt means nothing was saved. A
  // failed scale, position or size query, a scale of 0, or a missing window saves nothing and
  // prints nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w;
    FakeSettings s;
    c.setup(w, s);
    std::ostringstream out, err;
    // No clipboard is passed here, so only the geometry path runs.
    window::handle_exit(nullptr, w, s, out, err);
    EXPECT_EQ(s.record.window, c.stored);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(window_exit, FlushesTheClipboardFirstEvenWithoutAWindow) {
  struct Board final : clipboard::Pasteboard {
    int clears = 0;
    std::int64_t change_count() override { return 3; }
    void clear() override { ++clears; }
    bool write(const std::string&) override { return true; }
  } board;
  FakeClock clock;
  Clipboard clip(clock, board);
  // Arming gives the exit something to flush.
  clipboard::arm(clip);
  FakeWindow w;
  w.present = false;
  FakeSettings s;
  std::ostringstream out, err;
  window::handle_exit(&clip, w, s, out, err);
  // The pasteboard is cleared once even though there is no window and no geometry is saved.
  EXPECT_EQ(board.clears, 1);
  EXPECT_EQ(s.saves, 0);
}

TEST(window_exit, TheGeometryIsOneChangeOfTheSettingsOwner) {
  // A mirror's records land on the settings while the exit writes the
  // geometry, again and again: every record and the last geometry stay.
  vt::Home home;
  window::ConfigFile file;
  // The exits write through window::ConfigFile; the check on disk below shows they land in the
  // same config.json as this owner.
  config::Settings& owner = config::settings_of(home.data);
  // Only changes reporting success are counted, so the records on disk can be checked against this
  // count.
  std::atomic<int> recorded{0};
  std::thread mirror([&] {
    for (int i = 0; i < 300; ++i)
      if (owner.change([&](config::AppConfig& c) {
            // Each record has its own vault path, so none replaces another.
            c.backupMirrors.push_back({fmt::format("/v/{}.kdbx", i), "/backup", "00", {}});
          }))
        ++recorded;
  });
  for (int round = 1; round <= 200; ++round) {
    FakeWindow w;
    // The width grows each round, so every exit is a real change, and the last leaves 1000 + 200 =
    // 1200.
    w.size = std::pair{1000u + static_cast<unsigned>(round), 700u};
    std::ostringstream out, err;
    window::handle_exit(nullptr, w, file, out, err);
    ASSERT_EQ(err.str(), "");
  }
  mirror.join();
  // The file is read back from disk, so a change lost between the two writers would show.
  const auto on_disk = config::parse_settings_file(vt::get(home.data / "config.json"));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->window->width, 1200.0);
  // Every one of the 300 mirror records survives the 200 geometry writes: each change is made to
  // the settings as they stand, not put in their place.
  EXPECT_EQ(on_disk->backupMirrors.size(), static_cast<std::size_t>(recorded.load()));
  EXPECT_EQ(recorded.load(), 300);
}

}  // namespace
