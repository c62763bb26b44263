// A secret store in memory, for tests: it records every call and can be told
// to fail reads or refuse writes.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "secrets/backend.h"

namespace secrets {

class MemoryBackend final : public Backend {
public:
  std::expected<std::optional<std::string>, Failure> get(std::string_view account) override;
  std::expected<void, Failure> put(std::string_view account, std::string_view text) override;
  std::expected<void, Failure> remove(std::string_view account) override;

  // Controls and observations; safe from any thread.
  void fail_reads(bool on, bool unreachable = false);
  // Reads fail as a prompt nobody answered does.
  void time_out_reads(bool on);
  void refuse_writes(bool on);
  void set_item(const std::string& account, const std::string& text);
  std::optional<std::string> item(const std::string& account) const;
  int reads() const;
  int writes() const;
  int removes() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  bool fail_reads_ = false;
  bool unreachable_ = false;
  bool time_out_ = false;
  bool refuse_writes_ = false;
  int reads_ = 0;
  int writes_ = 0;
  int removes_ = 0;
};

} // namespace secrets
