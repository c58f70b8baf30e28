#include "bridge/responder.h"

#include <atomic>
#include <utility>

std::string failure_text(const Failure& failure) {
  if (failure.kinds.empty() && failure.system.empty() && !failure.message.starts_with(FAILURE_MARK)) {
    return failure.message;
  }
  nlohmann::ordered_json wire;
  wire["message"] = failure.message;
  wire["kinds"] = failure.kinds;
  if (!failure.kept_copy.empty()) wire["keptCopy"] = failure.kept_copy;
  if (!failure.system.empty()) wire["system"] = system_errors::to_json(failure.system);
  // A path in the sentence may hold bytes that are not UTF-8: never a throw here.
  return std::string(FAILURE_MARK) + wire.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> done{false};

  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    if (!done.exchange(true)) give(std::unexpected(std::string(RESPONDER_DROPPED)));
  }
  void give(CommandResult r) noexcept {
    if (!deliver) return;
    try {
      deliver(std::move(r));
    } catch (...) {
      // The shell's delivery does not throw; a test's might. Nothing else
      // can be done with the answer here.
    }
  }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::operator()(CommandResult result) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->give(std::move(result));
}

bool Responder::answered() const { return !state_ || state_->done.load(); }
