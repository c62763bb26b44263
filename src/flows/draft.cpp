/*
 * Turns a plain description of a job into a flow by asking a model for JSON, with one more try
 * when the first answer fails or has problems. draft() checks the description, has build_prompt
 * assemble instructions, two worked examples and the job, and sends the result through the host.
 * Each reply goes to process, which yields either an error or a flow with its notes and remaining
 * problems. Those problems, or the error, are quoted back in the second prompt, and the reply with
 * fewer problems becomes the Draft.
 */
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "flows/describe.h"
#include "flows/files.h"
#include "flows/runner/env.h"
#include "text/text.h"

namespace flows::describe {
namespace {

// Each array element becomes one line of the prompt. The text is appended as it stands and not
// used as a format string, so the braces in the JSON sample and in {{input}} reach the model
// unchanged.
constexpr std::string_view kInstructions[] = {
    "You design Corvanthis flows: small pipelines of nodes joined by wires, running left to "
    "right. Reply with ONE JSON object and nothing else: no prose, no markdown fences.",
    "",
    R"({"name": "<short flow name>", "nodes": [{"id": "n1", "kind": "start", "config": {}}], "edges": [{"from": "n1", "from_port": "out", "to": "n2"}]})",
    "",
    R"(Use ONLY these node kinds. "config" holds string settings; omit any you do not need. Every node may also have "title" (a short label).)",
    "- start: text (the text the flow starts with)",
    R"(- prompt: template (one model call). Leave "model" out.)",
    R"(- agent: project (an absolute folder path), access (always "ask"), template (the job for a coding agent). Leave "model" out.)",
    R"(- router: routes (comma-separated category names, e.g. "bug, feature"). A model sorts the incoming text into one route. Leave "model" out.)",
    "- skill: skill (name of an installed skill)",
    "- idea: seed (leave out)",
    "- gate: note (a question for the human; the flow pauses until they answer yes or no)",
    "- shell: command (a shell command; its output flows on), cwd (folder to run in)",
    "- merge: no settings. Joins branches back into one.",
    "- output: no settings. Collects the final result.",
    "",
    "Rules:",
    R"(- Text flows along the wires. In "template" write {{input}} where the incoming text should go.)",
    R"(- A flow starts at one "start" node and ends in "output". "start" has no input; "output" has no output.)",
    R"(- Edge "from_port" is "out", except from a router, where it is one of that router's routes (one edge per route).)",
    "- Flows run one way: no loops. Every node id is unique.",
    "- Keep it short: only the nodes the job needs. Do not give coordinates.",
};

// The limit counts the kept text alone. The ellipsis comes on top and takes three bytes in UTF-8,
// so a limit of 1024 can give 1027 bytes.
std::string cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text::prefix_bytes(text, limit)) + "\u2026";
}

std::string joined(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i ? std::string(with) : std::string()) + parts[i];
  return out;
}

// The progress callback for drafting, where the growing reply is shown to nobody.
void noop(std::string_view) {}

} // namespace

Json to_json(const Draft& draft) {
  Json warnings = Json::array();
  for (const auto& warning : draft.warnings)
    warnings.push_back(warning);
  return {{"flow", model::to_json(draft.flow)},
          {"warnings", std::move(warnings)},
          {"model", draft.model},
          {"attempts", draft.attempts}};
}

// Writes a built-in template in the shape the instructions demand of the model, so the examples
// and the rules agree. Layout and titles are left out, as are settings with no value. Gives
// nothing when no built-in has that id.
std::optional<std::string> example(std::string_view id) {
  const std::string wanted = fmt::format("builtin.{}", id);
  for (const auto& info : files::builtin_templates()) {
    if (info.id != wanted) continue;
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& node : info.flow.nodes) {
      nlohmann::json config = nlohmann::json::object();
      for (const auto& [key, value] : node.config)
        if (!value.empty()) config[key] = value;
      // Set after the copy loop so that it replaces whatever access the template itself holds; the
      // instructions tell the model to use "ask".
      if (node.kind == model::NodeKind::Agent) config["access"] = "ask";
      nodes.push_back({{"id", node.id}, {"kind", model::kind_name(node.kind)}, {"config", config}});
    }
    nlohmann::json edges = nlohmann::json::array();
    for (const auto& edge : info.flow.edges)
      edges.push_back({{"from", edge.from}, {"from_port", edge.from_port}, {"to", edge.to}});
    return nlohmann::json{{"name", info.flow.name}, {"nodes", nodes}, {"edges", edges}}.dump();
  }
  return std::nullopt;
}

// A missing example leaves its heading with nothing below it instead of failing the draft. The
// description is passed as a format argument, so braces in it are plain text.
std::string build_prompt(std::string_view description) {
  std::string prompt;
  for (std::size_t i = 0; i < std::size(kInstructions); ++i)
    prompt.append(i ? "\n" : "").append(kInstructions[i]);
  prompt += "\n\nExample 1 (a job: \"summarise yesterday's git commits\"):\n";
  prompt += example("standup").value_or("");
  prompt += "\n\nExample 2 (a job: \"sort incoming reports into bug, feature or question\"):\n";
  prompt += example("triage").value_or("");
  prompt += fmt::format("\n\nNow the job. Reply with the JSON only.\nJOB: {}\n", description);
  return prompt;
}

// Repeats the whole first prompt because a completion carries no memory of the one before. The old
// reply is cut to 3000 bytes to leave room for the rest.
std::string retry_prompt(std::string_view prompt, std::string_view reply, std::string_view wrong) {
  return fmt::format("{}\nYour previous reply was:\n{}\n\nYour flow was invalid: {}\nReturn the "
                     "corrected JSON only.\n",
                     prompt, cut_bytes(reply, 3000), wrong);
}

std::string head(std::string_view text) {
  return cut_bytes(text, 1024);
}

// An error from the host on the first call is returned at once; the second try is for replies that
// arrived but were unusable or flawed.
std::expected<Draft, std::string> draft(runner::Host& host, std::optional<std::string_view> home,
                                        const std::string& model, std::string_view description) {
  const std::string job(text::trim(description));
  if (job.empty())
    return std::unexpected(std::string("Describe the job in a sentence or two first."));
  // Counted after trimming; exactly 4000 characters still pass.
  if (text::char_count(job) > 4000)
    return std::unexpected(
        std::string("That description is too long (over 4000 characters). Shorten it."));
  const std::string prompt = build_prompt(job);
  auto first_reply = host.complete(model, prompt, noop, {});
  if (!first_reply) return std::unexpected(std::move(first_reply.error()));
  auto first = process(*first_reply, home);
  if (first && first->problems.empty())
    return Draft{.flow = std::move(first->flow),
                 .warnings = std::move(first->notes),
                 .model = model,
                 .attempts = 1};
  // With a parsed flow this is its list of problems, otherwise the reason the reply could not be
  // used at all.
  const std::string wrong = first ? joined(first->problems, " ") : first.error();

  auto second_reply = host.complete(model, retry_prompt(prompt, *first_reply, wrong), noop, {});
  if (!second_reply) {
    // A flawed first flow is still worth more than an error, so a failed retry becomes a warning
    // on it. Without a first flow, the host's error is all there is.
    if (!first) return std::unexpected(std::move(second_reply.error()));
    first->notes.push_back(fmt::format("retry failed: {}", second_reply.error()));
    return Draft{.flow = std::move(first->flow),
                 .warnings = std::move(first->notes),
                 .model = model,
                 .attempts = 2};
  }
  auto second = process(*second_reply, home);
  // Moves the flow and notes out of its argument, so it may be applied once to a given result.
  auto kept = [&](Repaired& repaired) {
    return Draft{.flow = std::move(repaired.flow),
                 .warnings = std::move(repaired.notes),
                 .model = model,
                 .attempts = 2};
  };
  // A tie goes to the second reply: 2 problems then 3 keeps the first, while 2 then 2 keeps the
  // second.
  if (first && second)
    return second->problems.size() > first->problems.size() ? kept(*first) : kept(*second);
  if (first) return kept(*first);
  if (second) return kept(*second);
  return std::unexpected(fmt::format("The model could not draft a valid flow: {}\n\nIts last reply "
                                     "began:\n{}",
                                     second.error(), head(*second_reply)));
}

} // namespace flows::describe
