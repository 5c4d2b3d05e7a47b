#include <utility>
#include <vector>

#include "platform/streams.h"

namespace navbridge {
namespace {

class BufferedSink final : public ByteSink {
 public:
  BufferedSink(std::unique_ptr<ByteSink> raw, std::size_t capacity)
      : raw_(std::move(raw)), capacity_(capacity) {
    buffer_.reserve(capacity_);
  }

  std::optional<OsError> write_all(std::span<const std::byte> bytes) override {
    if (bytes.size() > capacity_ - buffer_.size()) {
      if (auto error = drain()) return error;
    }
    // What cannot fit even an empty buffer is not worth copying.
    if (bytes.size() >= capacity_) return raw_->write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }

  std::optional<OsError> flush() override {
    if (auto error = drain()) return error;
    return raw_->flush();
  }

 private:
  // Hands the held bytes to the raw sink. After a failure they are dropped:
  // the caller ends the process, and a retry would repeat bytes that the
  // raw sink may already have taken.
  std::optional<OsError> drain() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<OsError> error = raw_->write_all(buffer_);
    buffer_.clear();
    return error;
  }

  std::unique_ptr<ByteSink> raw_;
  std::size_t capacity_;
  std::vector<std::byte> buffer_;
};

}  // namespace

std::unique_ptr<ByteSink> make_buffered_sink(std::unique_ptr<ByteSink> raw, std::size_t capacity) {
  return std::make_unique<BufferedSink>(std::move(raw), capacity);
}

}  // namespace navbridge
