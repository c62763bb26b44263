// Time stamps and ids the store writes.
#pragma once

#include <string>

namespace store {

// The current UTC time as RFC 3339 text with milliseconds and "Z".
std::string now_rfc3339();

// A random UUID, version 4, lower-case hyphenated.
std::string new_uuid();

} // namespace store
