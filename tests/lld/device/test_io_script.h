// A test transport that records every command exchange and plays scripted outcomes, for checking
// command blocks byte by byte and the command layer's logic without a device.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/IoObject.h"

namespace devtest {

// What one exchange ends with: success, or a failure whose code (and, for the ends of data, the
// device's byte count) the sense mapping would have left.
struct Outcome {
    Outcome() = default;
    Outcome(int32_t e, uint32_t info = 0, std::vector<uint8_t> bytes = {}) : error(e), senseInfo(info), data(std::move(bytes)) {}

    int32_t error = TL_OK;
    uint32_t senseInfo = 0;
    std::vector<uint8_t> data;  // copied to the start of a read's buffer
};

struct Exchange {
    std::vector<uint8_t> block;
    uint32_t readLength = 0;
    uint32_t writeLength = 0;
    std::vector<uint8_t> written;
};

class ScriptTransport : public IoObject {
public:
    bool DoIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength) override
    {
        FilterBeforeIo(block, buffer, readLength, writeLength);
        Exchange e;
        e.block.assign(block.abyBytes, block.abyBytes + kCommandBlockSize);
        e.readLength = readLength;
        e.writeLength = writeLength;
        if (writeLength)
            e.written.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + writeLength);
        exchanges.push_back(e);

        Outcome o;
        if (!script.empty()) {
            o = script.front();
            script.pop_front();
        }
        if (readLength && !o.data.empty())
            std::memcpy(buffer, o.data.data(), std::min<size_t>(o.data.size(), readLength));
        bool ok = o.error == TL_OK;
        if (!ok) {
            lLastError = o.error;
            dwSenseInfo = o.senseInfo;
        }
        FilterAfterIo(block, buffer, readLength, writeLength, ok);
        return ok;
    }

    bool GetButtonStatus(uint8_t report[8]) override
    {
        std::memset(report, 0, 8);
        return true;
    }

    // Arms the multi-feed filter (or not) through a set-window exchange that succeeds.
    void SetWindowArmed(bool armed)
    {
        std::vector<uint8_t> descriptor(96, 0);
        descriptor[62] = armed ? 0x00 : 0x08;
        script.push_front({});
        SetWindow(descriptor.data(), static_cast<uint32_t>(descriptor.size()));
        exchanges.clear();
    }

    std::deque<Outcome> script;
    std::vector<Exchange> exchanges;
};

}  // namespace devtest
