// The device's answer of one data-in phase, described as byte runs and zero runs so that large answers
// are copied once, straight into the host's buffer (internal to the software scanner).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace scansim::detail {

class DataIn {
public:
    static constexpr std::size_t kMaxRuns = 4;

    void reset();
    // `bytes` must stay valid until the phase is read or reset; keepAlive() can hold their owner.
    void addBytes(const uint8_t* bytes, uint64_t length);
    void addZeros(uint64_t length);
    void keepAlive(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }
    // Bytes 0-1 of the phase carry this value whatever the runs hold.
    void stamp(uint16_t value);
    // The phase ends after `length` bytes.
    void truncate(uint64_t length);

    uint64_t total() const { return total_; }
    uint64_t remaining() const { return total_ - position_; }
    std::size_t read(std::span<uint8_t> out);

private:
    struct Run {
        const uint8_t* bytes = nullptr;  // null: zeros
        uint64_t length = 0;
    };

    std::array<Run, kMaxRuns> runs_{};
    std::size_t runCount_ = 0;
    std::size_t run_ = 0;       // run holding position_
    uint64_t runOffset_ = 0;    // position_ within that run
    uint64_t total_ = 0;
    uint64_t position_ = 0;
    std::array<uint8_t, 2> stamp_{};
    bool stamped_ = false;
    std::shared_ptr<const void> owner_;
};

}  // namespace scansim::detail
