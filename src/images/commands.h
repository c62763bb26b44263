// The image commands: generation with its cancel signal, the gallery, the
// image model listing and the local image server's status and progress.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/rt.h"
#include "core/state.h"
#include "images/target.h"
#include "net/http.h"
#include "types/image_records.h"

namespace shell {
class Dispatcher;
}

namespace images {

// The process-wide notification that `cancel_image` fires.
rt::Broadcast& cancel_signal();

// Validates, resolves, logs, generates and saves; a cancel answers "Cancelled.".
std::expected<std::vector<types::ImageRecord>, std::string>
generate_image(state::AppState& app, const types::ImageRequest& request);

// Loads the inputs, generates and saves; nothing is saved once `stop` is raised.
std::expected<std::vector<types::ImageRecord>, std::string>
generate_and_save(net::Client& client, const std::filesystem::path& data_dir, const Target& target,
                  const types::ImageRequest& request, const rt::CancelFlag& stop);

// Local servers' rows first, then the cloud rows of keyed providers; never fails.
std::vector<types::ImageModel> image_models(state::AppState& app);

// The local_image_progress answer: {progress, eta_secs} or null.
types::Json local_progress(state::AppState& app, std::string_view provider_id);

void register_commands(shell::Dispatcher& dispatcher);

} // namespace images
