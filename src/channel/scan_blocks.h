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

// A traits struct may ask for the UTF-8 check's constants to be kept in
// registers across blocks: worth it where instructions take three operands
// (VEX, EVEX) and leave the constant's register as it was. With two, as in
// SSSE3, each use copies the register first, and loading the constant from
// memory costs no more.
template <class V>
concept KeepsConstants = V::kKeepsConstants;

// `v` as a value the compiler cannot see through, where V keeps constants:
// it can then neither build it again where it is used nor move its making
// into a loop, and keeps it in a register (or, short of them, on the stack).
template <class V>
inline typename V::Vec kept_in_register(typename V::Vec v) {
  if constexpr (KeepsConstants<V>) asm("" : "+x"(v));
  return v;
}

// A traits struct may keep the first bytes of a block by a mask alone.
template <class V>
concept KeepsFirstBytes = requires(typename V::Vec v, unsigned count) {
  { V::first_bytes_of(v, count) } -> std::same_as<typename V::Vec>;
};

// The first `count` bytes of `v` (up to a block), zeros after them.
template <class V>
inline typename V::Vec first_bytes_of(typename V::Vec v, unsigned count) {
  if constexpr (KeepsFirstBytes<V>) {
    return V::first_bytes_of(v, count);
  } else {
    return V::bit_and(v, V::before_mask(count));
  }
}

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
    block(first_bytes_of<V>(input, stop));
    error_ = V::bit_or(error_, pending_);
    pending_ = V::zero();
  }

  // The text ends at `stop` within the last block given, whose bytes from
  // there on were not the text's: only the errors up to and including the
  // stop count (the stop's own is that of a sequence it cuts short).
  void end_within_last(unsigned stop) {
    error_ = V::bit_or(error_, first_bytes_of<V>(pending_, stop + 1));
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
    const Vec prev1 = V::template prev_bytes<1>(input, prev_);
    const Vec byte_1_high =
        V::lookup(byte_1_high_, V::bit_and(V::shift_right_4(prev1), low_nibble_));
    const Vec byte_1_low = V::lookup(byte_1_low_, V::bit_and(prev1, low_nibble_));
    const Vec byte_2_high =
        V::lookup(byte_2_high_, V::bit_and(V::shift_right_4(input), low_nibble_));
    const Vec special = V::bit_and(V::bit_and(byte_1_high, byte_1_low), byte_2_high);
    // Third and fourth bytes of a sequence: due where the byte two or three
    // back is a three- or four-byte lead, and only there two
    // continuations in a row are right.
    const Vec third = V::subs_u8(V::template prev_bytes<2>(input, prev_), third_limit_);
    const Vec fourth = V::subs_u8(V::template prev_bytes<3>(input, prev_), fourth_limit_);
    const Vec due = V::bit_and(V::bit_or(third, fourth), high_bit_);
    // Each byte's error depends on it and the three before it only, so
    // the errors of bytes past the text's end can be dropped later.
    pending_ = V::bit_xor(due, special);
    prev_ = input;
  }

  Vec error_ = V::zero();
  Vec pending_ = V::zero();  // the last block's, not counted yet
  Vec prev_ = V::zero();
  // The tables and constants, made once per text and kept in registers:
  // left to itself the compiler builds them again in every block that is
  // not ASCII, inside the loop (a move and a broadcast each, and a load per
  // table).
  const Vec byte_1_high_ = kept_in_register<V>(V::load(Tables::byte_1_high.bytes));
  const Vec byte_1_low_ = kept_in_register<V>(V::load(Tables::byte_1_low.bytes));
  const Vec byte_2_high_ = kept_in_register<V>(V::load(Tables::byte_2_high.bytes));
  const Vec low_nibble_ = kept_in_register<V>(V::splat(0x0F));
  const Vec third_limit_ = kept_in_register<V>(V::splat(0xE0 - 0x80));
  const Vec fourth_limit_ = kept_in_register<V>(V::splat(0xF0 - 0x80));
  const Vec high_bit_ = kept_in_register<V>(V::splat(static_cast<char>(0x80)));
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

// scan_text with the UTF-8 check on every block, from a character boundary.
template <class V>
const unsigned char* scan_checked_blocks(const unsigned char* p, const unsigned char* end,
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

// ASCII text needs no UTF-8 check: up to the first byte above 0x7F the
// blocks are tested for stops and such bytes alone, and the check (and its
// constants) is set up only where one comes before the stop. It then starts
// at that byte's block, on a character boundary after ASCII, which is to it
// the same as a start.
template <class V>
const unsigned char* scan_text_blocks(const unsigned char* p, const unsigned char* end,
                                      Utf8Carry& carry) {
  using Vec = typename V::Vec;
  using Mask = typename V::Mask;
  constexpr std::ptrdiff_t kWidth = V::kWidth;
  if constexpr (TestsTwoBlocks<V>) {
    while (end - p >= 2 * kWidth) {
      const Vec first = V::load(p);
      const Vec second = V::load(p + kWidth);
      if (V::stops_in_either(first, second) || !V::all_ascii(V::bit_or(first, second))) break;
      p += 2 * kWidth;
    }
  }
  for (;;) {
    const std::ptrdiff_t left = end - p;
    // Less than a block left: a zero-padded copy, whose padding is neither.
    const Vec v = left >= kWidth ? V::load(p) : load_upto<V>(p, end);
    Mask stops = V::stops(v);
    if (left < kWidth) {
      stops &= (Mask{1} << left) - 1;
      // Without a stop the string is cut short, whatever its bytes.
      if (stops == 0) return end;
    }
    const Mask high = V::high_bytes(v);
    if ((stops | high) == 0) {
      p += kWidth;
      continue;
    }
    // The stop comes first, ASCII before it.
    if (stops != 0 && (high & ((stops & (0 - stops)) - 1)) == 0) {
      return p + std::countr_zero(stops);
    }
    return scan_checked_blocks<V>(p, end, carry);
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

// What a block step does at its stop `at`: the text's end, the backslash of
// an escape that is not one byte, or neither (an escape begun by the
// block's last byte, or no stop in the block). It decodes a u escape there
// and checks the source up to where the step's writes may reach, before
// they overwrite it.
struct StopStep {
  unsigned taken;       // the bytes of the u escape decoded, 0 for none
  unsigned code_point;  // what it decodes to
  bool leaves_here;     // the text's end, or an escape left to the reader
};

template <class V>
StopStep stop_step(SourceCheck<V>& check, const unsigned char* at, const unsigned char* end,
                   bool text_ends, bool at_escape, Utf8Carry& carry) {
  StopStep step{0, 0, false};
  // Only u escapes are left to decode here; any other is the reader's.
  if (at_escape && end - at >= 2 && at[1] == 'u') {
    step.taken = unicode_escape(at, end, &step.code_point);
  }
  step.leaves_here = text_ends || (at_escape && step.taken == 0);
  if (step.leaves_here) {
    check.finish(at, carry);
  } else {
    check.check_to(at + step.taken);
  }
  return step;
}

// Writes a u escape's text at `out` (at most four bytes, where the escape
// took six) and returns its length.
inline unsigned put_code_point(unsigned char* out, unsigned code_point) {
  unsigned written;
  const std::uint32_t utf8 = utf8_word(code_point, &written);
  std::memcpy(out, &utf8, 4);
  return written;
}

// The bytes a backslash escapes, given a block's backslashes and that the
// block begins outside any escape (bits past the block's last may be set).
// In a run of backslashes each one at an even distance from the run's start
// escapes the byte after it. Adding the run to its start when that start is
// odd turns the run's bits into a carry that lands just past the run; that
// flips the odd/even pattern for it.
template <class Mask>
constexpr Mask escaped_bytes(Mask backslashes) {
  constexpr Mask kEvenBits = static_cast<Mask>(0x5555555555555555u);
  const Mask follows_backslash = static_cast<Mask>(backslashes << 1);
  const Mask odd_run_starts = backslashes & ~kEvenBits & ~follows_backslash;
  const Mask odd_runs_carried = odd_run_starts + backslashes;
  const Mask flip = static_cast<Mask>(odd_runs_carried << 1);
  return (kEvenBits ^ flip) & follows_backslash;
}

// One-byte escapes by three byte shuffles. The byte after a backslash is
// hashed to a slot by its low nibble, xor a value its high nibble looks up
// (the escapes' bytes collide on the low nibble alone); the slot holds the
// one byte that hashes there, and what it decodes to.
struct OneByteEscapeTables {
  alignas(16) unsigned char high_xor[16];
  alignas(16) unsigned char keys[16];
  alignas(16) unsigned char decoded[16];
  bool shared_slot;  // two escapes hash alike: the tables are wrong
};

constexpr OneByteEscapeTables make_one_byte_escape_tables() {
  OneByteEscapeTables tables{};
  tables.high_xor[6] = 0x8;  // b f n
  tables.high_xor[7] = 0x1;  // r t
  // A key no byte finds: bytes from 0x80 on look up zero.
  for (unsigned char& key : tables.keys) key = 0x80;
  for (unsigned byte = 0; byte < 0x80; ++byte) {
    if (kJsonEscapes[byte] <= kUnicodeEscape) continue;
    const unsigned slot = (byte ^ tables.high_xor[byte >> 4]) & 0x0F;
    tables.shared_slot = tables.shared_slot || tables.keys[slot] != 0x80;
    tables.keys[slot] = static_cast<unsigned char>(byte);
    tables.decoded[slot] = kJsonEscapes[byte];
  }
  return tables;
}

inline constexpr OneByteEscapeTables kOneByteEscapeTables = make_one_byte_escape_tables();
static_assert(!kOneByteEscapeTables.shared_slot);

// The left-pack of a 16-byte block by its mask of bytes to keep, a byte
// shuffle each half and one to join them: for each 8-bit half mask the
// places of its set bits in order, and for each count of the first half a
// shuffle that moves the second half's bytes (from byte 8) to follow it.
struct PackTables {
  std::uint64_t places[256];  // 0x80 past the last place
  unsigned char counts[256];
  alignas(16) unsigned char join[9][16];
};

constexpr PackTables make_pack_tables() {
  PackTables tables{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t places = 0;
    unsigned count = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit) & 1) places |= std::uint64_t{bit} << (8 * count++);
    }
    for (unsigned rest = count; rest < 8; ++rest) places |= std::uint64_t{0x80} << (8 * rest);
    tables.places[mask] = places;
    tables.counts[mask] = static_cast<unsigned char>(count);
  }
  for (unsigned first = 0; first <= 8; ++first) {
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned from = i < first ? i : i - first + 8;
      tables.join[first][i] = static_cast<unsigned char>(from < 16 ? from : 0x80);
    }
  }
  return tables;
}

inline constexpr PackTables kPackTables = make_pack_tables();

// The shuffle that packs the two halves of a 16-byte lane apart (the
// second from byte 8), with the first half's count.
inline std::uint64_t pack_places(unsigned half_mask) {
  return kPackTables.places[half_mask & 0xFF];
}
inline constexpr std::uint64_t kSecondHalf = 0x0808080808080808u;

// A traits struct that decodes escapes a block at a time: one-byte escapes
// by table, the kept bytes left-packed to the output.
template <class V>
concept PacksBlocks = requires(typename V::Vec v, typename V::Mask m, unsigned char* out) {
  { V::pack(v, m, out) } -> std::same_as<unsigned>;
  { V::next_byte(v) } -> std::same_as<typename V::Vec>;
  { V::blend(v, v, v) } -> std::same_as<typename V::Vec>;
  { V::equal(v, v) } -> std::same_as<typename V::Vec>;
  { V::in_lanes(kOneByteEscapeTables.keys) } -> std::same_as<typename V::Vec>;
};

// What each byte decodes to as the byte after a backslash in a one-byte
// escape, and in `*valid` the bytes that make one.
template <PacksBlocks V>
typename V::Vec one_byte_escapes(typename V::Vec v, typename V::Mask* valid) {
  using Vec = typename V::Vec;
  const Vec high = V::bit_and(V::shift_right_4(v), V::splat(0x0F));
  const Vec slot = V::bit_xor(v, V::lookup(V::in_lanes(kOneByteEscapeTables.high_xor), high));
  *valid = V::bits(V::equal(V::lookup(V::in_lanes(kOneByteEscapeTables.keys), slot), v));
  return V::lookup(V::in_lanes(kOneByteEscapeTables.decoded), slot);
}

// Decodes a block a step: everything up to the block's first stop (the
// text's end, the backslash of a u escape or of one that is wrong, or an
// escape begun by the block's last byte) goes down to `out` in one
// left-pack, where each escaping backslash takes what its one-byte escape
// decodes to and the escaped byte is dropped; a u escape is decoded on its
// own, and the next step loads the block after it. SourceCheck checks the
// text.
template <PacksBlocks V>
const unsigned char* decode_text_packed(const unsigned char* p, const unsigned char* end,
                                        unsigned char** out_io, Utf8Carry& carry) {
  using Vec = typename V::Vec;
  using Mask = typename V::Mask;
  constexpr std::ptrdiff_t kWidth = V::kWidth;
  constexpr unsigned kBits = V::kWidth;
  constexpr Mask kBlock = kBits == 8 * sizeof(Mask) ? ~Mask{0} : (Mask{1} << kBits) - 1;
  constexpr Mask kLast = Mask{1} << (kBits - 1);
  unsigned char* out = *out_io;
  SourceCheck<V> check(p, end);
  for (;;) {
    const unsigned available = end - p >= kWidth ? kBits : static_cast<unsigned>(end - p);
    // The bytes past the end read as zeros: controls, so an end is found.
    const Vec v = load_upto<V>(p, end);
    const Vec backslash_bytes = V::backslash(v);
    const Mask backslashes = V::bits(backslash_bytes);
    const Mask quotes_and_controls = V::quotes_and_controls(v);
    if ((backslashes | quotes_and_controls) == 0) {
      check.check_block(p, v);
      V::store(out, v);
      out += kWidth;
      p += kWidth;
      continue;
    }
    const Mask escaped = escaped_bytes(backslashes) & kBlock;
    const Mask escape_starts = backslashes & ~escaped;
    const Mask ends = quotes_and_controls & ~escaped;
    Mask valid;
    const Vec decoded = one_byte_escapes<V>(v, &valid);
    const Mask one_byte = escaped & valid;
    const Mask others = (escaped & ~one_byte) >> 1;  // at their backslashes
    const Mask stops = ends | others | (escape_starts & kLast);
    const unsigned stop = stops == 0 ? kBits : static_cast<unsigned>(std::countr_zero(stops));
    // No end before the bytes run out: the string is cut short, and `*out_io`
    // is left undefined.
    if (stop >= available && available < kBits) return end;
    const unsigned char* const at = p + stop;
    const StopStep step = stop_step(check, at, end, stop < kBits && ((ends >> stop) & 1) != 0,
                                    stop < kBits && ((others >> stop) & 1) != 0, carry);
    // The text before the stop, written as a block from `to`; returns its length.
    auto put_text = [&](unsigned char* to) {
      if (backslashes == 0) {
        V::store(to, v);
        return stop;
      }
      const Mask kept = ~escaped & (stop < kBits ? (Mask{1} << stop) - 1 : kBlock);
      return V::pack(V::blend(v, V::next_byte(decoded), backslash_bytes), kept, to);
    };
    // Where the block written reaches the bytes from the stop on (the text
    // has moved by less than a block, as early in a string), they are put
    // back from a copy taken first.
    unsigned count;
    if (at - out >= kWidth) {
      count = put_text(out);
    } else if (end - at >= kWidth) {
      const Vec unread = V::load(at);
      count = put_text(out);
      V::store(const_cast<unsigned char*>(at), unread);
    } else {
      unsigned char text[kWidth];
      count = put_text(text);
      std::memmove(out, text, count);
    }
    out += count;
    if (step.leaves_here) {
      *out_io = out;
      return at;
    }
    if (step.taken != 0) out += put_code_point(out, step.code_point);
    p = at + step.taken;
  }
}

}  // namespace
}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_SCAN_BLOCKS_H_
