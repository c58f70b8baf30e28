#pragma once
// Input sources as XKB layout groups of the X display: a source is a group,
// its id the group's layout name from the rules ("us", "ru", "de(neo)"), and
// it is ASCII-capable when one of its keys types the Latin a unshifted.
// Selecting a source locks its group. Main thread only; on a display that is
// not X11 there are no sources and every call does nothing.
#include "desktop/input_source.h"

namespace platform {

class XkbInputSources final : public input_source::Backend {
 public:
  std::optional<input_source::Source> current() override;
  std::optional<input_source::Source> current_ascii_capable() override;
  std::optional<bool> is_ascii_capable(input_source::Source s) override;
  std::optional<std::string> id(input_source::Source s) override;
  bool select(input_source::Source s) override;
};

}  // namespace platform
