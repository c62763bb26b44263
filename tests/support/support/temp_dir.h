// Temporary folders and environment overrides for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace support {

// A fresh folder under the system temporary folder, removed with its content.
class TempDir {
public:
  explicit TempDir(std::string_view prefix = "corvanthis-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for its lifetime.
class EnvGuard {
public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

} // namespace support
