// The USB transport: finds the scanner's image interfaces, opens and verifies one, and carries the
// command layer's exchanges, raw transfers and the push-button report over the platform USB seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lld/device/IoObject.h"
#include "platform/usb/Usb.h"

// What the transport's system questions answer here: the system counts as NT6 and as Windows 2000
// or later, so a time-out of 0 means 30 s, a failed transfer is followed by the liveness probe,
// CheckDevice does not read the descriptor again and devices are found by interface path only.
inline constexpr bool kUsbSystemIsNt6 = true;
inline constexpr bool kUsbSystemIsWin2000 = true;
// The Windows major version that the NT6 answer stands for, as the log reports it.
inline constexpr uint32_t kUsbSystemMajorVersion = 6;

// Low- and full-speed ports cannot take one large bulk read: pieces of this size at most.
inline constexpr uint32_t kUsbChunkSize = 204800;
// The I/O time-out 0 means this many seconds (on NT6 systems).
inline constexpr uint32_t kUsbDefaultTimeoutSeconds = 30;
inline constexpr uint32_t kUsbButtonReportSize = 8;
// GetButtonStatus waits this long for a report; a read not done by then stays pending.
inline constexpr uint32_t kUsbButtonWaitMs = 70;
// The liveness probe after a failed transfer: one probe every 30 ms for at most 3000 ms.
inline constexpr uint32_t kUsbProbeIntervalMs = 30;
inline constexpr uint32_t kUsbProbeLimitMs = 3000;
// Devices of this release number (bcdDevice) are asked before each command whether they serve us.
inline constexpr uint16_t kUsbPermissionCheckRelease = 0x00C8;
// The paths of the image interfaces that the transport serves start with this (without case).
inline constexpr const char kUsbInterfacePathPrefix[] = "\\\\?\\usb#";

// Commands run under the device lock; the object's own state that other threads may touch (the
// device link that a re-initialisation replaces, the pending interrupt read that TerminateDevice
// cancels) is guarded by its own mutexes.
class CUsbIO : public IoObject {
public:
    // Over the process's backend (platform::usb::Current()).
    CUsbIO();
    // Over the given backend, which outlives the object.
    explicit CUsbIO(platform::usb::Backend& backend);
    ~CUsbIO() override;

    // Opens and verifies the device of the record; when its path is gone or shows another device,
    // finds the same device again once (same interface type, ids and serial number, any serial when
    // the record has none), copies it over the record and opens that. Not found: -2019.
    bool InitializeDevice(DeviceRecord& record) override;
    // Cancels a pending interrupt read, ends the lock and lets go of the device.
    bool TerminateDevice() override;
    // True while the device path still opens.
    bool CheckDevice() override;
    bool DoIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength) override;
    // Operations kIoPassControlOut, kIoPassBulkIn, kIoPassBulkOut, kIoPassInterruptIn; the time-out
    // in seconds is set as given (0 or less: none, which the device's close ends).
    bool DoIoPass(int operation, void* buffer, uint32_t length, uint32_t* returned, int32_t timeout) override;
    // Waits at most 70 ms for the 8-byte button report; a read that has not ended stays pending for
    // the next call, which then returns true with an empty report.
    bool GetButtonStatus(uint8_t report[8]) override;

    // The records of the attached image interfaces, matched ones with their strings filled.
    static bool GetDeviceList(std::vector<DeviceRecord>& records);
    static bool GetDeviceList(std::vector<DeviceRecord>& records, platform::usb::Backend& backend);

    static bool IsNt6OrLater();
    // The read, write and event time-outs of an exchange for the object's I/O time-out: positive
    // values as they are, -1 none (0), 0 and any other value the default of 30 s.
    static platform::usb::Timeouts IoTimeouts(int32_t ioTimeout);
    // The time-outs of one exchange of this object, with its close flag as their cancel flag.
    platform::usb::Timeouts ExchangeTimeouts(platform::usb::Timeouts timeouts) const;
    // Issues the probe request; true while the device still answers it.
    static bool TestHandleFail(platform::usb::Device& device);

    // Finds the bus speed of the device's port: 0 (not found), 1, 12 or 480.
    void DetectUsbSpeed();
    uint32_t GetBusSpeed() const;
    bool GetPermissionCheck() const;
    // The path the object opens for each command.
    std::string GetDevicePath() const;

private:
    // What an exchange needs of the device, copied out under linkMutex for one command.
    struct Link {
        std::string path;
        uint32_t busSpeed = 0;
        bool permissionCheck = false;
    };
    enum class Outcome { Success, Failed, TransferFailed, Busy, CheckCondition };

    bool InitializeDeviceOnce(DeviceRecord& record, bool mayFindAgain);
    Link CurrentLink() const;
    Outcome Exchange(platform::usb::Device& device, const Link& link, const CommandBlock& block, uint8_t* data,
                     uint32_t readLength, uint32_t writeLength, bool& resync, bool& wroteData,
                     uint32_t& unreadBytes, platform::usb::Status& systemError);
    void CancelInterruptRead();
    // Opens the path; the device counts as open until its last reference goes.
    std::shared_ptr<platform::usb::Device> OpenPath(const std::string& path, platform::usb::Status& status);
    // Lets the backend drop what it keeps for the path between opens (for libusb the claimed
    // interface, which other processes need to reach the device), once no device of this object
    // is open any more.
    void ReleasePath(const std::string& path);

    platform::usb::Backend& backend_;
    bool blNt6 = false;
    bool blWin2000 = false;

    // Orders opens against releases, so that no path is released under a device just opened.
    std::mutex openMutex;
    std::atomic<int> lOpenDevices{0};  // changed on open under openMutex, on close without it

    mutable std::mutex linkMutex;
    std::string szDevicePath;        // guarded by linkMutex; at most 255 characters
    uint32_t dwBusSpeed = 0;         // guarded by linkMutex; 0 (unknown), 1, 12 or 480
    bool blPermissionCheck = false;  // guarded by linkMutex

    // Serialises GetButtonStatus calls; never held while the device lock is taken by another path.
    std::mutex buttonMutex;
    std::mutex interruptMutex;
    // The open device of the pending interrupt read; null when none is pending. Guarded by
    // interruptMutex; the waiting thread holds its own reference.
    std::shared_ptr<platform::usb::Device> pInterruptDevice;
    // The open device of a raw interrupt read (DoIoPass), which may wait without a time-out.
    // Guarded by interruptMutex.
    std::shared_ptr<platform::usb::Device> pPassDevice;
    // Set by TerminateDevice, cleared by InitializeDevice: a transfer without a time-out gives up
    // between two of its slices once it is set, so that a stalled device never holds a thread long
    // after its close.
    std::atomic<bool> blClosing{false};
};

// Makes a CUsbIO and opens the device of the record; null when it cannot (or memory is exhausted).
std::unique_ptr<IoObject> CreateUsbIo(DeviceRecord& record);

// The device's ids as the host keeps them (vendor, product, bcdDevice, language).
bool GetUsbDeviceDescriptor(platform::usb::Device& device, platform::usb::DeviceIds& ids);
// Reads the wanted strings (each optional) through the device descriptor's string indexes, in US
// English; characters outside printable ASCII become '?'. A string whose index is 0 is empty. False
// when a request fails.
bool ReadUsbStrings(platform::usb::Device& device, std::string* vendor, std::string* model, std::string* serial);
// Reads count bytes in pieces of at most kUsbChunkSize, stopping after a short piece; total is what
// arrived. False only when a read fails (failure then holds its status).
bool ReadFileChunked(platform::usb::Device& device, uint8_t* buffer, uint32_t count, uint32_t& total,
                     platform::usb::Status& failure);
// Probes the device every 30 ms until it stops answering or 3000 ms have passed, on the injectable
// clock, so that a device that drops off the bus after a failed transfer is gone before the next
// command. True when the time ran out.
bool WaitTestHandleFail(platform::usb::Device& device);
// Milliseconds from start to end of the tick count; 0 when end is before start.
uint64_t TickDiff(uint64_t start, uint64_t end);
