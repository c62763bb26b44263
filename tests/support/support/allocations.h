// Counts the allocations of the calling thread, for tests and benchmarks that
// show a path allocates nothing. Using it replaces the global operator new of
// the program that links it.
#pragma once

#include <cstddef>

namespace support {

std::size_t thread_allocations();

} // namespace support
