#ifndef NAVBRIDGE_PLATFORM_MEMORY_H_
#define NAVBRIDGE_PLATFORM_MEMORY_H_

#include <cstddef>

namespace navbridge {

// Tells the system that `size` bytes at `data`, freshly allocated, are about
// to be filled and read through once, so that it may back them with large
// pages: a body of many megabytes then costs a few dozen page faults instead
// of one per 4 KiB. Only a hint; it never fails.
void advise_large_buffer(void* data, std::size_t size);

}  // namespace navbridge

#endif  // NAVBRIDGE_PLATFORM_MEMORY_H_
