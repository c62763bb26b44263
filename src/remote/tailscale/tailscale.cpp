/*
 * Drives the `tailscale` command line and turns its answers into usable values or a sentence the
 * user can act on. Each command goes through `run`, which returns nothing when no candidate
 * exists, and a failed Run when one exists but did not start or finish in time. `discover` reads
 * the status into a Discovery, whose addresses are the fallback of `choose_address`; `fetch_cert`
 * takes a machine name and checks it for itself before using it. No state is kept between calls.
 */
#include "remote/tailscale/tailscale.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "llm/redact.h"
#include "proc/child.h"
#include "remote/bind/bind.h"
#include "text/text.h"
#include "types/json.h"

namespace remote::tailscale {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// Without a line break the whole text is kept, as `find` gives npos; "a\r\nb" gives "a". The
// result is a view into the caller's text and must not outlive it.
std::string_view first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// Whether a file of that name exists where the program would be looked for.
bool exists_somewhere(const std::string& candidate) {
  std::error_code ec;
  if (candidate.starts_with('/')) return fs::exists(candidate, ec);
  const char* path = std::getenv("PATH");
  // An unset PATH is walked as one empty entry, and an empty entry stands for the current
  // directory. "/usr/bin::/bin" is thus tried as /usr/bin, then ".", then /bin, where the missing
  // colon ends the loop.
  std::string_view rest = path ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (fs::exists(fs::path(dir.empty() ? "." : dir) / candidate, ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

} // namespace

std::vector<std::string> candidates() {
  return {"tailscale", "/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
}

// The search moves on only past candidates that are absent. The first one present settles the
// answer even if it exits with a failure, so callers can read an empty result as "not installed"
// and a failed Run as a command that went wrong.
std::optional<Run> run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  for (const auto& candidate : candidates()) {
    std::error_code ec;
    if (candidate.starts_with('/') && !fs::exists(candidate, ec)) continue;
    auto child = proc::Child::spawn({.program = candidate, .args = args, .max_output = 1 << 20});
    if (!child) {
      // A program that is there but cannot be run ends the search.
      if (child.error().not_found && !exists_somewhere(candidate)) continue;
      // At this point not_found can be set only for a file that was seen on disk, so the system's
      // "permission denied" text takes the place of the start error's message.
      const std::string message =
          child.error().not_found ? std::strerror(EACCES) : child.error().message;
      return Run{.out = "", .err = message, .success = false};
    }
    auto ended = child->wait_for(limit);
    // An error from the wait and an elapsed limit are handled alike. The whole process group is
    // killed, so that helpers started by the program do not outlive the call.
    if (!ended || !*ended) {
      child->kill_group();
      return Run{.out = "", .err = "timed out", .success = false};
    }
    // Gathering the output has its own limit of two seconds, on top of `limit`.
    auto [out, err] = child->collect(std::chrono::seconds(2));
    return Run{.out = text::valid_utf8(out.bytes),
               .err = text::valid_utf8(err.bytes),
               .success = (*ended)->success()};
  }
  return std::nullopt;
}

std::string not_installed() {
  return fmt::format("Tailscale isn't installed on this computer. Install it from {}, sign in on "
                     "this computer and on your phone, then turn Remote on again. Nothing is "
                     "being served.",
                     kDownloadPage);
}

// An empty state stands for a status without a BackendState text, and for one that did not parse
// and left nothing on standard error.
std::string state_help(std::string_view state) {
  if (state.empty())
    return "Tailscale is not running. Open Tailscale, then turn Remote on again. Nothing is being "
           "served.";
  if (state == "NoState" || state == "NeedsLogin")
    return "Tailscale is installed but not signed in. Open Tailscale, sign in, then turn Remote "
           "on again. Nothing is being served.";
  if (state == "Stopped")
    return "Tailscale is installed but switched off. Turn it on (Tailscale menu → Connect), then "
           "turn Remote on again. Nothing is being served.";
  if (state == "NeedsMachineAuth")
    return "This computer is waiting for approval in your Tailscale admin console. Approve it "
           "there, then turn Remote on again. Nothing is being served.";
  return fmt::format("Tailscale is not connected yet (state: {}). Wait a moment or open "
                     "Tailscale, then turn Remote on again. Nothing is being served.",
                     state);
}

// Judges the output by its content and does not look at `success`. Text that does not parse is
// explained by standard error instead, so a Run that hit its limit can come back as "Tailscale is
// not running (timed out). …".
std::expected<Discovery, std::string> read_status(const Run& status) {
  auto value = types::parse_lenient(status.out);
  if (!value) {
    const auto detail = text::trim(status.err);
    if (detail.empty()) return std::unexpected(state_help(""));
    return std::unexpected(fmt::format(
        "Tailscale is not running ({}). Open Tailscale, then turn Remote on again. Nothing is "
        "being served.",
        llm::redact(detail)));
  }
  Discovery found;
  if (value->is_object())
    if (auto it = value->find("BackendState"); it != value->end() && it->is_string())
      found.backend_state = it->get<std::string>();
  // Members that are missing or of another type count as absent.
  auto at = [&](const char* pointer) {
    // `at` throws for a pointer that leads nowhere, so `contains` is asked first and a null value
    // fills the gap. Null is neither a string nor an array, so the type checks below pass over it.
    const types::Json::json_pointer where(pointer);
    return value->contains(where) ? value->at(where) : types::Json();
  };
  const auto name = at("/Self/DNSName");
  if (name.is_string()) {
    std::string text = name.get<std::string>();
    // DNS names may be written with a final dot: "box.example.ts.net." is stored as
    // "box.example.ts.net". With the dot left on, the suffix check in `fetch_cert` would refuse
    // the name. A name made only of dots counts as missing.
    text.resize(text::ascii_trim_end(text, ".").size());
    if (!text.empty()) found.name = std::move(text);
  }
  const auto ips = at("/Self/TailscaleIPs");
  if (ips.is_array())
    for (const auto& entry : ips) {
      if (!entry.is_string()) continue;
      // The overload with an error code does not throw, so one unreadable entry is dropped and the
      // others are kept.
      boost::system::error_code ec;
      auto address = ip::make_address(entry.get<std::string>(), ec);
      if (!ec) found.addresses.push_back(address);
    }
  // The state is judged before the name, so a machine that is signed out gets advice on signing in
  // and not on MagicDNS.
  if (found.backend_state != "Running") return std::unexpected(state_help(found.backend_state));
  if (!found.name)
    return std::unexpected(std::string(
        "Tailscale did not report a name for this computer. Turn on MagicDNS in the Tailscale "
        "admin console → DNS, then turn Remote on again."));
  return found;
}

std::expected<Discovery, std::string> discover() {
  auto status = run({"status", "--json"}, std::chrono::seconds(10));
  if (!status) return std::unexpected(not_installed());
  return read_status(*status);
}

std::expected<ip::address, std::string> choose_address(const Discovery& discovery) {
  auto printed = run({"ip", "-4"}, std::chrono::seconds(10));
  // Falls through to the status addresses only when the command failed or printed nothing. Once
  // there is output, the verdict of `parse_bind_addr` on its first line is final, even if it is an
  // error.
  if (printed && printed->success && !printed->out.empty())
    return bind::parse_bind_addr(first_line(printed->out));
  for (const auto& address : discovery.addresses)
    if (address.is_v4() && bind::in_tailnet(address)) return address;
  return std::unexpected(std::string("Tailscale has no address for this computer yet. Check that "
                                     "it is connected, then turn Remote on again."));
}

std::string cert_hint() {
  return fmt::format("Enable HTTPS in the Tailscale admin console → DNS ({}: turn on MagicDNS, "
                     "then HTTPS Certificates), then turn Remote on again.",
                     kDnsConsolePage);
}

std::expected<std::pair<fs::path, fs::path>, std::string> fetch_cert(std::string_view name,
                                                                     const fs::path& folder) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  };
  // The name becomes part of two file names and a command argument. The allowed characters leave
  // out "/", so it cannot point outside the folder, and a leading "-" would read as an option. The
  // suffix starts with a dot: "box.example.ts.net" passes, while "ts.net" and ".ts.net" do not.
  const std::string suffix = fmt::format(".{}", kMagicDnsParent);
  const bool ok = !name.empty() && name.front() != '-' && name.front() != '.' &&
                  std::all_of(name.begin(), name.end(), allowed) && name.ends_with(suffix);
  if (!ok)
    return std::unexpected(fmt::format("Tailscale reported an unexpected name for this computer "
                                       "(\"{}\"), so no certificate was requested.",
                                       name));
  std::error_code ec;
  // A folder that already exists is not an error here; `ec` is set only when it could not be made.
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Could not create {}: {}", folder.string(), ec.message()));
  const fs::path cert = folder / fmt::format("{}.crt", name);
  const fs::path key = folder / fmt::format("{}.key", name);
  auto ran = run({"cert", "--cert-file", text::valid_utf8(cert.string()), "--key-file",
                  text::valid_utf8(key.string()), std::string(name)},
                 std::chrono::seconds(90));
  if (!ran) return std::unexpected(not_installed());
  // A successful exit is not enough: both files must be on disk before their paths are handed out.
  if (ran->success && fs::exists(cert, ec) && fs::exists(key, ec)) return std::pair{cert, key};
  // Redaction sees the whole text before it is shortened, since a secret cut in half might no
  // longer be recognised. The helpers work on views, so the result is copied into a string that
  // outlives this statement.
  const std::string detail(text::first_chars(first_line(llm::redact(text::trim(ran->err))), 240));
  if (detail.empty())
    return std::unexpected(fmt::format(
        "Tailscale could not get an HTTPS certificate. {} Nothing is being served.", cert_hint()));
  return std::unexpected(
      fmt::format("Tailscale could not get an HTTPS certificate: {}. {} Nothing is being served.",
                  detail, cert_hint()));
}

} // namespace remote::tailscale
