#pragma once
// Which of a few folders a window may start in, asked without the asker
// ever waiting on a disk: a folder on a network store that stopped
// answering never returns from a look at it, and the thread that asked
// would hang with it. Each folder is looked at on a thread of its own; the
// answer comes by a deadline whatever the disks do.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace folder_look {

using Found = std::optional<std::filesystem::path>;

// One place to look: `find` gives the folder, or none when it is not one.
// Looks with the same `key` that overlap are one look.
struct Candidate {
  std::string key;
  std::function<Found()> find;
};

// Whether `path` is a folder now (false on any error).
bool is_folder(const std::filesystem::path& path);
// The candidate `path` itself, when it is a folder.
Candidate folder(const std::filesystem::path& path);

// Which candidate found which folder.
struct Chosen {
  std::size_t index;
  std::filesystem::path folder;
};

// Calls `done` once, on a thread of its own, with what the first of
// `candidates` found (made absolute): as soon as each one before it has
// answered that it found nothing, or at `deadline` with the first that has
// found a folder by then; none when none has. A candidate whose earlier
// look has not come back within `deadline` counts as having found nothing,
// at once, and is not looked at again: a disk that stopped answering holds
// one thread, not one per try.
void first_folder(std::vector<Candidate> candidates, std::chrono::milliseconds deadline,
                  std::function<void(std::optional<Chosen>)> done);

}  // namespace folder_look
