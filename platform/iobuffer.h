#pragma once
// Memory for the big buffers of copy and hashing loops, taken from the system in whole huge pages where
// the kernel allows it: a first touch then maps 2 MiB at a time instead of 4 KiB, and a virtual machine
// may make each such mapping costly (about 10 ms for every MiB of fresh 4 KiB pages was measured on a
// build machine, against 0.3 ms with huge pages). The contents start undefined.
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class IoBuffer {
public:
    // Throws std::bad_alloc when the system has no memory for it.
    explicit IoBuffer(size_t size);
    ~IoBuffer();
    IoBuffer(IoBuffer&& other) noexcept;
    IoBuffer& operator=(IoBuffer&& other) noexcept;
    IoBuffer(const IoBuffer&) = delete;
    IoBuffer& operator=(const IoBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::span<uint8_t> span() const { return {data_, size_}; }

private:
    void* mapping_ = nullptr;
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace platform
