#pragma once
// The file workers: threads that run the file commands (vault read,
// write, save, versions, move, backup, settings) off the GTK main thread,
// each lane one job at a time, in the order they were posted. A slow or
// hung file system then stalls only its lane; the window, the lock timer
// and the clipboard timer keep working.
//
// A lane for each place a write may go, so that a disk that stops
// answering holds up only the writes meant for it. Files: the open vault's
// commands and the settings, one at a time on purpose (two saves must never
// overlap, a read that was asked for after a save sees that save, and the
// settings file keeps one writer). The mirror's, one per backup folder: the
// copies into it, which is often on a network store that may stop
// answering; a hung copy there must not hold up the next save of the vault,
// a read of any other file or a copy into a folder chosen since. Data: the recovery copies in the data folder, which a
// lock makes exactly when the vault's disk does not answer. Export: a copy
// to a place of the user's choosing, offered for the same moment. Work
// moves between the lanes only by posting, so each lane keeps its own order.
#include <chrono>
#include <functional>
#include <string>

namespace file_queue {

enum class Lane { Files, Data, Export };

// Queues `job` on `lane`; its worker starts on first use and lives as long
// as the process. A job that throws is caught (its responder, if any, then
// answers that it was dropped).
void post(std::function<void()> job, Lane lane = Lane::Files);

// Waits until every job posted to any lane before this call has
// finished, at most `limit` in all. True when they have (false: something
// is still running).
bool drain(std::chrono::milliseconds limit);

// The mirror's lanes, one per backup folder (made on its first copy): a
// folder that stopped answering holds up only the copies into it, never one
// into a folder chosen since. Each keeps its own order, as a lane does.
// mirror_stalled: whether the copy running there has been running for
// longer than `limit` (a folder that is not answering).
void post_mirror(const std::string& folder, std::function<void()> job);
bool mirror_stalled(const std::string& folder, std::chrono::milliseconds limit);

// Runs `job` on a timer thread once `delay` has passed (for answering a
// call whose work has not answered in time). Jobs run in deadline order and
// must be short.
void after(std::chrono::milliseconds delay, std::function<void()> job);

}  // namespace file_queue
