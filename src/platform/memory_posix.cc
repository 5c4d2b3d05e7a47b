#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace navbridge {

void advise_large_buffer(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // Transparent huge pages cover whole aligned 2 MiB ranges; the ends of the
  // buffer outside them keep small pages. Most systems enable them only where
  // asked ("madvise"). The buffer is a mapping of its own (see the mmap
  // threshold in streams_posix.cc), so the advice touches nothing else.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace navbridge
