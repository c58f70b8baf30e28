#pragma once
// Answering a bridge call later, from any thread.
//
// Every call from the page gets exactly one answer. A command body that can
// answer at once returns its CommandResult; one that must wait (file work on
// the worker, a key derivation) takes a Responder instead, hands it to
// whatever does the work, and returns. Whoever finishes calls it once:
//
//   void slow_command(const Args& a, const Managed& m, Responder respond) {
//     std::thread([respond] { respond(do_the_work()); }).detach();
//   }
//
// Rules:
//   - Call it from any thread. The shell hands the answer to the page on
//     the GTK main loop (the call returns at once, it never waits for it).
//   - One shot: the first call answers, later calls are ignored.
//   - Copies share the one answer (so it fits in a std::function).
//   - When the last copy goes away unanswered (a worker that threw, a
//     queue dropped at exit) the call is answered with RESPONDER_DROPPED.
//   - Never throws; the answer is delivered outside any lock of the caller.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/failure.h"

// A failure is its sentence with the kinds the page tells apart (failure.h).
using CommandResult = std::expected<nlohmann::ordered_json, Failure>;

// How a failure reaches the page as the rejection's text. A plain sentence
// goes as it is. One with kinds or system errors goes as FAILURE_MARK
// followed by the JSON object {"message": the sentence, "kinds": [...]}
// (with "system": [{"code": N, "text": its words}, ...] when the sentence
// tells of system errors), which the page's bridge
// script turns back into an error with the sentence as its message and the
// kinds beside it; so does a sentence that happens to begin with the mark,
// so that no text can pass for kinds it does not have.
inline constexpr std::string_view FAILURE_MARK = "kestrelane-failure:";
std::string failure_text(const Failure& failure);

// The rejection of a call whose responder was dropped without an answer.
inline constexpr const char* RESPONDER_DROPPED = "命令没有给出结果就结束了";

class Responder {
 public:
  // Receives the one answer, on whatever thread answered.
  using Deliver = std::function<void(CommandResult)>;

  Responder() = default;  // answers nowhere
  explicit Responder(Deliver deliver);

  // Answers the call (the first time only). Any thread.
  void operator()(CommandResult result) const;

  // Whether an answer has already been given.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
