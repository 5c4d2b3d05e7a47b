#include "fakes/fake_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace navbridge::fakes {

std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

MemorySource::MemorySource(std::vector<std::string> pieces) {
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    bytes_ += piece;
    piece_ends_.push_back(bytes_.size());
  }
}

MemorySource::MemorySource(std::string_view bytes) : MemorySource(std::vector{std::string(bytes)}) {}

MemorySource::~MemorySource() {
  for (const auto& [offset, error] : planned_errors_) {
    ADD_FAILURE() << "planned read error at offset " << offset << " (" << error.text
                  << ") was never reached";
  }
}

void MemorySource::fail_read_at(std::size_t offset, OsError error) {
  planned_errors_[offset] = std::move(error);
}

ReadResult MemorySource::read_some(std::span<std::byte> buffer) {
  ++reads_;
  if (ended_) {
    ADD_FAILURE() << "read_some called after the source reported the end of its input";
    return {};
  }
  if (buffer.empty()) {
    ADD_FAILURE() << "read_some called with an empty buffer";
    return {};
  }
  if (auto planned = planned_errors_.find(position_); planned != planned_errors_.end()) {
    OsError error = std::move(planned->second);
    planned_errors_.erase(planned);
    return {0, std::move(error)};
  }
  const auto piece_end = std::upper_bound(piece_ends_.begin(), piece_ends_.end(), position_);
  if (piece_end == piece_ends_.end()) {
    ended_ = true;
    return {};
  }
  // A planned error cuts a piece short, so that the failing read starts there.
  std::size_t limit = *piece_end;
  if (auto next_error = planned_errors_.upper_bound(position_); next_error != planned_errors_.end()) {
    limit = std::min(limit, next_error->first);
  }
  const std::size_t count = std::min({buffer.size(), max_read_, limit - position_});
  std::memcpy(buffer.data(), bytes_.data() + position_, count);
  position_ += count;
  return {count, std::nullopt};
}

std::optional<OsError> RecordingSink::write_all(std::span<const std::byte> bytes) {
  const std::size_t index = writes_++;
  std::string call = "write " + std::to_string(bytes.size());
  if (auto planned = write_errors_.find(index); planned != write_errors_.end()) {
    calls_.push_back(call + " failed");
    return planned->second;
  }
  calls_.push_back(std::move(call));
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::nullopt;
}

std::optional<OsError> RecordingSink::flush() {
  const std::size_t index = flushes_++;
  if (auto planned = flush_errors_.find(index); planned != flush_errors_.end()) {
    calls_.push_back("flush failed");
    return planned->second;
  }
  calls_.push_back("flush");
  flushed_ = bytes_;
  return std::nullopt;
}

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

}  // namespace navbridge::fakes
