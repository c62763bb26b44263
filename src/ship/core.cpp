/*
 * Runs git and gh as child processes and turns each result into a value or an error sentence. The
 * wrappers pass a fixed environment and a time limit to the runner; most then sort the result into
 * output or error, with the error text masked and shortened, while two hand back the bare verdict
 * or the whole result. Beside them stand helpers for temporary files, batches of paths, the
 * database lock and HEAD.
 */
#include "ship/core.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "llm/redact.h"
#include "proc/child.h"
#include "store/clock.h"
#include "text/text.h"

namespace ship::core {
namespace fs = std::filesystem;

// Nobody can answer a child's questions, so git fails instead of asking for a password, and the
// editor is the command "true", which exits at once and leaves the message as it is. Literal
// pathspecs make a file named "*.txt" mean only itself, and the C locale keeps messages
// untranslated.
const proc::Env kGitEnv = {{{"GIT_TERMINAL_PROMPT", "0"},
                            {"GIT_EDITOR", "true"},
                            {"GIT_LITERAL_PATHSPECS", "1"},
                            {"LC_ALL", "C"}}};
// Git's prompt is switched off here too, because gh starts git itself.
const proc::Env kGhEnv = {{{"GH_PROMPT_DISABLED", "1"},
                           {"GIT_TERMINAL_PROMPT", "0"},
                           {"GH_NO_UPDATE_NOTIFIER", "1"},
                           {"NO_COLOR", "1"}}};

namespace {

// The standard output of a successful run as git wrote it, or the error;
// `kept` is what the run kept of it.
std::expected<std::string, std::string> bytes_of(std::expected<proc::Out, std::string> run,
                                                 std::string_view name,
                                                 const std::vector<std::string>& args,
                                                 proc::Keep kept = {}) {
  if (!run) return std::unexpected(std::move(run.error()));
  const std::string first = args.empty() ? std::string() : args.front();
  if (!run->ok) {
    std::string error = tail(run->std_err);
    if (error.empty()) error = fmt::format("{} {} failed", name, first);
    return std::unexpected(std::move(error));
  }
  // Cut output is refused, since a shortened listing would pass for a complete one. The limit
  // given here must be the one the run used, or the sentence names the wrong size.
  if (run->out_cut)
    return std::unexpected(
        fmt::format("{} {} printed more than {} MiB, so its output was not used.", name, first,
                    kept.bytes / (1024 * 1024)));
  return std::move(run->std_out);
}

std::expected<std::string, std::string> text_of(std::expected<proc::Out, std::string> run,
                                                std::string_view name,
                                                const std::vector<std::string>& args) {
  auto bytes = bytes_of(std::move(run), name, args);
  if (!bytes) return bytes;
  return std::string(::text::trim(::text::valid_utf8(*bytes)));
}

} // namespace

std::expected<std::string, std::string> git(const std::string& program, const fs::path& dir,
                                            const std::vector<std::string>& args) {
  return text_of(proc::run(program, dir, args, kGitEnv, 60), "git", args);
}

std::expected<std::string, std::string> git(const std::string& program, const fs::path& dir,
                                            const std::vector<std::string>& args,
                                            std::string input) {
  return text_of(proc::run(program, dir, args, kGitEnv, 60, {}, proc::Hooks::off, std::move(input)),
                 "git", args);
}

std::expected<std::string, std::string> git_raw(const std::string& program, const fs::path& dir,
                                                const std::vector<std::string>& args,
                                                std::optional<std::string> input) {
  return bytes_of(
      proc::run(program, dir, args, kGitEnv, 60, kListing, proc::Hooks::off, std::move(input)),
      "git", args, kListing);
}

// False covers both a git that answered no and one that could not run or timed out.
bool git_ok(const std::string& program, const fs::path& dir, const std::vector<std::string>& args) {
  auto run = proc::run(program, dir, args, kGitEnv, 60);
  return run && run->ok;
}

// A failing exit code comes back as a value here, not as an error, so callers must check ok
// themselves.
std::expected<proc::Out, std::string> git_out(const std::string& program, const fs::path& dir,
                                              const std::vector<std::string>& args,
                                              proc::Hooks hooks) {
  return proc::run(program, dir, args, kGitEnv, 120, {}, hooks);
}

std::expected<std::string, std::string> gh(const std::string& program, const fs::path& dir,
                                           const std::vector<std::string>& args) {
  return text_of(proc::run(program, dir, args, kGhEnv, 120), "gh", args);
}

std::string tail(std::string_view text) {
  // Masking comes before the cut: cutting first could remove the start of a token or address and
  // leave a remainder that no pattern recognises.
  std::string out = llm::redact(::text::trim(text));
  static const re2::RE2 credentials(R"(://[^/\s@]+@)");
  static const re2::RE2 github(R"(\b(?:gh[pousr]_|github_pat_)[A-Za-z0-9_]+)");
  if (credentials.ok()) re2::RE2::GlobalReplace(&out, credentials, "://");
  if (github.ok()) re2::RE2::GlobalReplace(&out, github, "[redacted]");
  constexpr std::size_t kKeep = 2048;
  if (out.size() <= kKeep) return out;
  std::size_t cut = out.size() - kKeep;
  // Moves forward past UTF-8 continuation bytes. For 3000 bytes the cut starts at 952; if that is
  // the second byte of a three-byte character, it moves to 954 and 2046 bytes remain after the
  // ellipsis.
  while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
    ++cut;
  return "…" + out.substr(cut);
}

std::expected<::proc::temp::Entry, std::string> temp_file(std::string_view contents) {
  auto entry = ::proc::temp::Entry::holding(::proc::temp::kShipText, contents);
  if (!entry)
    return std::unexpected(fmt::format("Could not write a temporary file: {}", entry.error()));
  return entry;
}

std::vector<std::pair<std::size_t, std::size_t>> chunks(const std::vector<std::string>& paths) {
  // The separator counts: two paths of 131072 bytes would just fill 262144, but with one byte more
  // each they go into two runs.
  return chunks(paths.size(), [&](std::size_t i) { return paths[i].size() + 1; });
}

::store::Db::Guard lock(::store::Db& db) {
  return db.lock();
}

std::expected<std::string, std::string> head_sha(const std::string& program, const fs::path& dir) {
  // In a new repository HEAD points to a branch without a commit, so the check fails and the fixed
  // sentence replaces git's wording.
  auto sha = git(program, dir, {"rev-parse", "--verify", "HEAD"});
  if (!sha) return std::unexpected(std::string(kNoCommits));
  return sha;
}

} // namespace ship::core
