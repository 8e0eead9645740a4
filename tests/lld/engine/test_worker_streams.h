// Helpers of the worker-thread tests: packet headers written byte by byte, packets parsed back byte
// by byte, and a run of a worker thread that is bounded by a deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "lld/device/OsWrap.h"
#include "lld/engine/Pipe.h"

namespace workertest {

using Bytes = std::vector<uint8_t>;

// A worker that has not ended by then has hung.
inline constexpr uint32_t kDeadlineMs = 20000;

inline void PutLe32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline uint32_t GetLe32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The fields of a 28-byte packet header.
struct Head {
    int32_t type = 0;
    uint8_t adf = 0;
    uint32_t size = 0;
    uint32_t effective = 0;
    int32_t status = 0;
    int32_t message = 0;
    uint8_t finished = 0;
    uint8_t last = 0;
    bool operator==(const Head&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Head& h)
{
    return os << "{type " << h.type << " adf " << int{h.adf} << " size " << h.size << " eff " << h.effective
              << " status " << h.status << " msg " << h.message << " fin " << int{h.finished} << " last "
              << int{h.last} << "}";
}

// Header bytes: type at 0, feeder status at 4, size at 8, effective size at 12, status at 16,
// message at 20, job-finished at 24, last-packet at 25; the rest 0.
inline Bytes HeaderBytes(const Head& h)
{
    Bytes out;
    PutLe32(out, static_cast<uint32_t>(h.type));
    PutLe32(out, h.adf);
    PutLe32(out, h.size);
    PutLe32(out, h.effective);
    PutLe32(out, static_cast<uint32_t>(h.status));
    PutLe32(out, static_cast<uint32_t>(h.message));
    PutLe32(out, static_cast<uint32_t>(h.finished) | static_cast<uint32_t>(h.last) << 8);
    return out;
}

inline Head ParseHeader(const uint8_t* p)
{
    Head h;
    h.type = static_cast<int32_t>(GetLe32(p));
    h.adf = p[4];
    h.size = GetLe32(p + 8);
    h.effective = GetLe32(p + 12);
    h.status = static_cast<int32_t>(GetLe32(p + 16));
    h.message = static_cast<int32_t>(GetLe32(p + 20));
    h.finished = p[24];
    h.last = p[25];
    return h;
}

struct Packet {
    Head head;
    Bytes payload;
    bool operator==(const Packet&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Packet& p)
{
    os << p.head << " [";
    for (size_t i = 0; i < p.payload.size() && i < 32; ++i)
        os << (i ? " " : "") << std::hex << int{p.payload[i]} << std::dec;
    return os << (p.payload.size() > 32 ? " ...]" : "]");
}

// The payload bytes that follow a header: the MICR record always has 92.
inline uint32_t PayloadBytes(const Head& h) { return h.type == 7 ? 92u : h.size; }

inline Head Data(uint32_t size, uint32_t effective, uint8_t last = 0)
{
    Head h;
    h.size = size;
    h.effective = effective;
    h.last = last;
    return h;
}

inline Head Typed(int32_t type, uint32_t size = 0, uint8_t finished = 0)
{
    Head h;
    h.type = type;
    h.size = size;
    h.effective = size;
    h.finished = finished;
    return h;
}

inline void Append(Bytes& stream, const Head& h, const Bytes& payload = {})
{
    const Bytes header = HeaderBytes(h);
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
}

// Writes the stream into the pipe in pieces, as a device reader would.
inline void Feed(Pipe& pipe, const Bytes& stream, size_t piece = 0x40000)
{
    for (size_t at = 0; at < stream.size(); at += piece) {
        const auto n = static_cast<uint32_t>(std::min(piece, stream.size() - at));
        ASSERT_TRUE(pipe.Write(n, stream.data() + at));
    }
}

// Everything the pipe holds now.
inline Bytes Drain(Pipe& pipe)
{
    Bytes bytes(pipe.GetData());
    if (!bytes.empty()) {
        EXPECT_TRUE(pipe.Read(static_cast<uint32_t>(bytes.size()), bytes.data()));
    }
    return bytes;
}

// Splits a headed stream into packets; a stream that ends inside a packet fails the test.
inline std::vector<Packet> Packets(const Bytes& stream)
{
    std::vector<Packet> packets;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 28) {
            ADD_FAILURE() << "stream ends inside a header at " << at;
            break;
        }
        Packet p{ParseHeader(stream.data() + at), {}};
        at += 28;
        const uint32_t n = PayloadBytes(p.head);
        if (stream.size() - at < n) {
            ADD_FAILURE() << "stream ends inside a payload at " << at;
            break;
        }
        p.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        packets.push_back(std::move(p));
    }
    return packets;
}

inline PipeLimits Memory(uint64_t available = 1ull << 36, uint32_t divider = 2)
{
    PipeLimits limits;
    limits.PipeMemoryUsageDivider = divider;
    limits.PipeDiskModeHardLimit = 1ull << 35;
    limits.availableMemory = available;
    return limits;
}

// A worker thread started through the OS wrappers. A run that misses its deadline aborts the pipes,
// so that the thread ends and the test fails instead of hanging.
class WorkerRun {
public:
    WorkerRun(OsThreadFunc function, void* job, std::initializer_list<Pipe*> pipes) : pipes_(pipes)
    {
        started_ = OsThreadStart(handle_, function, job, nullptr);
    }
    ~WorkerRun()
    {
        if (started_ && !ended_) {
            AbortAll();
            OsThreadWaitFor(handle_, kDeadlineMs);
        }
        if (started_)
            OsMutexClose(handle_);
    }
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    bool Started() const { return started_; }
    // Whether the thread ended within the time (without aborting anything).
    bool EndsWithin(uint32_t milliseconds)
    {
        if (started_ && !ended_)
            ended_ = OsThreadWaitFor(handle_, milliseconds);
        return ended_;
    }
    bool Ends() { return EndsWithin(kDeadlineMs); }
    void AbortAll()
    {
        for (Pipe* pipe : pipes_)
            pipe->Abort();
    }

private:
    std::vector<Pipe*> pipes_;
    uint32_t handle_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace workertest
