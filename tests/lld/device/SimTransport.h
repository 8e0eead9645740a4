// A test transport that carries IoObject's commands to the software scanner over its pipes, as the
// USB transport does: command block by vendor control request, data on the bulk pipes, three-byte
// status, request sense after a check condition.
#pragma once

#include <cstring>
#include <span>
#include <string>

#include "include/TLDrv.h"
#include "lld/device/IoObject.h"
#include "sim/ScanSim.h"

namespace devtest {

// A device record for a simulated device at the path; the lock name comes from the path.
inline DeviceRecord SimRecord(const std::string& path, uint16_t vendorId, uint16_t productId,
                              const std::string& serial = "")
{
    // Starts from zeros, so the fields not set below have a defined value.
    DeviceRecord record{};
    SetFieldText(record.szDevicePath, path);
    // The name depends on the path alone, so two records for one path get the same lock name.
    IoObject::GetLockName(path.c_str(), record.szLockName);
    SetRecordUsbIds(record, vendorId, productId, 0x0100);
    record.lInterfaceType = kInterfaceUsb;
    SetFieldText(record.szSerialNumber, serial);
    return record;
}

class SimTransport : public IoObject {
public:
    // Keeps a reference, so the simulator must outlive the transport.
    explicit SimTransport(scansim::ScanSim& sim) : sim_(sim) {}
    // The qualified name states the call a destructor makes in any case: an override in a derived
    // class is no longer reached here.
    ~SimTransport() override { SimTransport::TerminateDevice(); }

    bool InitializeDevice(DeviceRecord& record) override
    {
        ++initializeCalls;
        // Checked before the base class does its part, so a detached device fails with its own
        // error code. The call is counted even then.
        if (!sim_.attached()) {
            lLastError = TL_ERR_NO_DEVICE;
            TerminateDevice();
            return false;
        }
        return IoObject::InitializeDevice(record);
    }

    bool CheckDevice() override
    {
        ++checkCalls;
        // With checkAlwaysFails set the check fails although the device is attached, which lets a
        // test reach the handling of a failed check.
        return !checkAlwaysFails && sim_.attached();
    }

    bool DoIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength) override
    {
        // The two filter calls enclose the exchange. The second also runs after a failure and is
        // told the result.
        FilterBeforeIo(block, buffer, readLength, writeLength);
        bool fromCheck = false;
        bool busy = false;
        bool ok = Exchange(block, static_cast<uint8_t*>(buffer), readLength, writeLength, fromCheck, busy);
        // An error that came through request sense is left as that call set it. Only failures of
        // the transport itself are given a code here: busy or system error.
        if (!ok && !fromCheck)
            lLastError = busy ? TL_ERR_BUSY : TL_ERR_SYSTEM;
        FilterAfterIo(block, buffer, readLength, writeLength, ok);
        return ok;
    }

    bool GetButtonStatus(uint8_t report[8]) override
    {
        // Cleared first, so bytes that a short report does not fill read as 0.
        std::memset(report, 0, 8);
        return sim_.interruptIn(std::span<uint8_t>(report, 8)).result == scansim::Result::Ok;
    }

    // Set the test-facing knobs before the object is shared with other threads.
    bool askPermission = true;
    bool checkAlwaysFails = false;
    int initializeCalls = 0;
    int checkCalls = 0;

private:
    // High byte first: 0x12, 0x34 gives 0x1234.
    static uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

    // Runs one command in a fixed order: permission, command block, data in, data out, status. The
    // first step that fails ends it. busy is set only by a refused permission, fromCheck only when
    // the result is that of a request sense.
    bool Exchange(const CommandBlock& block, uint8_t* data, uint32_t readLength, uint32_t writeLength,
                  bool& fromCheck, bool& busy)
    {
        using scansim::Result;
        if (askPermission) {
            uint8_t answer[3] = {};
            auto t = sim_.controlIn({0xC0, 0x04, 0, wControlId}, answer);
            if (t.result != Result::Ok || t.count != 3)
                return false;
            // The answer is the id in two bytes and a state byte. State 2 or an id other than our
            // own counts as busy; a failed or short answer does not.
            if (answer[2] == 2 || Be16(answer) != wControlId) {
                busy = true;
                return false;
            }
        }
        if (sim_.controlOut({0x40, 0x04, 0, 0}, std::span<const uint8_t>(block.abyBytes, kCommandBlockSize)).result !=
            Result::Ok)
            return false;
        const uint16_t type = block.DataType();
        if (readLength != 0) {
            uint32_t total = 0;
            // A bulk read may deliver less than asked, so the pieces are joined: of 100 bytes, 64
            // may come first and 36 next. An empty read ends the loop, and the short total then
            // fails.
            while (total < readLength) {
                auto t = sim_.bulkIn(std::span<uint8_t>(data + total, readLength - total));
                if (t.result != Result::Ok)
                    return false;
                if (t.count == 0)
                    break;
                total += static_cast<uint32_t>(t.count);
            }
            if (total != readLength)
                return false;
            // Other replies must start with our control id. The three image types carry plain data
            // there, so they are not checked.
            if (type != kDataImage && type != kDataRawImage && type != kDataBackground && Be16(data) != wControlId)
                return false;
        }
        if (writeLength != 0) {
            // The control id replaces the first two bytes of the caller's buffer, so such a write
            // needs at least two bytes. Image data goes out unchanged.
            if (type != kDataImage) {
                data[0] = static_cast<uint8_t>(wControlId >> 8);
                data[1] = static_cast<uint8_t>(wControlId);
            }
            auto t = sim_.bulkOut(std::span<const uint8_t>(data, writeLength));
            if (t.result != Result::Ok || t.count != writeLength)
                return false;
        }
        uint8_t status[3] = {};
        auto t = sim_.bulkIn(status);
        // The status also carries the control id, so one that belongs to a different id is not
        // taken for ours.
        if (t.result != Result::Ok || t.count != 3 || Be16(status) != wControlId)
            return false;
        if (status[2] == scansim::kStatusGood)
            return true;
        if (status[2] != scansim::kStatusCheckCondition)
            return false;
        // A check condition on the request sense itself ends here as success; asking for sense
        // again could go on without end.
        if (block.OpCode() == opcode::kRequestSense)
            return true;
        // Set before the call so that DoIo leaves the error alone, whatever RequestSense returns.
        // Its result becomes the result of the command, so the command can still succeed.
        fromCheck = true;
        return RequestSense(0);
    }

    scansim::ScanSim& sim_;
};

}  // namespace devtest
