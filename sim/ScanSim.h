// The software scanner: the device side of the scanner's USB protocol, driven at the level of its pipes.
//
// Scan jobs. A test puts sheets into the feeder with queueSheet() and the host scans them:
//
//     scansim::Sheet sheet;                    // pattern sheet 1, front and rear, the window's lines
//     sheet.number = 7;                        // patternByte(7, side, line, offset) is what it carries
//     sheet.rear.reset();                      // one-sided (a duplex scan then sees a blank 0xFF rear)
//     sheet.front.lines = 100;                 // the front ends after 100 lines
//     sheet.front.bytes = myBytes;             // or: serve these bytes as they stand
//     sheet.events.push_back({scansim::EventKind::MultiFeed, scansim::EventCommand::Read});
//     sim.queueSheet(sheet, 3);                // three copies, built once per window
//
// The window (E4h) sets the geometry; each sheet's images are built at its first image read (A8h,
// type 0000h), which takes it from the feeder. Reads are served from the built bytes without a copy;
// the read that reaches the end of an image fills the rest of its length with zeros and ends with
// check condition 8004h (8022h between the images of duplex mode 6, 8026h with Sheet::endOfScan,
// 8016h with a multi-feed), the valid count in the sense information and the image in its fields.
// The duplex transfer mode and block lines of the B2h answer come from JobSettings (Config::job or
// setJobSettings()); the window's ScanMethod 4 asks for both sides. A release (E7h) ends the sheet,
// except link 0 or 3 between two images of one sheet (the rear pass of modes 4 and 5, an IR/UV
// capture after the image); link 1 always ends it. Once a sheet was queued the media check (E8h)
// reports paper while the feeder holds one. Events fire once each, on the command they name, as
// check conditions: multi-feed 8005h (key 3), skew 801Ch (key 3), cancel button key 0Bh 0000h, blank
// sheet 8021h on the first read with nothing received. A read with an empty feeder answers 8003h.
// Everything the host sends for the job is kept in jobLog(); faults of single commands still come
// from addFault().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/Imprinter.h"
#include "sim/Nvm.h"
#include "sim/ScannerModel.h"
#include "sim/Sheet.h"
#include "sim/SoftReset.h"

namespace scansim {

// Outcome of one transfer on a pipe, as a USB host would see it.
enum class Result : uint8_t { Ok, Stall, Timeout, Gone };

struct Transfer {
    Result result = Result::Ok;
    std::size_t count = 0;  // bytes moved, also when the result is not Ok
};

// The setup fields of a control request; the length is the size of the data span.
struct ControlSetup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
};

// Endpoint addresses, used when a pipe is reset through the standard clear-feature request.
enum class Endpoint : uint8_t { BulkIn = 0x81, BulkOut = 0x02, InterruptIn = 0x83 };

namespace request {
inline constexpr uint8_t kVendorOut = 0x40;
inline constexpr uint8_t kVendorIn = 0xC0;
inline constexpr uint8_t kCommand = 0x04;     // vendor OUT: the 12-byte command block
inline constexpr uint8_t kPermission = 0x04;  // vendor IN, wIndex = control ID: 3-byte answer
inline constexpr uint8_t kProbe = 0x0C;       // vendor IN, wValue kProbeValue: 1 byte while attached
inline constexpr uint16_t kProbeValue = 0x8E;
inline constexpr uint8_t kEndpointOut = 0x02;  // standard request type: recipient endpoint
inline constexpr uint8_t kClearFeature = 0x01; // wValue 0 (endpoint halt), wIndex = endpoint address
}  // namespace request

namespace opcode {
inline constexpr uint8_t kReadData = 0xA8;
inline constexpr uint8_t kSendData = 0xAA;
inline constexpr uint8_t kInquiry = 0xE2;
inline constexpr uint8_t kRequestSense = 0xE3;
inline constexpr uint8_t kSetWindow = 0xE4;
inline constexpr uint8_t kReserveUnit = 0xE6;
inline constexpr uint8_t kReleaseUnit = 0xE7;
inline constexpr uint8_t kMediaCheck = 0xE8;
}  // namespace opcode

namespace datatype {
inline constexpr uint16_t kImage = 0x0000;
inline constexpr uint16_t kNvmRecord = 0x0069;
inline constexpr uint16_t kNvmWrite = 0x0085;
inline constexpr uint16_t kRawImage = 0x009A;
inline constexpr uint16_t kBackground = 0x009B;
inline constexpr uint16_t kErrorStatus = 0x0043;
inline constexpr uint16_t kCalibrationFormat = 0x0060;  // read; a send starts the device's calibration
inline constexpr uint16_t kWhiteMono = 0x0061;
inline constexpr uint16_t kWhiteColor = 0x0062;
inline constexpr uint16_t kGamma = 0x0081;
inline constexpr uint16_t kShadingGains = 0x0082;
inline constexpr uint16_t kColorMatrix = 0x0083;
inline constexpr uint16_t kJpegTables = 0x008B;
inline constexpr uint16_t kTuneBottomRight = 0x0095;
inline constexpr uint16_t kTuneTopLeft = 0x0096;
inline constexpr uint16_t kHardwareProcess = 0x0098;
inline constexpr uint16_t kJobStatus = 0x00A0;
inline constexpr uint16_t kDuplexInfo = 0x00B2;
}  // namespace datatype

inline constexpr std::size_t kCommandBlockSize = 12;
inline constexpr std::size_t kStatusSize = 3;
inline constexpr std::size_t kSenseSize = 44;
inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;

// Image description that the device reports with an end-of-data sense.
struct SenseImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t size = 0;
    uint16_t jpegRestartInterval = 0;
    uint32_t bytesPerLine = 0;
    uint32_t scanMode = 0;
    bool operator==(const SenseImage&) const = default;
};

// What request sense reports; info is the valid byte count of the last transfer at an end of data.
struct Sense {
    uint8_t responseCode = 0x70;
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    uint32_t info = 0;
    SenseImage image{};
    bool operator==(const Sense&) const = default;
};

// The sense conditions the device raises by itself. All "invalid" ones map to -2005 on the host.
namespace sense {
constexpr Sense of(uint8_t key, uint8_t asc, uint8_t ascq) { return Sense{0x70, key, asc, ascq, 0, {}}; }
constexpr Sense none() { return of(0, 0, 0); }
constexpr Sense invalidOpcode() { return of(5, 0x20, 0x00); }
constexpr Sense invalidField() { return of(5, 0x26, 0x00); }
constexpr Sense invalidValue() { return of(5, 0x26, 0x02); }
constexpr Sense lengthError() { return of(5, 0x1A, 0x00); }
constexpr Sense busy() { return of(2, 0x90, 0x00); }
constexpr Sense endOfPage() { return of(0, 0x80, 0x04); }
constexpr Sense endOfImage() { return of(0, 0x80, 0x22); }
constexpr Sense endOfScan() { return of(0, 0x80, 0x26); }
constexpr Sense endOfPageMultiFeed() { return of(0, 0x80, 0x16); }
constexpr Sense multiFeed() { return of(3, 0x80, 0x05); }
constexpr Sense skew() { return of(3, 0x80, 0x1C); }
constexpr Sense blankSheet() { return of(0, 0x80, 0x21); }
constexpr Sense cancelButton() { return of(0x0B, 0x00, 0x00); }
constexpr Sense noPaper() { return of(2, 0x80, 0x03); }
constexpr Sense sequenceError() { return of(5, 0x2C, 0x00); }
}  // namespace sense

// Which end a queued block of read data stops at.
enum class DataEnd : uint8_t { Page, Image, Scan };

// What happens to the status of an exchange whose data phase the host ended early (a new command
// block arrived first): Keep leaves it queued on the bulk-in pipe ahead of the next exchange until it
// is read or the pipe is reset; Discard drops it when the next command block arrives.
enum class PendingStatus : uint8_t { Keep, Discard };

enum class FaultKind : uint8_t {
    CheckCondition,  // status 02h with the fault's sense; the command has no effect, data phases still run
    WrongControlId,  // the fault's control ID (default: the complement) in the status, or in data bytes 0-1
    ShortTransfer,   // only `bytes` bytes of the data phase (or of the status) cross the pipe
    Stall,           // the pipe halts: control OUT at the command phase, else the bulk pipe until reset
    DeviceLost,      // the device drops off the bus; every call answers Gone until attach()
};

// Where a fault strikes. A data-phase fault on a command without data strikes its status.
// ShortTransfer and WrongControlId given Command strike the data (or status) as if given Data.
enum class FaultPhase : uint8_t { Command, Data, Status };

struct Fault {
    uint8_t opcode = 0;
    std::optional<uint16_t> dataType;  // read and send data only: bytes 3-4 of the block must match
    FaultKind kind = FaultKind::CheckCondition;
    FaultPhase phase = FaultPhase::Data;
    Sense sense{};                       // CheckCondition
    uint32_t bytes = 0;                  // ShortTransfer
    std::optional<uint16_t> controlId;   // WrongControlId
    uint32_t skip = 0;                   // matching commands let through before the fault strikes
    bool persistent = false;             // else it strikes once and is removed
};

// The device's calibration format record (read with data type 60h), field by field.
struct CalibrationFormat {
    uint16_t width = 2550;        // pixels per line of white data
    uint8_t bytesPerPixel = 1;    // 1 or 2
    uint8_t lines = 6;            // lines of white data (a colour calibration: a third per channel)
    uint8_t method = 1;           // 3: no calibration needed
    uint8_t flags = 0x08;         // bit 0: colour gains as three planes; bit 3: colour calibration allowed
    std::array<uint16_t, 3> targets{0xF0, 0xF0, 0xF0};  // red, green, blue
    bool operator==(const CalibrationFormat&) const = default;
};

// What the device answers for the job's data types.
struct JobSettings {
    uint8_t jobStatus = 1;          // A0h byte 4: 1 ready, 0 needs the host's request, other: not ready
    uint8_t duplexMode = 0;         // B2h byte 4: the duplex transfer mode, 0 to 7
    uint16_t duplexBlockLines = 64; // B2h bytes 5-6: lines of one interleaved duplex block
    CalibrationFormat calibration{};
    uint16_t whiteLevel = 0xE000;   // every sample of the white data (a one-byte sample takes the high byte)
    // The device's own JPEG tables (8Bh read; natural order), luminance then chrominance.
    std::array<uint8_t, 128> jpegTables = defaultJpegTables();

    static std::array<uint8_t, 128> defaultJpegTables();
    bool operator==(const JobSettings&) const = default;
};

// A block the host sent with send data, as it arrived (bytes 0-1 hold the host's control ID).
struct SentBlock {
    uint16_t dataType = 0;
    std::vector<uint8_t> bytes;  // the first 64 KiB of it
    uint64_t length = 0;
};

// What the host did in the job, for tests (each list keeps at least its latest 2048 entries).
struct JobLog {
    std::vector<uint8_t> reserves;  // parameter of each reserve, in order
    std::vector<uint8_t> releases;  // control link of each release, in order
    std::vector<SentBlock> sends;   // every send data the device took, in order
    std::vector<std::vector<uint8_t>> sent(uint16_t dataType) const;
};

struct Config {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t deviceRelease = 0x00C8;  // bcdDevice; 200 makes the host ask permission before commands
    std::string serialNumber;
    std::string vendorName;
    std::string modelName;
    int nvmFormat = 1;  // 1 or 2
    NvmRecord nvm{};
    // When not empty, served as the NVM record instead of `nvm` (at most 65540 bytes; byte 2 is the
    // format the device claims, so any record shape can be played).
    std::vector<uint8_t> nvmBytes;
    PendingStatus pendingStatus = PendingStatus::Keep;
    std::map<uint8_t, std::vector<uint8_t>> inquiryPages;  // page -> bytes, at most 65535 each
    bool paperPresent = false;
    uint8_t selectionNumber = 0;
    bool transcript = true;
    std::size_t transcriptDataLimit = 64 * 1024;  // bytes kept per transcript record
    // When set, the device is this scanner: its inquiry page 0 is built from the model (a page 0 given
    // above takes the built one's place) and the ability bits of page 0 decide what the device serves.
    std::optional<ScannerModel> model;
    JobSettings job{};
    std::vector<Sheet> sheets;  // queued into the feeder when the device is made
};

enum class Direction : uint8_t { In, Out };
enum class PipeKind : uint8_t { Control, Bulk, Interrupt };

struct TranscriptRecord {
    Direction direction = Direction::Out;
    PipeKind kind = PipeKind::Control;
    ControlSetup setup{};  // control transfers only
    Result result = Result::Ok;
    uint64_t length = 0;         // bytes that crossed the pipe
    std::vector<uint8_t> bytes;  // the first of them, up to the configured limit
};

// "OUT CTRL 40 04 0000 0000 e200...", "IN BULK 1234..."; a result other than Ok is appended
// (" STALL", " TIMEOUT", " GONE") and data cut by the limit ends in "..+N" with the bytes left out.
std::string formatTranscriptLine(const TranscriptRecord& record);

namespace detail {
class Device;
}

class ScanSim {
public:
    // Throws std::invalid_argument for a configuration the device cannot hold.
    explicit ScanSim(Config config = {});
    ~ScanSim();
    ScanSim(const ScanSim&) = delete;
    ScanSim& operator=(const ScanSim&) = delete;

    // The host's side of the pipes.
    Transfer controlOut(const ControlSetup& setup, std::span<const uint8_t> data);
    Transfer controlIn(const ControlSetup& setup, std::span<uint8_t> data);
    Transfer bulkIn(std::span<uint8_t> data);
    Transfer bulkOut(std::span<const uint8_t> data);
    Transfer interruptIn(std::span<uint8_t> data);
    // Clears a halt and drops what the pipe holds (the exchange in progress on it, queued statuses).
    Transfer resetPipe(Endpoint endpoint);

    // Scenario control.
    void addFault(const Fault& fault);
    void clearFaults();
    void setPaperPresent(bool present);
    void setInquiryPage(uint8_t page, std::vector<uint8_t> bytes);
    void setStateSense(const Sense& state);  // what request sense mode 1 reports when no sense is held
    // Read data of `dataType` is served from this block (ahead of the type's own answer) until it is
    // used up; the read that reaches its end pads and reports the end with the valid count.
    void queueReadData(uint16_t dataType, std::vector<uint8_t> bytes, DataEnd end, SenseImage image = {});
    void pushInterruptReport(std::span<const uint8_t> report);  // at most 64 bytes, 64 queued
    // Sheets: `copies` of the sheet go into the feeder behind those already there; they share one
    // built image per window. From the first sheet queued on, the media check reports paper while the
    // feeder holds a sheet (or the sheet being read has more to give), not the paper flag.
    void queueSheet(const Sheet& sheet, unsigned copies = 1);
    void clearSheets();  // empties the feeder and drops the sheet being read
    std::size_t sheetsInFeeder() const;
    void setJobSettings(const JobSettings& settings);
    JobSettings jobSettings() const;  // as set, and as the host's job status request changed them
    void detach();
    void attach();  // back on the bus with fresh volatile state; NVM, pages and queued data remain
    // Called, outside the device's lock, after an interrupt report is queued or the device leaves or
    // rejoins the bus, so that a host blocked on the interrupt pipe looks again. One listener; an empty
    // function removes it.
    void setPipeListener(std::function<void()> listener);

    // Inspection. The configuration is the one the device was built with (identity, descriptors).
    const Config& config() const { return config_; }
    bool attached() const;
    std::optional<uint16_t> reservedBy() const;
    std::optional<Sense> heldSense() const;
    std::optional<Window> window() const;  // the last window the host set
    JobLog jobLog() const;
    void clearJobLog();
    std::vector<uint8_t> nvmBytes() const;
    std::vector<TranscriptRecord> transcript() const;
    std::vector<std::string> transcriptLines() const;
    void clearTranscript();
    void setTranscriptEnabled(bool enabled);

    // The imprinter unit and the soft reset of a device with a model.
    void setImprinterPresent(bool present, bool headPresent);
    ImprinterState imprinter() const;
    SoftResetLog softResets() const;

private:
    Transfer record(Direction direction, PipeKind kind, const ControlSetup& setup, std::span<const uint8_t> bytes,
                    Transfer transfer);

    const Config config_;
    mutable std::mutex mutex_;
    std::unique_ptr<detail::Device> device_;       // guarded by mutex_
    std::vector<TranscriptRecord> transcript_;     // guarded by mutex_
    bool transcriptOn_ = true;                     // guarded by mutex_
    std::size_t transcriptLimit_ = 0;              // guarded by mutex_
    std::function<void()> pipeListener_;           // guarded by mutex_
};

}  // namespace scansim
