/*
 * Builds the bubblewrap command line that confines a shell command, makes the descriptors the run
 * needs, and works out afterwards how the command ended. Registered roots live in ROOTS behind its
 * mutex, each with a private temporary folder that private_temp shares with the runs. A run makes
 * a StatusPipe, gives the child its descriptors under the numbers that argv writes from
 * Confinement, calls close_write once the child has started, and calls ended after it has
 * finished. ended drains both pipes and lets judge compare them. The system-call filter is built
 * once per process and copied into a new descriptor for each StatusPipe.
 */
#include "evals/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proc/temp.h"
#include "store/clock.h"
#include "text/paths.h"
#include "text/text.h"
#include "types/json.h"

namespace evals::sandbox {

using text::paths::same;
using text::paths::within;

Roots ROOTS;

namespace {

std::string system_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Resolves links and dots so that two spellings of one folder compare equal. A path that cannot be
// resolved, such as one that does not exist, comes back unchanged instead of failing.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

} // namespace

// The stored path and the one in the returned handle are the same canonical value, which is how
// Registered::release finds the entry again. Registering a root twice adds two entries.
runner::Registered register_root(const std::filesystem::path& path) {
  auto entry = canonical_or_same(path);
  // Made before the lock is taken, so that creating the folder does not hold up other users of
  // ROOTS. If it cannot be made, the registration still stands, with an empty temp path.
  auto temp = std::make_shared<const PrivateTemp>();
  {
    std::lock_guard lock(ROOTS.mutex);
    ROOTS.entries.push_back({.path = entry, .temp = std::move(temp)});
  }
  return runner::Registered(std::move(entry));
}

bool is_registered(const std::filesystem::path& path) {
  // Resolved before locking, to keep file system calls out of the locked part.
  const auto wanted = canonical_or_same(path);
  std::lock_guard lock(ROOTS.mutex);
  for (const auto& entry : ROOTS.entries)
    if (same(entry.path, wanted)) return true;
  return false;
}

// A failure is not reported here: path_ stays empty, and hide_shared then leaves the temporary
// folders as bare tmpfs mounts.
PrivateTemp::PrivateTemp() {
  if (auto made = proc::temp::Entry::make(proc::temp::kSandbox, system_temp())) {
    // The path is copied out before the entry is moved from on the next line.
    path_ = made->path();
    entry_.emplace(std::move(*made));
  }
}

// What the commands left goes with the entry; links inside are removed, never followed.
PrivateTemp::~PrivateTemp() = default;

// The result shares ownership, so the folder outlives its registration while a run still holds it.
// For an unregistered root each call makes a new folder, which lasts as long as the caller keeps
// the pointer.
std::shared_ptr<const PrivateTemp> private_temp(const std::filesystem::path& root) {
  const auto wanted = canonical_or_same(root);
  {
    std::lock_guard lock(ROOTS.mutex);
    for (const auto& entry : ROOTS.entries)
      if (same(entry.path, wanted)) return entry.temp;
  }
  return std::make_shared<const PrivateTemp>();
}

std::filesystem::path system_temp() {
  return proc::temp::folder();
}

std::vector<std::filesystem::path> temp_dirs() {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(system_temp(), ec);
  if (ec) return {};
  return {canonical};
}

// The link /proc/self/exe names the running binary whatever the working directory or argv[0] is.
// The helper beside it must be executable to be chosen; the path fixed at build time is returned
// without a check.
std::filesystem::path reporter() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "corvanthis-check-reporter";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return CORVANTHIS_CHECK_REPORTER;
}

namespace {

using Path = std::filesystem::path;

// The shared temporary and runtime folders, parents first.
struct SharedFolders {
  std::vector<Path> temporary; // given the private folder
  std::vector<Path> hidden;    // each an empty tmpfs

  bool is_temporary(const Path& dir) const {
    const auto canonical = canonical_or_same(dir);
    return std::any_of(temporary.begin(), temporary.end(),
                       [&](const auto& temp) { return same(temp, canonical); });
  }
};

// Collects the folders as canonical paths without repeats, so when /var/tmp is a link to /tmp, or
// TMPDIR is /tmp, there is one mount and not two. Unset, missing and non-directory candidates are
// dropped.
SharedFolders shared_folders() {
  const auto existing = [](const Path& dir) -> std::optional<Path> {
    if (dir.empty()) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
  };
  const auto add = [](std::vector<Path>& list, std::optional<Path> dir) {
    if (!dir) return;
    for (const auto& known : list)
      if (same(known, *dir)) return;
    list.push_back(std::move(*dir));
  };
  // May be null; it is turned into an empty path below, which existing() refuses.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  SharedFolders folders;
  add(folders.temporary, existing("/tmp"));
  add(folders.temporary, existing("/var/tmp"));
  add(folders.temporary, existing(system_temp()));
  add(folders.hidden, existing("/tmp"));
  add(folders.hidden, existing("/var/tmp"));
  add(folders.hidden, existing("/run"));
  add(folders.hidden, existing(runtime ? runtime : ""));
  add(folders.hidden, existing(system_temp()));
  // Parents first, so a folder below another is mounted over the other's tmpfs.
  const auto depth = [](const Path& p) { return std::distance(p.begin(), p.end()); };
  // Depth counts path components with the leading slash: /tmp and /run have 2, /var/tmp 3,
  // /run/user/1000 4. Mounting /run after /run/user/1000 would cover the deeper mount.
  const auto by_depth = [&](const auto& a, const auto& b) { return depth(a) < depth(b); };
  std::stable_sort(folders.hidden.begin(), folders.hidden.end(), by_depth);
  std::stable_sort(folders.temporary.begin(), folders.temporary.end(), by_depth);
  return folders;
}

void push_mount(std::vector<std::string>& args, std::string_view kind, const Path& from,
                const Path& to) {
  args.emplace_back(kind);
  args.push_back(from.string());
  args.push_back(to.string());
}

void hide_shared(std::vector<std::string>& args, const SharedFolders& folders,
                 const Confinement& confinement) {
  // The empty mounts come first and the private folder is bound over the temporary ones
  // afterwards; in the other order the tmpfs would cover the private folder. /run and the runtime
  // folder stay empty unless they are also temporary folders.
  for (const auto& dir : folders.hidden) {
    args.push_back("--tmpfs");
    args.push_back(dir.string());
  }
  if (!confinement.private_temp.empty())
    for (const auto& dir : folders.temporary)
      push_mount(args, "--bind", confinement.private_temp, dir);
}

// The extra folders (the shared temporary ones aside) and then the root,
// writable; the canonical folders bound.
std::vector<Path> bind_writable(std::vector<std::string>& args, const Path& root,
                                const std::vector<Path>& extra, const SharedFolders& folders) {
  std::vector<Path> bound;
  for (const auto& dir : extra) {
    // Binding the real shared folder here would cover the private one that hide_shared has just
    // put in its place.
    if (folders.is_temporary(dir)) continue;
    bound.push_back(canonical_or_same(dir));
    push_mount(args, "--bind", dir, dir);
  }
  const auto writable_root = canonical_or_same(root);
  // The root goes last, so that an extra folder above it cannot cover its mount. Both lists of
  // mounts must keep this order.
  bound.push_back(writable_root);
  push_mount(args, "--bind", writable_root, writable_root);
  return bound;
}

// A hidden folder inside a bound one (TMPDIR inside the project) would be
// back in view: it is hidden again, the temporary ones given the private one.
// Whether the reporter was hidden so.
bool hide_again(std::vector<std::string>& args, const SharedFolders& folders,
                const std::vector<Path>& bound, const Confinement& confinement,
                const Path& helper) {
  bool hid_helper = false;
  for (const auto& dir : folders.hidden) {
    const bool inside = std::any_of(bound.begin(), bound.end(),
                                    [&](const auto& b) { return within(dir, b) && !same(dir, b); });
    if (!inside) continue;
    args.push_back("--tmpfs");
    args.push_back(dir.string());
    if (!confinement.private_temp.empty() && folders.is_temporary(dir))
      push_mount(args, "--bind", confinement.private_temp, dir);
    // The new tmpfs also covers an earlier bind of the reporter, so argv has to bind it once more.
    hid_helper = hid_helper || within(helper, dir);
  }
  return hid_helper;
}

} // namespace

std::vector<std::string> argv(const std::filesystem::path& root,
                              const std::vector<std::filesystem::path>& extra,
                              std::string_view flag, std::string_view command,
                              const Confinement& confinement) {
  // bwrap carries out the mount options in the order given, and a later mount covers an earlier
  // one. The read-only bind of the whole disk must therefore stay ahead of /dev, /proc and the
  // mounts appended below.
  std::vector<std::string> args = {"bwrap",
                                   "--die-with-parent",
                                   "--unshare-pid",
                                   "--new-session",
                                   "--unshare-net",
                                   "--unshare-ipc",
                                   "--unshare-uts",
                                   "--unshare-cgroup-try",
                                   "--cap-drop",
                                   "ALL",
                                   "--json-status-fd",
                                   std::to_string(confinement.json_status_fd),
                                   "--seccomp",
                                   std::to_string(confinement.seccomp_fd),
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--unsetenv",
                                   "DBUS_SESSION_BUS_ADDRESS"};
  // The shared temporary and runtime folders hold the user's session sockets:
  // each is an empty tmpfs, the temporary ones then the private folder.
  const SharedFolders folders = shared_folders();
  // Must run before bind_writable: a root such as /tmp/work is bound over the tmpfs at /tmp and
  // stays visible, whereas the tmpfs placed later would cover it.
  hide_shared(args, folders, confinement);
  // The reporter stays in reach when it lies in a hidden folder (a build
  // under /tmp).
  const auto helper = canonical_or_same(reporter());
  if (std::any_of(folders.hidden.begin(), folders.hidden.end(),
                  [&](const auto& dir) { return within(helper, dir); }))
    push_mount(args, "--ro-bind", helper, helper);
  const std::vector<Path> bound = bind_writable(args, root, extra, folders);
  if (hide_again(args, folders, bound, confinement, helper))
    push_mount(args, "--ro-bind", helper, helper);
  // Ends bwrap's own options, so nothing after it is read as one.
  args.emplace_back("--");
  args.push_back(helper.string());
  args.push_back(std::to_string(confinement.status_fd));
  args.emplace_back("sh");
  args.emplace_back(flag);
  // Passed as one argument, so the text needs no quoting and sh alone splits it.
  args.emplace_back(command);
  return args;
}

// Accepts exactly the two forms the reporter writes: "signalled 9" gives signalled with number 9.
// An unknown word gives nothing.
std::optional<Status> parse_status(std::string_view line) {
  line = text::ascii_trim_end(line, "\r\n");
  Status status;
  if (line.starts_with("exited "))
    line.remove_prefix(7);
  else if (line.starts_with("signalled "))
    line.remove_prefix(10), status.signalled = true;
  else
    return std::nullopt;
  // The number has to fill the rest of the line. "exited 7x" stops early, "exited " has no digits
  // and a value too big for int is out of range; each gives nothing.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), status.number);
  if (error != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return status;
}

namespace {

// `fd` moved above the standard streams and the child's numbers, so a dup2
// onto those always copies; close-on-exec. -1 when `fd` is.
int above_child_numbers(int fd) {
  if (fd < 0) return -1;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Leaves -1 behind, so closing twice is harmless; the destructor relies on this after close_write.
void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// What a non-blocking read end holds, at most `cap` bytes.
std::string drain(int fd, std::size_t cap) {
  std::string text;
  char buffer[4096];
  while (fd >= 0 && text.size() < cap) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A pipe whose read end is non-blocking; false with errno set.
bool status_pipe(int& read, int& write) {
  int fds[2];
  // O_NONBLOCK applies to both ends here, which is why the write end is reset below. That reset
  // leaves close-on-exec alone, because it is a descriptor flag and not a status flag.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read = fds[0];
  // The child's end blocks as usual.
  ::fcntl(fds[1], F_SETFL, 0);
  write = above_child_numbers(fds[1]);
  return write >= 0;
}

} // namespace

// Reads bwrap's lines first, then lets the reporter's text add detail only where the two agree.
// Lines that are not JSON objects are skipped, and started can be true while status stays empty.
Ended judge(std::string_view json_lines, std::string_view reporter_text) {
  Ended ended;
  std::optional<std::int64_t> code;
  while (!json_lines.empty()) {
    // Without a line feed the rest of the text is the line; the min on the next step keeps the
    // removal within bounds in that case.
    const auto line = json_lines.substr(0, json_lines.find('\n'));
    json_lines.remove_prefix(std::min(json_lines.size(), line.size() + 1));
    const auto parsed = types::parse_lenient(line);
    if (!parsed || !parsed->is_object()) continue;
    const types::Json& value = *parsed;
    if (const auto pid = value.find("child-pid"); pid != value.end() && pid->is_number_integer())
      ended.started = true;
    // The first exit code counts; later ones are ignored.
    if (const auto exit = value.find("exit-code");
        exit != value.end() && exit->is_number_integer() && !code)
      code = exit->get<std::int64_t>();
  }
  // One line, ended by its line feed.
  if (!code || reporter_text.empty() || reporter_text.find('\n') != reporter_text.size() - 1)
    return ended;
  const auto status = parse_status(reporter_text);
  if (!status) return ended;
  // "signalled 9" expects 137 from bwrap, and so does "exited 137" from a command that returned
  // that number; the code alone cannot tell them apart, the reporter's word does. The sum is
  // 64-bit so that a huge number cannot overflow.
  const std::int64_t expected =
      status->signalled ? 128 + std::int64_t{status->number} : std::int64_t{status->number};
  if (expected == *code) ended.status = status;
  return ended;
}

// Stops at the first failure and keeps the reason in error_. Descriptors made up to then stay in
// their members, and the destructor closes them.
StatusPipe::StatusPipe() {
  if (!status_pipe(read_, write_) || !status_pipe(json_read_, json_write_)) {
    error_ = system_error(errno);
    return;
  }
  auto filter = sandbox::filter_fd();
  if (!filter) {
    error_ = filter.error();
    return;
  }
  filter_ = above_child_numbers(*filter);
  if (filter_ < 0) error_ = system_error(errno);
}

StatusPipe::~StatusPipe() {
  close_write();
  close_fd(read_);
  close_fd(json_read_);
}

// While our copies are open, the pipes do not reach end of file. The read ends stay open for
// ended.
void StatusPipe::close_write() {
  close_fd(write_);
  close_fd(json_write_);
  close_fd(filter_);
}

// Reading empties the pipes, so a second call would find nothing to judge.
Ended StatusPipe::ended() {
  // bwrap writes two short lines; the reporter one. More is not theirs.
  constexpr std::size_t kJsonCap = 64 * 1024, kLineCap = 256;
  const std::string json = drain(json_read_, kJsonCap);
  const std::string line = drain(read_, kLineCap);
  return judge(json, line);
}

// The system-call filter of confined commands, built once with libseccomp
// and handed to each bwrap as a fresh descriptor.
namespace {

// A negative libseccomp result as a sentence.
std::string seccomp_error(int rc, std::string_view step) {
  return fmt::format("The sandbox's system-call filter could not be built ({}: {}).", step,
                     system_error(-rc));
}

// An anonymous file holding `bytes`, read from its start.
std::expected<int, std::string> memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("check-filter", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done. A write of zero
    // counts as an I/O error, since it would otherwise repeat forever.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(system_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Writing moved the offset to the end, where a reader would find nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error));
  }
  return fd;
}

// EPERM for: socket(AF_UNIX, ...); socketpair(AF_UNIX, T, ...) unless T's
// type bits are SOCK_STREAM or SOCK_SEQPACKET (SOCK_RAW is a datagram socket
// there); io_uring_setup, whose socket operation would pass by this filter;
// and every call of another ABI (i386, and x32 beside x86_64).
std::expected<std::string, std::string> build() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return std::unexpected(seccomp_error(-ENOMEM, "init"));
  // Frees the context on every return below, including the failed ones.
  struct Release {
    scmp_filter_ctx ctx;
    ~Release() { seccomp_release(ctx); }
  } release{ctx};
  const auto deny = SCMP_ACT_ERRNO(EPERM);
  // libseccomp's default for a foreign ABI is to kill; this makes such calls fail with EPERM
  // instead.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, deny); rc < 0)
    return std::unexpected(seccomp_error(rc, "other ABIs"));
  if (int rc = seccomp_rule_add(ctx, deny, SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_UNIX)));
      rc < 0)
    return std::unexpected(seccomp_error(rc, "socket"));
  // Conditions within one rule must hold together, so "neither stream nor seqpacket" needs a rule
  // for each other type: 16 values less 2 gives 14 rules. The mask drops flags such as
  // SOCK_CLOEXEC, so a datagram pair is refused with or without them.
  for (scmp_datum_t type = 0; type <= 0xf; ++type) {
    if (type == SOCK_STREAM || type == SOCK_SEQPACKET) continue;
    if (int rc = seccomp_rule_add(ctx, deny, SCMP_SYS(socketpair), 2,
                                  SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_UNIX)),
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, type));
        rc < 0)
      return std::unexpected(seccomp_error(rc, "socketpair"));
  }
  if (int rc = seccomp_rule_add(ctx, deny, SCMP_SYS(io_uring_setup), 0); rc < 0)
    return std::unexpected(seccomp_error(rc, "io_uring_setup"));
  // libseccomp writes the program to a descriptor; it is read back once.
  auto file = memory_file({});
  if (!file) return std::unexpected(file.error());
  std::string program;
  if (int rc = seccomp_export_bpf(ctx, *file); rc < 0) {
    ::close(*file);
    return std::unexpected(seccomp_error(rc, "export"));
  }
  char buffer[4096];
  ssize_t n = 0;
  ::lseek(*file, 0, SEEK_SET);
  while ((n = ::read(*file, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) program.append(buffer, static_cast<std::size_t>(n));
  ::close(*file);
  // Also catches a first read that failed, since the loop ends on errors without reporting them.
  if (program.empty()) return std::unexpected(seccomp_error(-EIO, "export"));
  return program;
}

} // namespace

const std::expected<std::string, std::string>& filter_program() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept as well: later calls return the same error without another attempt.
  static const std::expected<std::string, std::string> program = build();
  return program;
}

std::expected<int, std::string> filter_fd() {
  const auto& program = filter_program();
  if (!program) return std::unexpected(program.error());
  // A new file each time, because duplicated descriptors share one offset and the first bwrap to
  // read it would leave the next at the end.
  return memory_file(*program);
}

std::string start_failure(std::string_view errors) {
  // Trimmed before the line is cut, so leading blank lines do not hide the message. "\nbwrap: no
  // access\nmore" becomes "bwrap: no access."
  std::string_view line = text::trim(errors);
  line = text::trim(line.substr(0, line.find('\n')));
  if (line.empty()) return "bwrap failed without a message.";
  std::string sentence(text::valid_utf8(std::string(line)));
  if (!sentence.ends_with('.')) sentence += '.';
  return sentence;
}

} // namespace evals::sandbox

namespace evals::runner {

// The source gives up held_, so one registration is released once however often its handle is
// moved.
Registered::Registered(Registered&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, false)) {}

Registered& Registered::operator=(Registered&& other) noexcept {
  if (this != &other) {
    // The registration held until now is dropped first; the self-check above keeps x = move(x)
    // from releasing its own.
    release();
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Registered::~Registered() {
  release();
}

void Registered::release() {
  if (!std::exchange(held_, false)) return;
  // The private folder goes after the lock, once no command holds it.
  std::shared_ptr<const sandbox::PrivateTemp> temp;
  std::lock_guard lock(sandbox::ROOTS.mutex);
  auto& entries = sandbox::ROOTS.entries;
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (sandbox::same(it->path, path_)) {
      temp = std::move(it->temp);
      // Removes one entry per handle, so a root registered twice stays registered until both
      // handles are gone.
      entries.erase(it);
      return;
    }
}

} // namespace evals::runner
