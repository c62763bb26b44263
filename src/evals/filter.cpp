// The system-call filter of confined commands, built once with libseccomp and
// handed to each bwrap as a fresh descriptor.
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "evals/sandbox.h"

namespace evals::sandbox {
namespace {

std::string system_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A negative libseccomp result as a sentence.
std::string seccomp_error(int rc, std::string_view step) {
  return fmt::format("The sandbox's system-call filter could not be built ({}: {}).", step,
                     system_error(-rc));
}

// An anonymous file holding `bytes`, read from its start.
std::expected<int, std::string> memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("corvanthis-filter", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(system_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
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
  struct Release {
    scmp_filter_ctx ctx;
    ~Release() { seccomp_release(ctx); }
  } release{ctx};
  const auto deny = SCMP_ACT_ERRNO(EPERM);
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, deny); rc < 0)
    return std::unexpected(seccomp_error(rc, "other ABIs"));
  if (int rc = seccomp_rule_add(ctx, deny, SCMP_SYS(socket), 1,
                                SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_UNIX)));
      rc < 0)
    return std::unexpected(seccomp_error(rc, "socket"));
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
  if (program.empty()) return std::unexpected(seccomp_error(-EIO, "export"));
  return program;
}

} // namespace

const std::expected<std::string, std::string>& filter_program() {
  static const std::expected<std::string, std::string> program = build();
  return program;
}

std::expected<int, std::string> filter_fd() {
  const auto& program = filter_program();
  if (!program) return std::unexpected(program.error());
  return memory_file(*program);
}

} // namespace evals::sandbox
