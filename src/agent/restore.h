// Putting files back from checkpoints: what undoing a run does to the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_session.h"

namespace agent {

struct Restored {
  types::UndoReport report;
  // The checkpoints whose undo failed, first taken first.
  std::vector<types::Checkpoint> kept;
  // The `rel` paths a guarded undo left because they changed since the run
  // wrote them (differ, gone, or no longer a regular file), in undo order.
  std::vector<std::string> changed;
};

// Whether an undo first checks that each file still holds what the run's
// last write left (`Checkpoint::written`); automatic undos are guarded, the
// user's own Undo all is not.
enum class Guard { None, Unchanged };

// What the regular file at `abs` holds now, reached from `root` one folder at
// a time without following links and read without blocking; none when it is
// missing, a link, not a regular file or unreadable.
std::optional<types::Written> written_state(const std::filesystem::path& root,
                                            const std::filesystem::path& abs);

// Tries every checkpoint, the last taken first: writes earlier contents back,
// deletes files that were new, then removes the folders created for them.
// Each file is reached from its run folder (`abs` less `rel`) one folder at a
// time without following links, so a file or folder swapped for a link since
// is left alone. A failure becomes one line of `errors` and keeps its
// checkpoint. Guarded, a file that differs from what the run left, is gone
// or is no longer a regular file is left alone too.
Restored restore_checkpoints(std::vector<types::Checkpoint> checkpoints, Guard guard = Guard::None);

// "Undo: restored 2 files, deleted 0, 1 error." unless all three are zero.
std::optional<std::string> undo_note(const types::UndoReport& report);

} // namespace agent
