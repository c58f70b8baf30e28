#pragma once
// The file workers: threads that run the file commands (vault read,
// write, save, versions, move, backup, settings) off the GTK main thread,
// each lane one job at a time, in the order they were posted. A slow or
// hung file system then stalls only its lane; the window, the lock timer
// and the clipboard timer keep working.
//
// A lane for each place a write may go, so that a disk that stops
// answering holds up only the work meant for it. Files: the open vault's
// commands, one at a time on purpose (two saves must never overlap, and a
// read that was asked for after a save sees that save). Data: the data
// folder's own files, the settings file (its one writer order) and the
// recovery copies, which a lock makes exactly when the vault's disk does not
// answer. The mirror's, one per backup folder: the copies into it, which is
// often on a network store that may stop answering; a hung copy there must
// not hold up the next save of the vault, a read of any other file or a copy
// into a folder chosen since. An export's, one per folder it writes into: a
// copy to a place of the user's choosing, offered for the same moment, must
// wait neither for the vault's disk nor for an export onto another disk.
// Work moves between the lanes only by posting, so each lane keeps its own
// order.
//
// A lane's thread is made when work arrives and ends once its lane has
// none left, so the lanes of folders chosen once cost nothing afterwards.
// A lane whose job hangs in the system keeps its thread until the system
// returns; work posted to it meanwhile queues there, it never gets a
// second thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace file_queue {

enum class Lane { Files, Data };

// Queues `job` on `lane`. A job that throws is caught (its responder, if
// any, then answers that it was dropped).
void post(std::function<void()> job, Lane lane = Lane::Files);

// Waits until every job posted to any lane before this call has
// finished, at most `limit` in all. True when they have (false: something
// is still running).
bool drain(std::chrono::milliseconds limit);

// The mirror's lanes, one per backup folder: a folder that stopped
// answering holds up only the copies (and the looks) into it, never one
// into a folder chosen since. mirror_stalled: whether the job running there
// has been running for longer than `limit` (a folder that is not
// answering); a folder with no work is not.
void post_mirror(const std::string& folder, std::function<void()> job);
bool mirror_stalled(const std::string& folder, std::chrono::milliseconds limit);

// An export's lane, one per folder written into (as its path names it).
void post_export(const std::string& folder, std::function<void()> job);

// How many lane threads are alive now (each lane with work has one).
std::size_t lane_threads();

// Runs `job` on a timer thread once `delay` has passed (for answering a
// call whose work has not answered in time). Jobs run in deadline order and
// must be short.
void after(std::chrono::milliseconds delay, std::function<void()> job);

}  // namespace file_queue
