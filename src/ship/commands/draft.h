// Drafting the commit and pull-request texts of a ship: what an agent run
// contributes, the input gathered from the repository, and the one model call
// that writes the texts (the local model server or a cloud provider, metered
// under "ship"). Every failure after the input is read falls back to the
// template, with the reason in the draft's note.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ship/source.h"
#include "ship/text.h"

namespace state {
struct AppState;
}

namespace ship {

// What a finished or running agent run contributes.
struct Run {
  std::string task;                // the objective before its first "— CONTINUING —"
  std::string summary;             // of the last "done" event
  std::vector<std::string> checks; // passed, fresh test and build commands
  std::vector<std::string> changed_files;
  std::optional<std::string> model; // built-in agent runs only
};

// None for an empty or "arena:" id and for an unknown run.
std::optional<Run> run_facts(state::AppState& app, std::string_view run_id);

// The model that drafts: the run's, else the setting `default_model` when it
// holds a string (taken as it is, even empty).
std::optional<std::string> drafting_model(state::AppState& app, const std::optional<Run>& run);

struct DraftInput {
  text::TextIn input;
  std::optional<std::string> model; // the model reference to ask
};

// The texts' input for the selected files that pass the path check (the
// others are dropped). Blocks on git and the store. Fails only when the
// folder or its repository cannot be used.
std::expected<DraftInput, std::string> draft_input(state::AppState& app, const std::string& git,
                                                   const Source& source,
                                                   const std::vector<std::string>& files,
                                                   bool use_model);

namespace text {
// The model's reply text, or the reason there is none. Blocks until the
// model answers or the time limit passes.
std::expected<std::string, std::string> ask(state::AppState& app, const std::string& model,
                                            const std::string& prompt, const std::string& run_id);
} // namespace text

// The draft for a gathered input: the template without a model, else the
// model's texts or the template with the reason.
text::Draft draft(state::AppState& app, const DraftInput& gathered, bool use_model,
                  const std::string& run_id);

namespace for_tests {
// Shortens the model call's 120-second limit.
void set_model_limit(std::chrono::milliseconds limit);
} // namespace for_tests

} // namespace ship
