#include "platform/iobuffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace platform {

namespace {

constexpr size_t kHugePage = 2u << 20;

}  // namespace

IoBuffer::IoBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    // One huge page more than asked, so that the buffer can start on a huge page's boundary.
    if (size > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    mapped_ = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
    mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    const auto start = (reinterpret_cast<uintptr_t>(mapping_) + kHugePage - 1) / kHugePage * kHugePage;
    data_ = reinterpret_cast<uint8_t*>(start);
    // Only a hint: without huge pages the buffer works all the same.
    ::madvise(data_, mapped_ - (start - reinterpret_cast<uintptr_t>(mapping_)), MADV_HUGEPAGE);
}

IoBuffer::~IoBuffer() {
    if (mapping_) ::munmap(mapping_, mapped_);
}

IoBuffer::IoBuffer(IoBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

IoBuffer& IoBuffer::operator=(IoBuffer&& other) noexcept {
    if (this != &other) {
        if (mapping_) ::munmap(mapping_, mapped_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace platform
