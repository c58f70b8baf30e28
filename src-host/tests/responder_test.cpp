/*
 * Tests the one-shot answer path between host commands and the page. The tests cover how a Failure
 * becomes the rejection text the page receives, and that a Responder and all its copies deliver
 * exactly one CommandResult. That result is either the first explicit answer or RESPONDER_DROPPED
 * once the last copy goes unanswered. They also check that file_queue runs posted jobs one at a
 * time on a worker thread. Answers collects whatever a Responder's callback receives, under a
 * mutex so racing or worker threads can deliver safely. The dispatch test ties these together:
 * file commands answer from the queue's worker, and the others answer before dispatch_command
 * returns.
 */
#include "bridge/responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "bridge/dispatch.h"
#include "core/file_queue.h"
#include "core/files.h"
#include "vault/vault.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Records every answer a call receives.
struct Answers {
  // Guards got, since answers may arrive from detached threads, racing threads or the file queue's
  // worker.
  std::mutex mutex;
  std::vector<CommandResult> got;
  // Each call builds a fresh Responder whose callback captures this, so the Answers must outlive
  // every copy of it, including copies held by queued jobs.
  Responder responder() {
    return Responder([this](CommandResult r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
    });
  }
  // Read under the same lock as the callback's push_back, so a count taken while another thread
  // answers is still consistent.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

// What the page's bridge script receives as the rejection's text.
TEST(FailureText, APlainSentenceGoesAsItIsOneWithKindsAsTheMarkAndJson) {
  struct Case {
    Failure failure;
    std::string want;
  };
  const std::string mark(FAILURE_MARK);
  // A Failure with no kinds and no recognised system error goes out as its bare sentence; any kind
  // switches to the mark followed by JSON. In the third case the message merely starts with the
  // mark, so it is escaped inside a JSON message with an empty kinds array. In the fourth, the
  // invalid byte becomes U+FFFD instead of making the JSON dump throw.
  const Case cases[] = {
      {Failure("读取库文件失败：/h/校验/v.kdbx（Permission denied (os error 13)）"),
       "读取库文件失败：/h/校验/v.kdbx（Permission denied (os error 13)）"},
      {Failure("校验失败：/n/v.kdbx", failure_kind::MOVE_VERIFY),
       mark + R"({"message":"校验失败：/n/v.kdbx","kinds":["move-verify"]})"},
      // A sentence that begins with the mark cannot pass for one with kinds.
      {Failure(mark + R"({"message":"x","kinds":["vault-changed"]})"),
       mark + R"({"message":"kestrelane-failure:{\"message\":\"x\",\"kinds\":[\"vault-changed\"]}","kinds":[]})"},
      // A path that is not UTF-8 is shown replaced, never a throw.
      {Failure("移动失败：/a/\xff", failure_kind::MOVE_BLOCKED),
       mark + "{\"message\":\"移动失败：/a/\xEF\xBF\xBD\",\"kinds\":[\"move-blocked\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.failure), c.want);
}

// The system errors a sentence tells of cross beside it, with their numbers:
// only those the program put into words, never one a path merely reads like.
TEST(FailureText, SystemErrorsCrossBesideTheSentenceByTheirNumbers) {
  std::thread([] {
    const std::string mark(FAILURE_MARK);
    // Only this exact text, as files::os_error_text gives it for EROFS, is recognised in the
    // sentence. The path's "(os error 2)" and "os error 28" therefore add nothing to system.
    const std::string rofs = files::os_error_text(EROFS);
    const Failure failure("写入库文件失败：/h/x(os error 2)/os error 28/vault.kdbx（" + rofs + "）");
    ASSERT_EQ(failure.system, (std::vector<SystemError>{{EROFS, rofs}}));
    // With a system error present, the JSON gains a system array of code and text pairs after
    // kinds; 30 is EROFS's number on Linux.
    EXPECT_EQ(failure_text(failure), mark + R"({"message":"写入库文件失败：/h/x(os error 2)/os error 28/vault.kdbx（)" + rofs +
                                         R"(）","kinds":[],"system":[{"code":30,"text":")" + rofs + R"("}]})");
    // Words the program never made give no number, however they read.
    EXPECT_EQ(failure_text(Failure("写入失败：/h/Disk is full (os error 28)/v")), "写入失败：/h/Disk is full (os error 28)/v");
  }).join();
}

// A real write that fails in a folder whose name reads like another error.
TEST(FailureText, AFailedWriteNamesItsOwnErrorNotThePaths) {
  std::thread([] {
    // The process id in the folder name keeps concurrent test runs from sharing one directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kestrelane-errno-" + std::to_string(::getpid()));
    const auto odd = dir / "x(os error 28)";
    std::filesystem::create_directories(odd);
    { std::ofstream(odd / "file") << "not a folder"; }
    const CommandResult r = vault_write_bytes("bytes", (odd / "file" / "vault.kdbx").string());
    // Removed before the assertions, because a failing ASSERT returns early and would leave the
    // temporary folder behind.
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().system.size(), 1u) << r.error().message;
    // The folder's way in is a file: the system says so, whichever step met it first.
    const int code = r.error().system[0].code;
    // Creating the folders meets an existing file (EEXIST), while opening through it meets a
    // non-directory (ENOTDIR); either is accepted.
    EXPECT_TRUE(code == ENOTDIR || code == EEXIST) << r.error().message;
    // The recognised code must reach the rejection text's JSON, not only the Failure's system
    // vector.
    EXPECT_NE(failure_text(r.error()).find("\"system\":[{\"code\":" + std::to_string(code) + ","), std::string::npos)
        << failure_text(r.error());
  }).join();
}

// Copies share one answered state: only the first call through any copy reaches the callback, and
// later successes or errors are dropped. Leaving the scope adds no RESPONDER_DROPPED either.
TEST(Responder, AnswersOnceAndIgnoresLaterCalls) {
  Answers a;
  {
    Responder r = a.responder();
    Responder copy = r;
    EXPECT_FALSE(r.answered());
    copy(ordered_json{{"ok", 1}});
    r(std::unexpected(std::string("too late")));
    copy(ordered_json(2));
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(a.count(), 1u);
  ASSERT_TRUE(a.got[0].has_value());
  EXPECT_EQ(a.got[0]->dump(), R"({"ok":1})");
}

// A copy going away alone answers nothing. Once the last copy is gone unanswered, the callback
// gets exactly one error, RESPONDER_DROPPED.
TEST(Responder, ADroppedResponderStillAnswersOnce) {
  Answers a;
  {
    Responder r = a.responder();
    Responder copy = r;
    (void)copy;
  }
  ASSERT_EQ(a.count(), 1u);
  ASSERT_FALSE(a.got[0].has_value());
  EXPECT_EQ(a.got[0].error(), RESPONDER_DROPPED);
}

// The detached thread holds its own copy, so the answer still arrives after r leaves scope. The
// callback runs on whichever thread answers.
TEST(Responder, AnswersFromAnotherThread) {
  std::promise<std::thread::id> where;
  auto got = where.get_future();
  {
    Responder r([&where](CommandResult res) {
      EXPECT_TRUE(res.has_value());
      where.set_value(std::this_thread::get_id());
    });
    std::thread([r] { r(ordered_json(nullptr)); }).detach();
  }
  // A bounded wait turns a lost answer into a failure instead of a hang.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(got.get(), std::this_thread::get_id());
}

// Sixteen copies race on separate threads; exactly one answer lands, and no dropped answer follows
// when the copies are destroyed.
TEST(Responder, ManyThreadsRaceForOneAnswer) {
  Answers a;
  {
    Responder r = a.responder();
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([r, i] { r(ordered_json(i)); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(a.count(), 1u);
}

// Sleeps of 0, 1 or 2 ms make jobs uneven, yet all 20 must finish in posting order. The running
// counter must show no overlap, and no job may run on the test's thread.
TEST(FileQueue, JobsRunOneAtATimeInOrderOffTheCallingThread) {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 20; ++i) {
    file_queue::post([&, i] {
      // fetch_add returns the earlier value, so anything but 0 means another job was still
      // running.
      if (running.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      {
        std::lock_guard lock(m);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  // drain waits up to the timeout for the global queue to empty and reports whether it did.
  ASSERT_TRUE(file_queue::drain(std::chrono::seconds(10)));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

// The throw still destroys the job and its captured Responder, so the caller gets
// RESPONDER_DROPPED rather than silence, and the queue still drains.
TEST(FileQueue, AJobThatThrowsAnswersThroughItsDroppedResponder) {
  Answers a;
  file_queue::post([r = a.responder()] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(file_queue::drain(std::chrono::seconds(10)));
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.got[0].error(), RESPONDER_DROPPED);
}

// drain returns false while a job is still blocked at the timeout. Releasing the gate and draining
// again leaves the shared queue empty for later tests.
TEST(FileQueue, DrainGivesUpOnAJobThatHangs) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  file_queue::post([gate] { gate.wait(); });
  EXPECT_FALSE(file_queue::drain(std::chrono::milliseconds(100)));
  release.set_value();
  EXPECT_TRUE(file_queue::drain(std::chrono::seconds(10)));
}

// File commands answer from the worker; the others before dispatch returns.
TEST(DispatchLater, FileCommandsAnswerFromTheWorkerOthersAtOnce) {
  struct Case {
    const char* name;
    json args;
    bool on_worker;
  };
  // vault_read with a number as its path is rejected, yet the rejection still comes from the
  // worker thread.
  const Case cases[] = {
      {"vault_default_path", json::object(), true},
      {"settings_choices", json::object(), false},
      {"lock_label", json{{"reason", "idle"}}, false},
      {"vault_read", json{{"path", 5}}, true},  // even a rejection comes from there
  };
  const auto caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::thread::id> where;
    auto got = where.get_future();
    bool answered_before_return = false;
    {
      // The callback only records which thread answered, once per case.
      Responder r([&](CommandResult) { where.set_value(std::this_thread::get_id()); });
      // True means the name was a known command; the answer itself may come later.
      ASSERT_TRUE(dispatch_command(c.name, c.args, Managed{}, r));
      // Read before r leaves scope, so it reflects only what dispatch_command did synchronously.
      answered_before_return = r.answered();
    }
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get() != caller, c.on_worker);
    if (!c.on_worker) EXPECT_TRUE(answered_before_return);
  }
  Answers none;
  // An unknown name makes dispatch_command return false.
  EXPECT_FALSE(dispatch_command("no_such_command", json::object(), Managed{}, none.responder()));
}

}  // namespace
