// The first 16 hexadecimal digits that the sha256sum program prints for a text.
#pragma once

#include <string>

#include "support/process.h"

namespace threads::test {

inline std::string sha256sum16(const std::string& text) {
  return support::run_process({"/usr/bin/sha256sum"}, {.input = text}).out.substr(0, 16);
}

} // namespace threads::test
