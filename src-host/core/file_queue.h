#pragma once
// The file worker: one thread that runs the file commands (vault read,
// write, save, versions, move, backup, settings) off the GTK main thread,
// one at a time, in the order they were posted. A slow or hung file system
// then stalls only this queue; the window, the lock timer and the
// clipboard timer keep working.
//
// One thread on purpose: two saves must never overlap, and a read that was
// asked for after a save sees that save.
#include <chrono>
#include <functional>

namespace file_queue {

// Queues `job`; the worker starts on first use and lives as long as the
// process. A job that throws is caught (its responder, if any, then answers
// that it was dropped).
void post(std::function<void()> job);

// Waits until every job posted before this call has finished, at most
// `limit`. True when they have (false: something is still running).
bool drain(std::chrono::milliseconds limit);

}  // namespace file_queue
