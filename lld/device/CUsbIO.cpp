// The USB transport's exchanges: one command per DoIo (control request, bulk data, three-byte
// status), raw transfers, the time-out rule, chunked reads on slow buses and the liveness probe.
#include "lld/device/CUsbIO.h"

#include <algorithm>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "platform/clock/Clock.h"

using platform::usb::Device;
using platform::usb::Pipe;
using platform::usb::Result;
using platform::usb::Status;
using platform::usb::Timeouts;

namespace {

// Request types of the USB standard: vendor requests to the device, with the top bit giving the
// direction, clear for host to device and set for device to host.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kCommandRequest = 0x04;     // OUT: the command block; IN (wIndex = control ID): permission
constexpr uint8_t kProbeRequest = 0x0C;
constexpr uint16_t kProbeValue = 0x8E;
// The control ID in two big-endian bytes, then the status byte. The permission answer has the same
// layout with the busy state in its third byte.
constexpr uint32_t kStatusSize = 3;
constexpr uint32_t kPermissionAnswerSize = 3;
constexpr uint8_t kStatusGood = 0;
constexpr uint8_t kStatusCheckCondition = 2;
constexpr uint8_t kPermissionBusy = 2;
// The control ID takes the first two bytes of typed data.
constexpr uint32_t kControlIdSize = 2;
// After a failure the pipes are drained with this time-out, so a device with nothing left costs
// a second, not the exchange's time-out.
constexpr uint32_t kResyncTimeoutSeconds = 1;
constexpr size_t kDrainPiece = 16384;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads of these data types do not start with the control ID.
bool ReadCarriesControlId(DataTypeCode type)
{
    // For these three types the payload starts at byte 0, so Exchange must not compare its first
    // two bytes with the control ID. Sending exempts only kDataImage, so the two rules are kept
    // apart.
    return type != kDataImage && type != kDataRawImage && type != kDataBackground;
}

bool SendCarriesControlId(DataTypeCode type) { return type != kDataImage; }

bool SlowBus(uint32_t busSpeed) { return busSpeed == 1 || busSpeed == 12; }

// How a data-in phase ended. Complete means that all bytes came, and Short that the device ended
// the phase early without a transport error. Failed and Empty count as transfer failures, after
// which the callers may also probe the device.
enum class ReadEnd { Complete, Short, Failed, Empty };

// The data-in loop: reads the remainder until it has arrived, in pieces on slow buses. A read that
// returns less than asked is the device's short packet, the end of its data phase: reading on would
// take the status for data and then wait out the time-out.
ReadEnd ReadPhase(Device& device, uint32_t busSpeed, uint8_t* data, uint32_t length, uint32_t& total, Status& failure)
{
    // total is valid on every return, and Exchange derives the unread bytes from it. Bytes of a
    // read that failed are not added, so the unread count can only come out too high, which suits
    // its use as a drain limit. A length of 0 skips the loop and is Complete.
    total = 0;
    ReadEnd end = ReadEnd::Complete;
    while (total < length) {
        const uint32_t remainder = length - total;
        LogPrintf(1, "IO loop read %d bytes", static_cast<int>(remainder));
        uint32_t got = 0;
        bool ok = true;
        if (SlowBus(busSpeed)) {
            ok = ReadFileChunked(device, data + total, remainder, got, failure);
        } else {
            const Result r = device.BulkRead({data + total, remainder});
            // Cutting the count to what was asked keeps total from passing length. Otherwise
            // length - total would wrap around to a huge unsigned value.
            got = static_cast<uint32_t>(std::min<size_t>(r.count, remainder));
            if (!r.Ok()) {
                ok = false;
                failure = r.status;
            }
        }
        if (!ok) {
            LogPrintf(1, "Read data error(A)");
            return ReadEnd::Failed;
        }
        LogPrintf(1, "System get data %d bytes", static_cast<int>(got));
        if (got == 0) {
            // A read that succeeds without bytes makes no progress; looping on it would never end.
            LogPrintf(1, "Read data error(A)");
            return ReadEnd::Empty;
        }
        total += got;
        // With 100000 bytes wanted and 40000 delivered, the phase ends as Short with total 40000,
        // and 60000 bytes count as unread.
        if (got < remainder) {
            end = ReadEnd::Short;
            break;
        }
    }
    LogPrintf(1, "System total receive data %d bytes", static_cast<int>(total));
    if (total != length)
        LogPrintf(1, "Read data error only %d bytes read", static_cast<int>(total));
    return end;
}

// Brings the pipes back to the start of an exchange after one that ended before its status was
// read: resets them (which clears a halt and, on the device, the exchange in progress) and drains
// what the device still had queued, at most the data left unread and a status.
void Resynchronise(Device& device, bool wroteData, uint32_t unreadBytes)
{
    LogPrintf(1, "IO resynchronise pipes, %u data bytes unread", unreadBytes);
    // The OUT pipe is reset only if this exchange wrote to it. The IN pipe is reset in any case,
    // because the status comes through it even when there was no data to read.
    if (wroteData)
        (void)device.ResetPipe(Pipe::BulkOut);
    if (device.ResetPipe(Pipe::BulkIn).status == Status::Gone)
        return;
    device.SetTimeouts({kResyncTimeoutSeconds, kResyncTimeoutSeconds, kResyncTimeoutSeconds});
    // The limit keeps the drain from running on without end: 60000 unread bytes and the status
    // give 60003, at most three full pieces of 16384 and one of 10851 if each read is filled. The
    // first failed or empty read ends it sooner.
    const uint64_t limit = uint64_t{unreadBytes} + kStatusSize;
    uint8_t scratch[kDrainPiece];
    uint64_t drained = 0;
    while (drained < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, limit - drained));
        const Result r = device.BulkRead({scratch, want});
        if (!r.Ok() || r.count == 0)
            break;
        drained += r.count;
    }
    if (drained != 0)
        LogPrintf(1, "IO dropped %llu stale bytes", static_cast<unsigned long long>(drained));
}

}  // namespace

CUsbIO::CUsbIO() : CUsbIO(platform::usb::Current()) {}

CUsbIO::CUsbIO(platform::usb::Backend& backend) : backend_(backend)
{
    LogPrintf(1, "=>CUsbIO::CUsbIO");
    SetFieldText(szPortType, "USB Unlink");
    SetFieldText(szPortAddress, "USB");
    blWin2000 = kUsbSystemIsWin2000;
    blNt6 = IsNt6OrLater();
    LogPrintf(1, "<=CUsbIO::CUsbIO");
}

CUsbIO::~CUsbIO()
{
    LogPrintf(1, "=>CUsbIO::~CUsbIO");
    // The qualified call names the version that runs here: during destruction a virtual call would
    // not reach a derived class anyway.
    CUsbIO::TerminateDevice();
    LogPrintf(1, "<=CUsbIO::~CUsbIO");
}

bool CUsbIO::IsNt6OrLater()
{
    LogPrintf(1, "osvi.dwMajorVersion=%u\n", kUsbSystemMajorVersion);
    return kUsbSystemIsNt6;
}

Timeouts CUsbIO::IoTimeouts(int32_t ioTimeout)
{
    // One value serves all three time-outs. A setting of 30 gives 30 seconds and -1 gives 0, while
    // 0 or any other negative value takes the default on NT6 systems and 0 elsewhere.
    uint32_t seconds = 0;
    if (ioTimeout > 0)
        seconds = static_cast<uint32_t>(ioTimeout);
    else if (ioTimeout == -1)
        seconds = 0;
    else
        seconds = kUsbSystemIsNt6 ? kUsbDefaultTimeoutSeconds : 0;
    return {seconds, seconds, seconds};
}

Timeouts CUsbIO::ExchangeTimeouts(Timeouts timeouts) const
{
    // The address of the flag is passed, not its value, so a change of blClosing during a running
    // transfer can be seen. The flag belongs to this object, which must therefore outlive the
    // transfer.
    timeouts.cancel = &blClosing;
    return timeouts;
}

bool CUsbIO::TestHandleFail(Device& device)
{
    // True means that the device answered the probe. Only the success of the transfer counts, and
    // the answer byte itself is not examined.
    uint8_t answer = 0;
    return device.ControlIn({kVendorIn, kProbeRequest, kProbeValue, 0}, {&answer, 1}).Ok();
}

// A clock that steps back gives 0 instead of an unsigned wrap: from 500 to 400 would otherwise
// look like an enormous wait and end the probing at once.
uint64_t TickDiff(uint64_t start, uint64_t end) { return end >= start ? end - start : 0; }

bool WaitTestHandleFail(Device& device)
{
    LogPrintf(1, "=>WaitTestHandleFail");
    // Each probe of a device that hangs may take at most a second, so the wait stays near its limit.
    device.SetTimeouts({1, 1, 1});
    // The start is taken before the first pause, so that pause counts towards the limit.
    const uint64_t start = platform::clock::TickMs();
    platform::clock::SleepMs(kUsbProbeIntervalMs);
    unsigned timedOut = 0;
    for (;;) {
        // The loop goes on while the device answers and ends with the first probe that fails. If
        // the probes still succeed after kUsbProbeLimitMs, the result is true for a time-out. DoIo
        // and DoIoPass ignore the result and use the call only for its wait.
        if (!CUsbIO::TestHandleFail(device))
            break;
        if (TickDiff(start, platform::clock::TickMs()) > kUsbProbeLimitMs) {
            timedOut = 1;
            break;
        }
        platform::clock::SleepMs(kUsbProbeIntervalMs);
    }
    LogPrintf(1, "<=WaitTestHandleFail,time_out=%u", timedOut);
    return timedOut != 0;
}

// Reads in pieces of at most kUsbChunkSize. A piece shorter than asked ends the loop and still
// returns true, so the caller has to compare total with count to notice a short read.
bool ReadFileChunked(Device& device, uint8_t* buffer, uint32_t count, uint32_t& total, Status& failure)
{
    total = 0;
    while (total < count) {
        const uint32_t piece = std::min(count - total, kUsbChunkSize);
        const Result r = device.BulkRead({buffer + total, piece});
        const uint32_t got = static_cast<uint32_t>(std::min<size_t>(r.count, piece));
        // Added before the status is checked, so total also includes bytes that arrived with a
        // failing piece.
        total += got;
        if (!r.Ok()) {
            failure = r.status;
            return false;
        }
        if (got < piece)
            break;
    }
    return true;
}

CUsbIO::Outcome CUsbIO::Exchange(Device& device, const Link& link, const CommandBlock& block, uint8_t* data,
                                 uint32_t readLength, uint32_t writeLength, bool& resync, bool& wroteData,
                                 uint32_t& unreadBytes, Status& systemError)
{
    // Taken once, so the permission check, the data and the status of one exchange are all held
    // against the same ID.
    const ControlId id = wControlId;
    // Nothing has been sent yet, so a failure or a busy answer here leaves resync false and the
    // pipes alone.
    if (link.permissionCheck) {
        uint8_t answer[kPermissionAnswerSize] = {};
        const Result r = device.ControlIn({kVendorIn, kCommandRequest, 0, id}, answer);
        if (!r.Ok() || r.count != kPermissionAnswerSize) {
            LogPrintf(1, "Check IO permission : CTL IN-Send error(A)");
            systemError = r.status;
            return Outcome::TransferFailed;
        }
        // The device must name this host's control ID and must not report busy. An answer with
        // another ID is treated as busy too.
        if (answer[2] == kPermissionBusy || Be16(answer) != id) {
            LogPrintf(1, "Check IO permission : fail because busy.");
            return Outcome::Busy;
        }
    }

    LogPrintf(1, "IO Send command 12 bytes");
    const Result sent = device.ControlOut({kVendorOut, kCommandRequest, 0, 0}, {block.abyBytes, kCommandBlockSize});
    // Without a complete command block no data phase is expected, so this failure does not ask for
    // a resynchronisation either.
    if (!sent.Ok() || sent.count != kCommandBlockSize) {
        LogPrintf(1, "Send scsi command error(A)");
        systemError = sent.status;
        return Outcome::TransferFailed;
    }

    // From here on the device is inside the exchange: any failure before its status has been read
    // leaves bytes on the pipe that the next exchange would take for its own.
    const DataTypeCode type = block.DataType();
    if (readLength != 0) {
        LogPrintf(1, "IO total need to receive data %d bytes", static_cast<int>(readLength));
        uint32_t total = 0;
        const ReadEnd end = ReadPhase(device, link.busSpeed, data, readLength, total, systemError);
        // Set before the outcome is judged, because Resynchronise needs it on the failure paths.
        // After a complete read it is 0 and only a status can be left over.
        unreadBytes = readLength - total;
        if (end != ReadEnd::Complete) {
            resync = true;
            // A short phase is no transport error, so it becomes Failed: DoIo resynchronises the
            // pipes but does not wait on the probe as it does for TransferFailed.
            return end == ReadEnd::Short ? Outcome::Failed : Outcome::TransferFailed;
        }
        // DoIo has made sure that at least two bytes were asked for here. The ID stays at the
        // front of the caller's buffer, so for these types the payload starts at byte 2.
        if (ReadCarriesControlId(type) && Be16(data) != id) {
            LogPrintf(1, "Control ID not match.");
            resync = true;
            return Outcome::Failed;
        }
    }

    if (writeLength != 0) {
        LogPrintf(1, "IO send data %d bytes", static_cast<int>(writeLength));
        if (SendCarriesControlId(type)) {
            // Overwrites the first two bytes of the caller's buffer, high byte first: ID 0x1234 is
            // sent as 0x12, 0x34. Callers must leave those bytes free and count them in
            // writeLength.
            data[0] = static_cast<uint8_t>(id >> 8);
            data[1] = static_cast<uint8_t>(id);
        }
        // Set before the write, so that a write that fails or stops halfway also gets its OUT pipe
        // reset.
        wroteData = true;
        const Result w = device.BulkWrite({data, writeLength});
        if (!w.Ok()) {
            LogPrintf(1, "send data error");
            systemError = w.status;
            resync = true;
            return Outcome::TransferFailed;
        }
        LogPrintf(1, "System Send data %d bytes", static_cast<int>(w.count));
        if (w.count != writeLength) {
            LogPrintf(1, "Write data error only %d bytes written", static_cast<int>(w.count));
            resync = true;
            return Outcome::Failed;
        }
    }

    LogPrintf(1, "IO receieve status 3 bytes");
    uint8_t status[kStatusSize] = {};
    const Result s = device.BulkRead(status);
    if (!s.Ok()) {
        LogPrintf(1, "Read status error(A)");
        systemError = s.status;
        resync = true;
        return Outcome::TransferFailed;
    }
    LogPrintf(1, "System receieve status %d bytes", static_cast<int>(s.count));
    if (s.count != kStatusSize) {
        LogPrintf(1, "Read status error, get %d bytes", static_cast<int>(s.count));
        resync = true;
        return Outcome::Failed;
    }
    // The ID is checked before the status byte is used, since a result that belongs to another
    // exchange says nothing about this one.
    if (Be16(status) != id) {
        // Perhaps the status of an earlier exchange: the device's own may still be queued.
        LogPrintf(1, "Control ID not match.");
        resync = true;
        return Outcome::Failed;
    }
    switch (status[2]) {
    case kStatusGood:
        return Outcome::Success;
    case kStatusCheckCondition:
        // For the sense command itself a check condition counts as success. Otherwise DoIo would
        // answer a sense request with another sense request and could go on doing so.
        return block.OpCode() == opcode::kRequestSense ? Outcome::Success : Outcome::CheckCondition;
    default:
        // The exchange was read to its end, so the command fails without a resynchronisation: no
        // bytes of it are expected on the pipe.
        LogPrintf(1, "Status return %d, undefined value", status[2]);
        return Outcome::Failed;
    }
}

// Runs one whole command: checks the buffers, opens the device, lets Exchange do the transfers and
// turns its outcome into the result and lLastError. The filters before and after the exchange and
// the release of the path also run when the command is refused or the device cannot be opened.
bool CUsbIO::DoIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength)
{
    const uint8_t* b = block.abyBytes;
    LogPrintf(1,
              "=>CUsbIO::DoIo  cmd=0x%02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X",
              b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
    FilterBeforeIo(block, buffer, readLength, writeLength);
    auto* data = static_cast<uint8_t*>(buffer);
    // A single snapshot of the link serves the whole call, so the path released at the end is the
    // one that was opened.
    const Link link = CurrentLink();
    const DataTypeCode type = block.DataType();
    bool ok = false;

    const bool missingBuffer = (readLength != 0 || writeLength != 0) && data == nullptr;
    // A read of 1 byte is refused for types that carry the control ID but allowed for image data.
    // A length of 0 means that there is no such phase, so it needs no buffer.
    const bool readTooShort = readLength != 0 && readLength < kControlIdSize && ReadCarriesControlId(type);
    const bool writeTooShort = writeLength != 0 && writeLength < kControlIdSize && SendCarriesControlId(type);
    if (missingBuffer || readTooShort || writeTooShort) {
        // The control ID is checked in, or written into, the data's first two bytes.
        LogPrintf(1, "IO refused: data phase of %u/%u bytes for data type 0x%04X", readLength, writeLength, type);
        lLastError = TL_ERR_INVALID;
    } else {
        Status systemError = Status::NotFound;
        std::shared_ptr<Device> device;
        if (!link.path.empty())
            device = OpenPath(link.path, systemError);
        // These values hold when no device could be opened: the call then ends as a system error,
        // with nothing to resynchronise or probe.
        Outcome outcome = Outcome::Failed;
        bool resync = false;
        bool wroteData = false;
        uint32_t unreadBytes = 0;
        if (device) {
            // Set anew for each exchange, because the recovery steps below leave their own
            // one-second time-outs on the device.
            device->SetTimeouts(ExchangeTimeouts(IoTimeouts(lIOTimeout)));
            outcome = Exchange(*device, link, block, data, readLength, writeLength, resync, wroteData, unreadBytes,
                               systemError);
        }
        switch (outcome) {
        case Outcome::Success:
            ok = true;
            break;
        case Outcome::CheckCondition:
            // Request sense is an exchange of its own; its result decides this one.
            device.reset();
            ok = RequestSense(0);
            break;
        case Outcome::Busy:
            lLastError = TL_ERR_BUSY;
            break;
        case Outcome::Failed:
        case Outcome::TransferFailed:
            lLastError = TL_ERR_SYSTEM;
            LogPrintf(1, "System return error code=%d", static_cast<int>(systemError));
            // Pipes are cleared before the probe, which waits as long as the device keeps
            // answering. The two conditions are independent: a failed permission check is probed
            // without a resynchronisation, and a short read is resynchronised without a probe.
            if (resync && device)
                Resynchronise(*device, wroteData, unreadBytes);
            if (outcome == Outcome::TransferFailed && blNt6 && device)
                WaitTestHandleFail(*device);
            break;
        }
    }
    ReleasePath(link.path);
    FilterAfterIo(block, buffer, readLength, writeLength, ok);
    LogPrintf(1, "<=CUsbIO::DoIo ret=%d", ok ? 1 : 0);
    return ok;
}

// Moves raw bytes in one direction without control ID, permission check or status phase, so the
// caller has to keep the order of the protocol itself. A failure here does not resynchronise the
// pipes.
bool CUsbIO::DoIoPass(int operation, void* buffer, uint32_t length, uint32_t* returned, int32_t timeout)
{
    LogPrintf(1, "=>CUsbIO::DoIoPass ");
    // Cleared at the start, so that the caller reads 0 after a refusal or when no device could be
    // opened.
    if (returned)
        *returned = 0;
    auto* data = static_cast<uint8_t*>(buffer);
    const Link link = CurrentLink();
    bool ok = false;
    bool transferFailed = false;
    bool refused = false;
    std::shared_ptr<Device> device;

    if (length != 0 && data == nullptr) {
        refused = true;
    } else if (!link.path.empty()) {
        Status status = Status::Ok;
        device = OpenPath(link.path, status);
    }
    if (device) {
        // Unlike in IoTimeouts, 0 and all negative values mean 0 seconds here, and the system
        // default is never used.
        const uint32_t seconds = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
        device->SetTimeouts(ExchangeTimeouts({seconds, seconds, seconds}));
        uint32_t moved = 0;
        switch (operation) {
        case kIoPassControlOut: {
            LogPrintf(1, "IO control out %d bytes", static_cast<int>(length));
            if (length > platform::usb::kMaxControlData) {
                refused = true;
                break;
            }
            const Result r = device->ControlOut({kVendorOut, kCommandRequest, 0, 0}, {data, length});
            moved = static_cast<uint32_t>(r.count);
            ok = r.Ok() && r.count == length;
            if (!ok) {
                LogPrintf(1, "Control out error(A)");
                transferFailed = true;
            }
            break;
        }
        case kIoPassBulkIn: {
            LogPrintf(1, "IO Bulk-in total need to receive data %d bytes", static_cast<int>(length));
            Status failure = Status::Ok;
            const ReadEnd end = ReadPhase(*device, link.busSpeed, data, length, moved, failure);
            // A short read fails the call but is not a transfer failure, so no probe follows. The
            // caller can still see from returned how much arrived.
            ok = end == ReadEnd::Complete;
            transferFailed = end == ReadEnd::Failed || end == ReadEnd::Empty;
            break;
        }
        case kIoPassBulkOut: {
            LogPrintf(1, "IO Bulk-out Send data %d bytes", static_cast<int>(length));
            const Result r = device->BulkWrite({data, length});
            moved = static_cast<uint32_t>(r.count);
            if (!r.Ok()) {
                LogPrintf(1, "Send scsi data error(A)");
                transferFailed = true;
            } else if (r.count != length) {
                LogPrintf(1, "Send data only with %d bytes", static_cast<int>(r.count));
            } else {
                ok = true;
            }
            break;
        }
        case kIoPassInterruptIn: {
            LogPrintf(1, "IO Interrupt-in need to receive data %d bytes", static_cast<int>(length));
            // Registered, so that TerminateDevice can end a read that has no time-out.
            {
                // The lock covers only the registration and is released before the read. Held
                // across a blocking read, it would keep other users of interruptMutex waiting for
                // just as long.
                std::lock_guard guard(interruptMutex);
                pPassDevice = device;
            }
            const Result r = device->InterruptRead({data, length});
            {
                std::lock_guard guard(interruptMutex);
                // The entry is removed only if it is still this device: it may have been cleared
                // or replaced by another call during the read.
                if (pPassDevice == device)
                    pPassDevice.reset();
            }
            moved = static_cast<uint32_t>(std::min<size_t>(r.count, length));
            // Fewer bytes than asked still count as success here, unlike for the other operations,
            // so the caller must look at returned for the real size.
            ok = r.Ok();
            if (!ok) {
                LogPrintf(1, "GetLastError = %d", static_cast<int>(r.status));
                transferFailed = true;
            }
            break;
        }
        default:
            // ok stays false and nothing was moved, so an unknown operation is reported as
            // TL_ERR_SYSTEM and not as TL_ERR_INVALID.
            LogPrintf(1, "Unknow operation = %d", operation);
            break;
        }
        if (returned)
            *returned = moved;
    }
    if (!ok) {
        // Refused means that the arguments were wrong and no transfer was tried: a missing buffer
        // or too much control data. Other failures, a missing link among them, are system errors.
        lLastError = refused ? TL_ERR_INVALID : TL_ERR_SYSTEM;
        if (transferFailed && blNt6 && device)
            WaitTestHandleFail(*device);
    }
    // This call gives up its own reference before the path is released, so it no longer holds the
    // device open at that point.
    device.reset();
    ReleasePath(link.path);
    LogPrintf(1, "<=CUsbIO::DoIoPass ret=%d", ok ? 1 : 0);
    return ok;
}
