// Putting files back from checkpoints: what undoing a run does to the disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/agent_session.h"

namespace agent {

struct Restored {
  types::UndoReport report;
  // The checkpoints whose undo failed, first taken first.
  std::vector<types::Checkpoint> kept;
};

// Tries every checkpoint, the last taken first: writes earlier contents back,
// deletes files that were new, then removes the folders created for them.
// Each file is reached from its run folder (`abs` less `rel`) one folder at a
// time without following links, so a file or folder swapped for a link since
// is left alone. A failure becomes one line of `errors` and keeps its
// checkpoint.
Restored restore_checkpoints(std::vector<types::Checkpoint> checkpoints);

// "Undo: restored {} file(s), deleted {}, {} error(s)." unless all three are zero.
std::optional<std::string> undo_note(const types::UndoReport& report);

} // namespace agent
