/*
 * Replaces the global operator new and delete so that each thread counts its own allocations,
 * which thread_allocations reports.
 */
#include "support/allocations.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t count = 0;
}

void* operator new(std::size_t size) {
  ++count;
  // malloc(0) may return null, which would pass for a failure here.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace support {

std::size_t thread_allocations() {
  return count;
}

} // namespace support
