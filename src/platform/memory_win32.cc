#include "platform/memory.h"

namespace navbridge {

// Large pages on Windows need the "Lock pages in memory" privilege, which a
// browser's child process does not hold: nothing to ask for.
void advise_large_buffer(void*, std::size_t) {}

}  // namespace navbridge
