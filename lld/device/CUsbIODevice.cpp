// The USB transport's device: opening and verifying it (finding it again when its path changed),
// the presence check of the lock, the bus speed of its port, and letting go of it.
#include <climits>
#include <new>

#include "include/TLDrv.h"
#include "lld/device/CUsbIO.h"
#include "lld/device/Log.h"

using platform::usb::Device;
using platform::usb::DeviceIds;
using platform::usb::HubPort;
using platform::usb::PortState;
using platform::usb::Status;

namespace {

// The transport keeps a path in 256 bytes with its terminator.
constexpr size_t kMaxDevicePath = 255;

bool UsbLike(int32_t type) { return type == kInterfaceUsb || type == kInterfaceVirtual; }

// The device that the record names, among freshly enumerated ones: same interface type and ids, and
// the record's serial number unless it has none.
const DeviceRecord* FindSameDevice(const std::vector<DeviceRecord>& records, const DeviceRecord& wanted)
{
    const std::string_view serial = FieldText(wanted.szSerialNumber);
    for (const DeviceRecord& r : records) {
        if (r.lInterfaceType != wanted.lInterfaceType || RecordVendorId(r) != RecordVendorId(wanted) ||
            RecordProductId(r) != RecordProductId(wanted))
            continue;
        if (serial.empty() || FieldText(r.szSerialNumber) == serial)
            return &r;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<IoObject> CreateUsbIo(DeviceRecord& record)
{
    try {
        auto io = std::make_unique<CUsbIO>();
        if (!io->InitializeDevice(record))
            return nullptr;
        return io;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<Device> CUsbIO::OpenPath(const std::string& path, Status& status)
{
    std::lock_guard guard(openMutex);
    platform::usb::Opened opened = backend_.Open(path);
    status = opened.status;
    if (!opened.device)
        return nullptr;
    ++lOpenDevices;
    return std::shared_ptr<Device>(opened.device.release(), [this](Device* device) {
        delete device;
        --lOpenDevices;
    });
}

void CUsbIO::ReleasePath(const std::string& path)
{
    if (path.empty())
        return;
    std::lock_guard guard(openMutex);
    if (lOpenDevices.load() == 0)
        backend_.Release(path);
}

CUsbIO::Link CUsbIO::CurrentLink() const
{
    std::lock_guard guard(linkMutex);
    return Link{szDevicePath, dwBusSpeed, blPermissionCheck};
}

std::string CUsbIO::GetDevicePath() const
{
    std::lock_guard guard(linkMutex);
    return szDevicePath;
}

uint32_t CUsbIO::GetBusSpeed() const
{
    std::lock_guard guard(linkMutex);
    return dwBusSpeed;
}

bool CUsbIO::GetPermissionCheck() const
{
    std::lock_guard guard(linkMutex);
    return blPermissionCheck;
}

bool CUsbIO::InitializeDevice(DeviceRecord& record) { return InitializeDeviceOnce(record, true); }

bool CUsbIO::InitializeDeviceOnce(DeviceRecord& record, bool mayFindAgain)
{
    LogPrintf(1, "=>CUsbIO::InitializeDevice");
    blClosing.store(false, std::memory_order_release);
    if (&record != &stDeviceRecord)
        stDeviceRecord = record;
    bool ok = false;
    // A failure of a device that opened: finding it again would not mend it.
    bool failed = false;
    const std::string_view recordPath = FieldText(record.szDevicePath);
    if (!recordPath.empty()) {
        const std::string path(recordPath.substr(0, kMaxDevicePath));
        {
            std::lock_guard guard(linkMutex);
            szDevicePath = path;
        }
        Status status = Status::Ok;
        std::shared_ptr<Device> device = OpenPath(path, status);
        if (device) {
            DeviceIds ids;
            std::string serial;
            if (!GetUsbDeviceDescriptor(*device, ids)) {
                lLastError = TL_ERR_SYSTEM;
                failed = true;
            } else if (record.lInterfaceType == kInterfaceVirtual) {
                serial = std::string(FieldText(record.szSerialNumber));
            } else if (!ReadUsbStrings(*device, nullptr, nullptr, &serial)) {
                lLastError = TL_ERR_SYSTEM;
                failed = true;
            }
            device.reset();
            if (!failed) {
                LogPrintf(1, "  Check device %s is USB: VID=%04X PID=%04X DeviceVer=%04X SN=%s", path.c_str(),
                          ids.vendorId, ids.productId, ids.release, serial.c_str());
                const std::string_view wanted = FieldText(record.szSerialNumber);
                if (UsbLike(record.lInterfaceType) && ids.vendorId == RecordVendorId(record) &&
                    ids.productId == RecordProductId(record) && (wanted.empty() || wanted == serial)) {
                    CancelInterruptRead();
                    {
                        std::lock_guard guard(linkMutex);
                        blPermissionCheck = ids.release == kUsbPermissionCheckRelease;
                    }
                    DetectUsbSpeed();
                    SetFieldText(szPortType, record.lInterfaceType == kInterfaceVirtual ? "virtual" : "USB");
                    ok = IoObject::InitializeDevice(record);
                    failed = !ok;
                } else {
                    LogPrintf(1, "It does not match the traget USB ID. Reset is necessary.");
                }
            }
        }
        ReleasePath(path);
    }
    if (!ok && !failed) {
        // The path is gone or shows another device: the same device may be there under a new path.
        // Found again, it is opened once more, but not searched for a second time.
        std::vector<DeviceRecord> records;
        const DeviceRecord* found = nullptr;
        if (mayFindAgain && GetDeviceList(records, backend_))
            found = FindSameDevice(records, record);
        if (found) {
            record = *found;
            ok = InitializeDeviceOnce(record, false);
        } else {
            lLastError = TL_ERR_NO_DEVICE;
        }
    }
    if (!ok)
        TerminateDevice();
    LogPrintf(1, "<=CUsbIO::InitializeDevice ret=%d", ok ? 1 : 0);
    return ok;
}

bool CUsbIO::CheckDevice()
{
    LogPrintf(1, "=>CUsbIO::CheckDevice");
    const std::string path = GetDevicePath();
    bool ok = false;
    // A backend may keep a device open between opens; the bus tells whether it is still there.
    if (!path.empty() && backend_.Present(path)) {
        Status status = Status::Ok;
        ok = OpenPath(path, status) != nullptr;
    }
    ReleasePath(path);
    LogPrintf(1, "<=CUsbIO::CheckDevice ret=%d", ok ? 1 : 0);
    return ok;
}

bool CUsbIO::TerminateDevice()
{
    LogPrintf(1, "=>CUsbIO::TerminateDevice");
    blClosing.store(true, std::memory_order_release);
    CancelInterruptRead();
    IoObject::TerminateDevice();
    ReleasePath(GetDevicePath());
    LogPrintf(1, "<=CUsbIO::TerminateDevice");
    return true;
}

void CUsbIO::DetectUsbSpeed()
{
    if (!blWin2000)
        return;
    const uint16_t vendorId = RecordVendorId(stDeviceRecord);
    const uint16_t productId = RecordProductId(stDeviceRecord);
    // With several such devices attached the slowest port decides.
    int lowest = INT_MAX;
    for (const HubPort& port : backend_.HubPorts()) {
        const int code = static_cast<int>(port.speed);
        if (port.state == PortState::Connected && port.vendorId == vendorId && port.productId == productId &&
            code <= lowest)
            lowest = code;
    }
    uint32_t speed = 0;
    if (lowest == 0)
        speed = 1;
    else if (lowest == 1)
        speed = 12;
    else if (lowest != INT_MAX)
        speed = 480;
    LogPrintf(1, "  USB bus speed = %u", speed);
    std::lock_guard guard(linkMutex);
    dwBusSpeed = speed;
}
