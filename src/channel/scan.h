#ifndef NAVBRIDGE_CHANNEL_SCAN_H_
#define NAVBRIDGE_CHANNEL_SCAN_H_

#include <span>
#include <string_view>

namespace navbridge {

// What the UTF-8 check of one string carries from one run of text to the
// next. Runs end at ASCII bytes (escapes and the closing quotation mark), so
// each run must be whole UTF-8 on its own; only the verdict is carried.
struct Utf8Carry {
  bool invalid = false;  // some run so far was not well-formed UTF-8
};

// What the JSON reader needs from a kernel; nothing else knows which one runs.
// A run of string text ends at a quotation mark, a backslash or a byte below
// 0x20. Both calls return the first such byte at or after `p` (or `end`) and,
// where they stop at such a byte, set carry.invalid if the bytes passed are
// not well-formed UTF-8 (RFC 3629). They never read at or past `end`.
struct ScanKernel {
  const char* name;  // "avx512", "avx2", "ssse3", "sse2", "portable": shown by tests and benchmarks
  const unsigned char* (*scan_text)(const unsigned char* p, const unsigned char* end,
                                    Utf8Carry& carry);
  // As scan_text on writable bytes, decoding the text as it goes down to
  // `*out` (< p): bytes are moved and escapes decoded (u escapes and
  // surrogate pairs included) without stopping. It stops at a quotation
  // mark, a control byte or a backslash it leaves to the reader (a bad or
  // cut-short escape), with `*out` advanced past the text written and
  // carry.invalid set if the text so far is not well-formed UTF-8. It may
  // overwrite any byte before the stop; the stop and what follows are left
  // as they were. Whatever it returns at `end` leaves `*out` undefined.
  const unsigned char* (*decode_text)(const unsigned char* p, const unsigned char* end,
                                      unsigned char** out, Utf8Carry& carry);
};

// Picked once per process: the best kernel this processor runs.
const ScanKernel& scan_kernel();

// The kernel of that name; the portable one for a name this processor does
// not run. For tests and benchmarks.
const ScanKernel& scan_kernel_named(std::string_view name);

// Every kernel this processor runs, the portable one first.
std::span<const ScanKernel* const> scan_kernels();

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_SCAN_H_
