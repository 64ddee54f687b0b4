// A growable block of bytes that is never cleared.
//
// Reading a file of unknown size into it costs only the pages the data
// lands on: spare room is not written, and a large block grows by remapping
// rather than by copying. A std::string would zero its room first and copy
// on every growth, touching up to three times the pages.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>

namespace fshelper {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(data_); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes the room after the data at least `room` bytes; false when memory
  // ran out, the data then unchanged.
  [[nodiscard]] bool reserveRoom(std::size_t room) {
    if (capacity_ - size_ >= room) return true;
    const std::size_t wanted = size_ + room;
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
  }

  // The room after the data, to be filled and then claimed with grow().
  std::span<char> room() { return {data_ + size_, capacity_ - size_}; }
  void grow(std::size_t count) { size_ += count; }

  std::span<char> bytes() { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace fshelper
