// The vector kernels' block steps, written once over a small traits struct
// per block width (load, store, byte operations, masks). Each kernel file is
// built with its own target flags, so everything here has internal linkage:
// every translation unit gets its own copy, compiled for its own processor.

#ifndef NAVBRIDGE_CHANNEL_SCAN_BLOCKS_H_
#define NAVBRIDGE_CHANNEL_SCAN_BLOCKS_H_

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/scan.h"
#include "channel/scan_scalar.h"

namespace navbridge {
namespace {

// What a pair of bytes (the one before, the one at) can be wrong by. Each
// lookup sets the bits its nibble allows; a bit left in all three is an error.
constexpr char kTooShort = 1 << 0;                     // a lead byte, then no continuation byte
constexpr char kTooLong = 1 << 1;                      // ASCII, then a continuation byte
constexpr char kOverlong3 = 1 << 2;                    // E0 80..9F
constexpr char kTooLarge = 1 << 3;                     // above U+10FFFF
constexpr char kSurrogate = 1 << 4;                    // ED A0..BF
constexpr char kOverlong2 = 1 << 5;                    // C0 or C1, then a continuation byte
constexpr char kTooLarge1000 = 1 << 6;                 // F5.. 80..8F
constexpr char kOverlong4 = 1 << 6;                    // F0 80..8F
constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation byte after one not due
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

using Nibbles = std::array<char, 16>;

// clang-format off
// Indexed by the high nibble of the byte before.
constexpr Nibbles kByte1High = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0..7
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 8..B
    kTooShort | kOverlong2,                                                          // C
    kTooShort,                                                                       // D
    kTooShort | kOverlong3 | kSurrogate,                                             // E
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};                             // F

// Indexed by the low nibble of the byte before.
constexpr Nibbles kByte1Low = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,                                   // 0
    kCarry | kOverlong2,                                                             // 1
    kCarry, kCarry,                                                                  // 2..3
    kCarry | kTooLarge,                                                              // 4
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,          // 5..6
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,          // 7..8
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,          // 9..A
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,          // B..C
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,                                 // D
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000};         // E..F

// Indexed by the high nibble of the byte at.
constexpr Nibbles kByte2High = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // 0..7
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,     // 8
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                      // 9
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                      // A
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                      // B
    kTooShort, kTooShort, kTooShort, kTooShort};                                     // C..F
// clang-format on

// A table repeated into every 16-byte lane of a block: byte shuffles look
// up within their own lane. Plain data, so that no start-up code runs
// instructions the processor may lack.
template <std::size_t Width>
struct alignas(64) BlockBytes {
  unsigned char bytes[Width];
};

template <std::size_t Width>
constexpr BlockBytes<Width> in_every_lane(const Nibbles& table) {
  BlockBytes<Width> block{};
  for (std::size_t i = 0; i < Width; ++i)
    block.bytes[i] = static_cast<unsigned char>(table[i % 16]);
  return block;
}

// A lead byte in the block's last three bytes that leaves its sequence open.
template <std::size_t Width>
constexpr BlockBytes<Width> incomplete_limits() {
  BlockBytes<Width> block{};
  for (unsigned char& limit : block.bytes) limit = 0xFF;
  block.bytes[Width - 3] = 0xF0 - 1;
  block.bytes[Width - 2] = 0xE0 - 1;
  block.bytes[Width - 1] = 0xC0 - 1;
  return block;
}

template <class V>
struct BlockTables {
  static constexpr BlockBytes<V::kWidth> byte_1_high = in_every_lane<V::kWidth>(kByte1High);
  static constexpr BlockBytes<V::kWidth> byte_1_low = in_every_lane<V::kWidth>(kByte1Low);
  static constexpr BlockBytes<V::kWidth> byte_2_high = in_every_lane<V::kWidth>(kByte2High);
  static constexpr BlockBytes<V::kWidth> incomplete = incomplete_limits<V::kWidth>();
};

// The UTF-8 check a block at a time by three nibble lookups (Keiser and
// Lemire, "Validating UTF-8 in less than one instruction per byte", 2021).
template <class V>
class Utf8Check {
  using Vec = typename V::Vec;
  using Tables = BlockTables<V>;

 public:
  // The next block of the text. The block before it lies wholly within the
  // text now, so its errors all count.
  void block(Vec input) {
    if (V::all_ascii(input)) {
      ascii_block(input);
    } else {
      any_block(input);
    }
  }

  // Two blocks in a row, with one test for ASCII: text in other scripts
  // then takes one branch for both.
  void blocks(Vec first, Vec second) {
    if (V::all_ascii(V::bit_or(first, second))) {
      ascii_block(second);
    } else {
      any_block(first);
      any_block(second);
    }
  }

  // The block that holds the text's end at `stop`: the bytes from there on
  // count as zeros, so that a sequence the end cuts short is an error.
  void last_block(Vec input, unsigned stop) {
    block(V::bit_and(input, V::before_mask(stop)));
    error_ = V::bit_or(error_, pending_);
    pending_ = V::zero();
  }

  // The text ends at `stop` within the last block given, whose bytes from
  // there on were not the text's: only the errors up to and including the
  // stop count (the stop's own is that of a sequence it cuts short).
  void end_within_last(unsigned stop) {
    error_ = V::bit_or(error_, V::bit_and(pending_, V::before_mask(stop + 1)));
    pending_ = V::zero();
  }

  bool failed() const { return V::any_bit(error_); }

 private:
  // A block of ASCII (or, in blocks(), two): only a sequence left open by
  // the block before, in its last three bytes, can be wrong here.
  void ascii_block(Vec input) {
    const Vec prev_incomplete = V::subs_u8(prev_, V::load(Tables::incomplete.bytes));
    error_ = V::bit_or(error_, V::bit_or(pending_, prev_incomplete));
    pending_ = V::zero();
    prev_ = input;
  }

  // Any block, checked in full.
  void any_block(Vec input) {
    error_ = V::bit_or(error_, pending_);
    const Vec low_nibble = V::splat(0x0F);
    const Vec prev1 = V::template prev_bytes<1>(input, prev_);
    const Vec byte_1_high = V::lookup(V::load(Tables::byte_1_high.bytes),
                                      V::bit_and(V::shift_right_4(prev1), low_nibble));
    const Vec byte_1_low =
        V::lookup(V::load(Tables::byte_1_low.bytes), V::bit_and(prev1, low_nibble));
    const Vec byte_2_high = V::lookup(V::load(Tables::byte_2_high.bytes),
                                      V::bit_and(V::shift_right_4(input), low_nibble));
    const Vec special = V::bit_and(V::bit_and(byte_1_high, byte_1_low), byte_2_high);
    // Third and fourth bytes of a sequence: due where the byte two or three
    // back is a three- or four-byte lead, and only there two
    // continuations in a row are right.
    const Vec third = V::subs_u8(V::template prev_bytes<2>(input, prev_), V::splat(0xE0 - 0x80));
    const Vec fourth = V::subs_u8(V::template prev_bytes<3>(input, prev_), V::splat(0xF0 - 0x80));
    const Vec due = V::bit_and(V::bit_or(third, fourth), V::splat(static_cast<char>(0x80)));
    // Each byte's error depends on it and the three before it only, so
    // the errors of bytes past the text's end can be dropped later.
    pending_ = V::bit_xor(due, special);
    prev_ = input;
  }

  Vec error_ = V::zero();
  Vec pending_ = V::zero();  // the last block's, not counted yet
  Vec prev_ = V::zero();
};

// A traits struct may load the first bytes of a block alone (a masked load
// that touches nothing after them).
template <class V>
concept LoadsPartBlocks = requires(const unsigned char* p, unsigned count) {
  { V::load_first(p, count) } -> std::same_as<typename V::Vec>;
};

// A block from `p`, zeros past `end`.
template <class V>
inline typename V::Vec load_upto(const unsigned char* p, const unsigned char* end) {
  if (end - p >= V::kWidth) return V::load(p);
  if constexpr (LoadsPartBlocks<V>) return V::load_first(p, static_cast<unsigned>(end - p));
  unsigned char padded[V::kWidth] = {};
  std::memcpy(padded, p, static_cast<std::size_t>(end - p));
  return V::load(padded);
}

// A traits struct may offer one stop test for two blocks: then plain text
// goes two blocks a step.
template <class V>
concept TestsTwoBlocks = requires(typename V::Vec v) {
  { V::stops_in_either(v, v) } -> std::same_as<bool>;
};

template <class V>
const unsigned char* scan_text_blocks(const unsigned char* p, const unsigned char* end,
                                      Utf8Carry& carry) {
  using Vec = typename V::Vec;
  using Mask = typename V::Mask;
  constexpr std::ptrdiff_t kWidth = V::kWidth;
  Utf8Check<V> utf8;
  if constexpr (TestsTwoBlocks<V>) {
    while (end - p >= 2 * kWidth) {
      const Vec first = V::load(p);
      const Vec second = V::load(p + kWidth);
      if (V::stops_in_either(first, second)) break;
      utf8.blocks(first, second);
      p += 2 * kWidth;
    }
  }
  for (;;) {
    Vec v;
    Mask stops;
    if (end - p >= kWidth) {
      v = V::load(p);
      stops = V::stops(v);
      if (stops == 0) {
        utf8.block(v);
        p += kWidth;
        continue;
      }
    } else {
      // Less than a block left: a zero-padded copy, whose padding is no stop.
      v = load_upto<V>(p, end);
      stops = V::stops(v) & ((Mask{1} << (end - p)) - 1);
      // Without a stop the string is cut short, whatever its bytes.
      if (stops == 0) return end;
    }
    const unsigned before = static_cast<unsigned>(std::countr_zero(stops));
    utf8.last_block(v, before);
    if (utf8.failed()) carry.invalid = true;
    return p + before;
  }
}

// The UTF-8 check of a text decoded in place, over the source bytes in
// blocks of its own from the text's start, wherever the escapes fall:
// escapes are ASCII, so checking the source is checking the text. It runs
// ahead of the writes, which overwrite the source; its last block may reach
// past the text's end, whose errors are dropped once the end is found.
template <class V>
class SourceCheck {
 public:
  SourceCheck(const unsigned char* start, const unsigned char* end) : checked_(start), end_(end) {}

  // Checks every block that holds a byte before `until`.
  void check_to(const unsigned char* until) {
    while (checked_ < until) {
      utf8_.block(load_upto<V>(checked_, end_));
      checked_ += V::kWidth;  // may pass the end: only compared, never read there
    }
  }

  // The text has ended at `stop`, before which all is checked or unread.
  void finish(const unsigned char* stop, Utf8Carry& carry) {
    if (checked_ > stop) {
      utf8_.end_within_last(static_cast<unsigned>(stop - (checked_ - V::kWidth)));
    } else {
      while (stop - checked_ >= V::kWidth) {
        utf8_.block(V::load(checked_));
        checked_ += V::kWidth;
      }
      utf8_.last_block(load_upto<V>(checked_, end_), static_cast<unsigned>(stop - checked_));
    }
    if (utf8_.failed()) carry.invalid = true;
  }

  // The block at `p` was loaded as `v`; checks it, first the blocks before.
  void check_block(const unsigned char* p, typename V::Vec v) {
    if (checked_ == p) {
      utf8_.block(v);
      checked_ += V::kWidth;
    } else {
      check_to(p + V::kWidth);
    }
  }

 private:
  Utf8Check<V> utf8_;
  const unsigned char* checked_;  // the check has had the blocks before this
  const unsigned char* end_;
};

// Decodes in place, escapes and all, one escape at a time from the block's
// masks; SourceCheck checks the text.
template <class V>
const unsigned char* decode_text_blocks(const unsigned char* p, const unsigned char* end,
                                        unsigned char** out_io, Utf8Carry& carry) {
  using Vec = typename V::Vec;
  using Mask = typename V::Mask;
  constexpr std::ptrdiff_t kWidth = V::kWidth;
  unsigned char* out = *out_io;
  SourceCheck<V> check(p, end);
  // Moves [from, from + count) down to `out`: a whole block where it lands
  // wholly before `from` and there is a block to load, else exactly.
  // Where the block would land on the unread bytes after the run (the text
  // has moved by less than a block, as early in a string), those are put
  // back from a copy taken first: cheaper than a call to memmove per escape.
  auto move_down = [&](const unsigned char* from, unsigned count) {
    if (end - from >= kWidth && from - out >= kWidth) {
      V::store(out, V::load(from));
    } else if (end - from >= kWidth + static_cast<std::ptrdiff_t>(count)) {
      unsigned char* const after = const_cast<unsigned char*>(from) + count;
      const Vec unread = V::load(after);
      V::store(out, V::load(from));
      V::store(after, unread);
    } else {
      std::memmove(out, from, count);
    }
    out += count;
  };
  for (;;) {
    Vec v;
    Mask in_block = ~Mask{0};
    if (end - p >= kWidth) {
      v = V::load(p);
    } else {
      v = load_upto<V>(p, end);
      in_block = (Mask{1} << (end - p)) - 1;
    }
    const Mask backslashes = V::backslashes(v);
    const Mask ends = V::quotes_and_controls(v);
    const Mask stops = (backslashes | ends) & in_block;
    if (stops == 0) {
      // Without a stop in the last bytes the string is cut short;
      // `*out_io` is left undefined.
      if (in_block != ~Mask{0}) return end;
      check.check_block(p, v);
      V::store(out, v);
      out += kWidth;
      p += kWidth;
      continue;
    }
    // The block's escapes one after another from its masks, without a
    // reload: the text between them goes down from the source.
    unsigned from = 0;  // the text not yet moved starts at p + from
    Mask rest = stops;
    for (;;) {
      if (rest == 0) {
        if (in_block != ~Mask{0}) return end;
        check.check_to(p + kWidth);
        move_down(p + from, static_cast<unsigned>(kWidth) - from);
        p += kWidth;
        break;
      }
      const unsigned at = static_cast<unsigned>(std::countr_zero(rest));
      const unsigned char* const stop = p + at;
      std::uint32_t decoded = 0;
      unsigned written = 0;
      const unsigned taken =
          (ends >> at) & 1 ? 0 : decode_escape_word(stop, end, &decoded, &written);
      if (taken == 0) {
        // The end of the text, or an escape left to the reader.
        check.finish(stop, carry);
        move_down(p + from, at - from);
        *out_io = out;
        return stop;
      }
      // Check the source before the writes overwrite it.
      check.check_to(stop + taken);
      move_down(p + from, at - from);
      put_escape_text(out, decoded, written);
      out += written;
      from = at + taken;
      if (from >= static_cast<unsigned>(kWidth)) {
        p += from;
        break;
      }
      rest = stops & (~Mask{0} << from);
    }
  }
}

}  // namespace
}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_SCAN_BLOCKS_H_
