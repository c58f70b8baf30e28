#pragma once
// The system clipboard as the clipboard timer sees it: GTK's CLIPBOARD
// selection with a change counter of our own, raised on every owner change
// (a write or a clear, by this program or any other).
#include <atomic>
#include <cstdint>

#include "desktop/clipboard.h"

class AppHandle;

namespace platform {

class GtkPasteboard final : public clipboard::Pasteboard {
 public:
  // On the main thread, once GTK runs: starts counting owner changes and
  // takes the handle that clears are posted through.
  void attach(AppHandle& app);

  // Any thread. On the main thread it first waits for the display to report
  // owner changes that are already under way, so a count read right after
  // the page's write includes that write.
  std::int64_t change_count() override;

  // Any thread: the clear itself runs on the main thread.
  void clear() override;

  // Main thread (elsewhere it waits for the main thread): offers `text` in
  // the usual text targets beside x-kde-passwordManagerHint = "secret", the
  // hint by which clipboard histories leave a password out. The one host
  // copy of the text is wiped when the selection is cleared or taken over.
  bool write(const std::string& text) override;

  // Main thread: an "owner-change" arrived.
  void note_owner_change();

 private:
  std::atomic<std::int64_t> count_{0};
  // Owner changes already counted ahead of their "owner-change" signal
  // (main thread only): the signal then adds nothing.
  std::int64_t counted_ahead_ = 0;
  std::atomic<AppHandle*> app_{nullptr};
};

}  // namespace platform
