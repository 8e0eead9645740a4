// A scripted USB backend for what the software scanner cannot play: bulk reads that succeed without
// bytes, the time-outs a transport sets, paths that stop opening, and counts of what was asked.
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lld/device/DeviceTable.h"
#include "platform/usb/Usb.h"

namespace usbtest {

namespace usb = platform::usb;

// One script is shared by reference between the backend and every device it opens. A test can
// change the answers while a device is open and read the counters afterwards, but the script must
// outlive them all.
struct FakeScript {
    std::vector<std::string> paths;               // enumerated, in this order
    // Such a path still appears in the enumeration, but Present() denies it and Open() answers
    // NotFound.
    std::set<std::string> gone;                   // listed paths that no longer open
    std::map<std::string, int> failNextOpens;     // opens of the path that fail before it opens again
    // An entry of 0 refuses each further open, while a path without an entry has no limit.
    std::map<std::string, int> opensAllowed;      // successful opens left for the path (absent: any)
    usb::DeviceIds ids{kSupportedVendorId, kSupportedProductId, 0x0100, usb::descriptor::kUsEnglish};
    std::string serial = "FAKE1";
    // Each bulk read takes the next answer; with none left it times out.
    std::deque<std::pair<usb::Status, std::vector<uint8_t>>> bulkReads;
    usb::Status probeAnswer = usb::Status::Stall;  // of the liveness probe

    int enumerations = 0;
    int opens = 0;
    int bulkReadCalls = 0;
    int probes = 0;
    int bulkInResets = 0;
    // One entry for each SetTimeouts call, in order, from all devices of the script.
    std::vector<usb::Timeouts> timeouts;
};

class FakeDevice final : public usb::Device {
public:
    FakeDevice(FakeScript& script, std::string path) : script_(script), path_(std::move(path)) {}

    const std::string& Path() const override { return path_; }
    void SetTimeouts(const usb::Timeouts& timeouts) override { script_.timeouts.push_back(timeouts); }

    usb::Result ControlIn(const usb::ControlSetup& setup, std::span<uint8_t> data) override
    {
        // The probe is recognised by its request number alone. Other control reads stall, and an
        // Ok probe reports the full length without writing to the buffer.
        if (setup.request == 0x0C) {
            ++script_.probes;
            return {script_.probeAnswer, script_.probeAnswer == usb::Status::Ok ? data.size() : 0};
        }
        return {usb::Status::Stall, 0};
    }
    usb::Result ControlOut(const usb::ControlSetup&, std::span<const uint8_t> data) override
    {
        return {usb::Status::Ok, data.size()};
    }
    usb::Result BulkRead(std::span<uint8_t> data) override
    {
        // Counted before the queue is looked at, so reads that time out are included.
        ++script_.bulkReadCalls;
        if (script_.bulkReads.empty())
            return {usb::Status::Timeout, 0};
        // A queued Ok with an empty vector gives a successful read of no bytes. An answer is used
        // up whole: with 8 bytes queued and room for 6, the last 2 are lost.
        auto [status, bytes] = std::move(script_.bulkReads.front());
        script_.bulkReads.pop_front();
        const size_t n = std::min(bytes.size(), data.size());
        std::copy_n(bytes.begin(), n, data.begin());
        return {status, n};
    }
    usb::Result BulkWrite(std::span<const uint8_t> data) override { return {usb::Status::Ok, data.size()}; }
    usb::Result InterruptRead(std::span<uint8_t>) override { return {usb::Status::Timeout, 0}; }
    usb::Result InterruptReadFor(std::span<uint8_t>, uint32_t) override { return {usb::Status::Timeout, 0}; }
    void CancelInterrupt() override {}
    usb::Result ResetPipe(usb::Pipe pipe) override
    {
        if (pipe == usb::Pipe::BulkIn)
            ++script_.bulkInResets;
        return {usb::Status::Ok, 0};
    }
    usb::Status GetDeviceIds(usb::DeviceIds& ids) override
    {
        ids = script_.ids;
        return usb::Status::Ok;
    }
    // Answers only the device descriptor and string 3; other requests stall, and the language is
    // ignored.
    usb::Result GetDescriptor(uint8_t type, uint8_t index, uint16_t, std::span<uint8_t> data) override
    {
        std::vector<uint8_t> bytes;
        if (type == usb::descriptor::kDevice) {
            bytes.assign(18, 0);
            bytes[0] = 18;
            bytes[1] = usb::descriptor::kDevice;
            // Byte 16 of a device descriptor is the index of the serial number string, which leads
            // the caller to string 3 below.
            bytes[16] = 3;
        } else if (type == usb::descriptor::kString && index == 3) {
            // The length byte counts the two header bytes and two bytes for each character, so
            // FAKE1 gives 12. It must fit in one byte, so the serial can have at most 126
            // characters. The zero high bytes make this right for ASCII only.
            bytes = {static_cast<uint8_t>(2 + 2 * script_.serial.size()), usb::descriptor::kString};
            for (char c : script_.serial) {
                bytes.push_back(static_cast<uint8_t>(c));
                bytes.push_back(0);
            }
        } else {
            return {usb::Status::Stall, 0};
        }
        // A smaller buffer gets only the start, but byte 0 still tells the full length.
        const size_t n = std::min(bytes.size(), data.size());
        std::copy_n(bytes.begin(), n, data.begin());
        return {usb::Status::Ok, n};
    }

private:
    FakeScript& script_;
    std::string path_;
};

class FakeBackend final : public usb::Backend {
public:
    explicit FakeBackend(FakeScript& script) : script_(script) {}

    std::vector<std::string> Enumerate() override
    {
        ++script_.enumerations;
        return script_.paths;
    }
    usb::Opened Open(std::string_view path) override
    {
        // Counts attempts, including those refused below.
        ++script_.opens;
        const std::string p(path);
        if (!Present(p))
            return {usb::Status::NotFound, nullptr};
        // The lookup creates an entry of 0 for an unknown path, which means no failure. A failure
        // taken here returns early, so it does not use up one of the allowed opens.
        if (int& fail = script_.failNextOpens[p]; fail > 0) {
            --fail;
            return {usb::Status::NotFound, nullptr};
        }
        if (auto it = script_.opensAllowed.find(p); it != script_.opensAllowed.end()) {
            if (it->second == 0)
                return {usb::Status::NotFound, nullptr};
            --it->second;
        }
        return {usb::Status::Ok, std::make_unique<FakeDevice>(script_, p)};
    }
    bool Present(std::string_view path) override
    {
        const std::string p(path);
        return std::find(script_.paths.begin(), script_.paths.end(), p) != script_.paths.end() && !script_.gone.count(p);
    }
    void Release(std::string_view) override {}
    std::vector<usb::HubPort> HubPorts() override
    {
        // One high-speed port whatever the number of paths; its IDs follow the script, so changing
        // them there changes the port too.
        return {usb::HubPort{1, 1, usb::PortState::Connected, script_.ids.vendorId, script_.ids.productId,
                             usb::Speed::High}};
    }
    usb::Status ReadDriverValues(std::string_view, usb::DriverValues&) override { return usb::Status::NotFound; }

private:
    FakeScript& script_;
};

// Builds a path in the form of a Windows device interface path, with the IDs in lower-case hex.
// The fixed text takes 65 of the 127 usable characters, so an instance longer than 62 would cut
// off the end.
inline std::string FakePath(const std::string& instance)
{
    char text[128];
    std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%s#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
                  kSupportedVendorId, kSupportedProductId, instance.c_str());
    return text;
}

}  // namespace usbtest
