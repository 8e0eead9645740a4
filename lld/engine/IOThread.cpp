// The device reader thread of a scan job: per-job blocks, then page by page the handshake, the media
// check result, the page set-up, the block reads into image packets, the release and the feeder check.
#include "lld/engine/IOThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/DeviceAddress.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/device/WindowDescriptor.h"
#include "lld/engine/Background.h"
#include "lld/engine/Calibration.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/JobHelpers.h"
#include "lld/engine/JobLayout.h"
#include "lld/engine/Pipe.h"

namespace {

// The feeder status is the fifth byte of a media check answer, read as answer[4], so the buffer
// cannot be shorter than this.
constexpr uint32_t kMediaCheckSize = 5;

// A failure's code; a failed call that left none is still a failure.
int32_t Code(int32_t status) { return status != TL_OK ? status : TL_ERR_DEVICE; }

// Runs one scan job on the thread that calls Run. Prepare sends the per-job blocks, then Page
// repeats until jobEnd is set: handshake, set-up, ReadLoop, and AfterReadLoop, which releases the
// unit and decides whether another page follows. ReadBlock turns the device's end reports into
// flags and writes data packets; AfterRead decides whether the page goes on. Errors leave any step
// as an IOThreadStage exception, which Run hands to Fail. State passes between the steps through
// the members, so the order of the calls matters.
class Reader {
public:
    // All three references are taken by dereferencing, so pIoObject and pScanner must be set
    // before a Reader is built; IOThread tests both first.
    explicit Reader(DeviceContext& context) : ctx(context), io(*context.pIoObject), sc(*context.pScanner) {}

    void Run();

private:
    // Start (stage 0).
    void Prepare();
    void SendTuneLengths();
    void SendJpegTables();
    // Page loop.
    void Page();
    bool HandshakeEndsJob();
    void RaisePendingMediaCheck();
    void SetDumpNames();
    void PageSetUp();
    void SendWindow(bool pageColorCode);
    void Reserve(uint8_t parameter, const char* text);
    void Release(uint8_t link);
    void ReadLoop();
    void ReadBlock();
    void AfterRead();
    void ApplyPageToEnd();
    void EndOfImage();
    void EndOfSheetImage();
    void ContinuousNextPage();
    void AfterReadLoop();
    void Fail(const IOThreadStage& failure);

    // Writers and packets.
    void WriteData(bool last, uint32_t size, uint32_t effective, uint64_t offset);
    void WriteHeader(Pipe* pipe, const ImagePacket& header);
    ImagePacket Header(int32_t type) const;
    void WriteStatus(Pipe* pipe, int32_t status, bool jobFinished);
    void WriteEnd(Pipe* pipe, int32_t type, int32_t message);
    void WriteImageInformation(Pipe* pipe);
    Pipe* EndedSidePipe() const;
    bool TwoPipes() const { return mode.blPageAlternate || mode.blBlockAlternate; }

    // The exception carries the current value of stage, so a step must set stage before its first
    // call that can fail. Code() keeps a failure from ever being reported as TL_OK.
    [[noreturn]] void Throw(int32_t status) const { throw IOThreadStage{stage, Code(status)}; }
    int32_t IoError() const { return Code(io.lLastError); }
    bool CancelFlag();
    void SetReaderEnded();
    bool EvenPage() const { return (page & 1u) == 0; }
    // In pair-page mode a sheet takes two pages: the odd one is the first pass and the even one
    // the second.
    bool PairSecondPass() const { return mode.blPairPage && EvenPage(); }
    // In page-alternate mode the images of a sheet come in turn, front at even counts and rear at
    // odd ones. The answer changes as soon as imageCounter is raised, so code that needs the ended
    // side must ask before that.
    bool RearImage() const { return mode.blPageAlternate && (imageCounter & 1u) != 0; }
    bool RemainingLeft() const;
    // Only block-alternate mode keeps a second count. Since this returns a reference chosen by
    // sideFront, it must be called again after sideFront changes.
    uint64_t& SideRemaining() { return mode.blBlockAlternate && !sideFront ? rearRemaining : remaining; }
    uint32_t ValidSize(uint32_t bytes, uint32_t scanModeAbove) const;
    // Moves the page's dump of the image that just ended (rear: a rear image) to its end name.
    void MoveDump(bool eof, bool rear);
    void DeleteDumps();

    DeviceContext& ctx;
    IoObject& io;
    CScanner& sc;
    ScanParameter sp{};
    IOTransferMode mode{};

    // Derived at the start.
    bool feederScan = false;
    bool compressed = false;
    bool jpegTransfer = false;
    bool deform = false;
    bool irPresent = false;
    bool uvPresent = false;
    bool continuous = false;
    bool knownLength = true;
    bool forwardMultiFeed = false;
    uint32_t maxSheets = 0;
    uint32_t duplexMode = 0;  // the duplex transfer mode the device reported
    uint64_t deviceBytesPerLine = 0;
    uint8_t jpegBlock[kJpegTableBlockSize] = {};

    // Thread state.
    uint32_t stage = kIOStagePrepare;
    uint32_t page = 0;
    uint32_t imageCounter = 0;
    uint32_t eosCounter = 0;
    // Bytes still to be requested for the page. A compressed or deformed image gets
    // kUnknownPageLength instead, and then only the device's end report finishes the page.
    uint64_t remaining = 0;
    uint64_t rearRemaining = 0;  // block-alternate: the rear side's own count
    uint32_t blockSize = 0;
    uint32_t received = 0;
    // Bytes received for the page without those of page-alternate rear images. It is saved in
    // lastCounted, which becomes the length of a pair's second pass.
    uint64_t counted = 0;
    uint64_t lastCounted = 0;
    // With blDuplexOption, the bytes behind the end of a page in its last block. They stay in the
    // device buffer, at carryOffset, until the next page writes them out.
    uint32_t carrySize = 0;
    uint32_t carryOffset = 0;
    bool dropBlock = false;  // the side's count is used up: the block's bytes are not the image's
    bool blockCounted = false;  // the block was taken from the side's remaining bytes
    bool jobEnd = false;
    bool pageDone = false;
    bool eop = false;
    bool eof = false;
    bool eos = false;
    bool blank = false;
    bool eosSeenPage = false;  // the page (or the continuous-feed image) ended with an end of scan
    bool pageEnded = false;  // an end-of-page packet of this page was written
    // A multi-feed that was seen but not yet reported; AfterReadLoop puts it into the end-of-job
    // packet, as a message or as an error.
    bool multiFeedNoted = false;
    bool skewNoted = false;
    bool readOk = true;
    int32_t readError = 0;  // the code of the failed read or release
    // Set to false when the feeder check after a page fails. The next page then raises
    // mediaCheckError, because the fault concerns the sheet to come.
    bool mediaCheckOk = true;
    int32_t mediaCheckError = 0;
    bool askMediaCheck = false;
    bool cancelled = false;
    // Set when a failed read stopped the page. ReadBlock has already written that read's status,
    // so AfterReadLoop then leaves out the aborted status.
    bool ioErrorCancel = false;
    bool hardwareCancel = false;
    bool sideFront = true;  // block-alternate: the side being read
    bool frontEnded = false;
    bool rearEnded = false;
    bool sheetComplete = false;  // page- and block-alternate: both sides ended
    bool releasedAtPageEnd = false;  // continuous feed released the unit at the last end of page
    const char* reason = "?";
    JobImageInformation lastImage{};
};

bool Reader::CancelFlag()
{
    std::lock_guard lock(ctx.csCancel);
    return ctx.blCancel;
}

// The flag is changed under the mutex that HandshakeEndsJob holds while it tests and changes the
// start state.
void Reader::SetReaderEnded()
{
    if (OsMutexWait(ctx.hStartScanMutex) == kOsWaitSuccess) {
        ctx.blReaderEnded = true;
        OsMutexRelease(ctx.hStartScanMutex);
    } else {
        ctx.blReaderEnded = true;
    }
}

// The feeder status is copied at the moment the header is made, so a new status must be stored in
// byPacketFeederStatus before the packet that is to carry it is built.
ImagePacket Reader::Header(int32_t type) const
{
    ImagePacket header;
    header.ImagePacketType = type;
    header.bADFStatus = ctx.byPacketFeederStatus.load();
    return header;
}

// The result of the write is not looked at here. An aborted or failed pipe shows up in its
// Status(), which AfterRead tests after each block.
void Reader::WriteHeader(Pipe* pipe, const ImagePacket& header)
{
    if (pipe != nullptr)
        pipe->Write(sizeof header, &header);
}

// A status travels as a data packet that is given no sizes and is followed by no data.
void Reader::WriteStatus(Pipe* pipe, int32_t status, bool jobFinished)
{
    ImagePacket header = Header(kPacketData);
    header.lStatusLong = status;
    header.blJobFinished = jobFinished ? 1 : 0;
    WriteHeader(pipe, header);
}

// The page count is raised only after the header has been written, and it counts end-of-image
// packets as well, since EndOfSheetImage does the same for those.
void Reader::WriteEnd(Pipe* pipe, int32_t type, int32_t message)
{
    ImagePacket header = Header(type);
    header.lMessageStatusLong = message;
    WriteHeader(pipe, header);
    if (pipe != nullptr)
        pipe->IncreasePageCount();
}

void Reader::WriteImageInformation(Pipe* pipe)
{
    if (pipe == nullptr)
        return;
    // The payload follows its header directly, and dwSize announces its length. If the header
    // cannot be written, the payload is left out too, so no bytes arrive without a header before
    // them.
    ImagePacket header = Header(kPacketImageInformation);
    header.dwSize = sizeof(ImagePacketImageInfo);
    header.dwEffectiveSize = sizeof(ImagePacketImageInfo);
    ImagePacketImageInfo info;
    info.Width = lastImage.Width;
    info.Height = lastImage.Height;
    info.ImageSize = lastImage.ImageSize;
    info.JPEGDRI = lastImage.JPEGDRI;
    info.BytesPerLine = lastImage.BytesPerLine;
    info.ScanMode = lastImage.ScanMode;
    // In the table block the luminance values begin at offset 4 and the chrominance values at 68,
    // which is 4 + 64. The block holds the tables in use, because SendJpegTables fills it in
    // either direction.
    if (jpegTransfer) {
        std::memcpy(info.LuminanceTable, jpegBlock + 4, 64);
        std::memcpy(info.ChrominanceTable, jpegBlock + 68, 64);
    }
    if (pipe->Write(sizeof header, &header))
        pipe->Write(sizeof info, &info);
}

// Answers for the side that is current now, so EndOfImage takes the pipe before it moves
// imageCounter or sideFront on. When only one pipe is in use, it is the front one.
Pipe* Reader::EndedSidePipe() const
{
    if (mode.blPageAlternate)
        return RearImage() ? ctx.pRearDeviceInputPipe : ctx.pFrontDeviceInputPipe;
    if (mode.blBlockAlternate)
        return sideFront ? ctx.pFrontDeviceInputPipe : ctx.pRearDeviceInputPipe;
    return ctx.pFrontDeviceInputPipe;
}

// The offset says where in the device buffer the bytes start. It is 0 for a fresh block, and
// larger when the rest of a block behind a page's end is passed on to the next page.
void Reader::WriteData(bool last, uint32_t size, uint32_t effective, uint64_t offset)
{
    int32_t status;
    if (mode.blBlockAlternate)
        status = WriteBlockAlternate(ctx, sideFront, last, size, effective, offset);
    else if (mode.blPageAlternate)
        status = WritePageAlternate(ctx, imageCounter, last, size, effective, offset);
    else
        status = WriteSimultaneous(ctx, mode.blBothSidesWrite, last, size, effective, offset);
    // An aborted pipe ends the job at the next block; any other failure ends it now.
    if (status != TL_OK && status != TL_ERR_ABORTED)
        Throw(status);
}

// With two pipes the byte count cannot tell the end, as one side may use up its count while the
// device still sends. There the sheet is over only when both sides have reported their end.
bool Reader::RemainingLeft() const
{
    if (TwoPipes())
        return !sheetComplete;
    return remaining > 0;
}

// Cuts a size down to whole device lines: 60000 bytes at 7440 bytes a line give 8 lines, or 59520
// bytes. Scan modes above the given limit, deformed images and an unknown line length keep the
// size as it is, which also avoids a division by zero.
uint32_t Reader::ValidSize(uint32_t bytes, uint32_t scanModeAbove) const
{
    if (sp.ScanMode > scanModeAbove || deform || deviceBytesPerLine == 0)
        return bytes;
    return static_cast<uint32_t>(bytes / deviceBytesPerLine * deviceBytesPerLine);
}

// ---- Start ----

void Reader::SendTuneLengths()
{
    const bool useFirst = sc.InquiryBit(91, 0);
    const bool useSecond = sc.InquiryBit(91, 1);
    // Without a feeder scan, or when the device reports neither of the two lengths, there is
    // nothing to send. PageSetUp calls this again after each new window.
    if (!feederScan || (!useFirst && !useSecond))
        return;
    uint8_t block[kTuneLengthBlockSize];
    BuildTuneLengthBlock(block, sp.TuneScanLengthBottom, sp.TuneScanLengthRight, useFirst, useSecond);
    if (!io.SendData(block, sizeof block, kDataTuneLengthBottomRight))
        Throw(io.lLastError);
    BuildTuneLengthBlock(block, sp.TuneScanLengthTop, sp.TuneScanLengthLeft, useFirst, useSecond);
    if (!io.SendData(block, sizeof block, kDataTuneLengthTopLeft))
        Throw(io.lLastError);
}

// Whichever way the tables go, jpegBlock ends up with the ones in use: they are either sent from
// it to the device or overwritten by what the device returns. WriteImageInformation later copies
// them from there.
void Reader::SendJpegTables()
{
    BuildJpegTableBlock(jpegBlock, ctx.stJpegTables);
    if (sp.Compression == 132) {
        if (!io.SendData(jpegBlock, sizeof jpegBlock, kDataJpegTables))
            Throw(io.lLastError);
    } else if (!io.ReadData(jpegBlock, sizeof jpegBlock, kDataJpegTables)) {
        Throw(io.lLastError);
    }
}

// Derives the job's fixed facts first, because the later steps and the whole page loop depend on
// them, then checks pipes and buffers before any block is sent. A step that fails throws, so the
// page loop starts only after a complete preparation.
void Reader::Prepare()
{
    ctx.lPendingMessage = 0;
    ctx.byPacketFeederStatus = ctx.byFeederStatus;
    sc.GetIOScanParameter(sp);
    const uint32_t top = ScanModeForm(sp.ScanMode);
    feederScan = sp.ScanMethod == 1 || sp.ScanMethod == 4 || sp.ScanMethod == 5;
    // Forms 3 to 7 have no length known in advance, but only 3 to 6 use JPEG tables. Form 7
    // therefore counts as compressed without a table transfer.
    compressed = top >= 3 && top <= 7;
    jpegTransfer = top >= 3 && top <= 6;
    deform = sc.blImageMayDeform;
    irPresent = top == 8 || top == 10;
    uvPresent = top == 9 || top == 10;
    continuous = ctx.blContinuousFeed;
    knownLength = !ctx.blVariableLength;
    // The multi-feed is then kept in multiFeedNoted until the unit has been released, instead of
    // becoming the pending message at once.
    forwardMultiFeed = !continuous && sc.HasCapability(34);
    duplexMode = sc.GetDuplexTransferMode();
    mode = GetIOTransferMode(sp.ScanMethod, duplexMode, sc.HasCapability(37));
    if (!mode.blDefined)
        Throw(TL_ERR_DEVICE);
    // The page counter counts sheets when a sheet also gives rear data, so 5 pages need (5 + 1) /
    // 2 = 3 sheets. The sum is made in 64 bits so that the + 1 cannot wrap. With JobPages 0 the
    // limit is 0, which the page number, starting at 1, does not meet.
    maxSheets = mode.blRearData ? static_cast<uint32_t>((uint64_t{sp.JobPages} + 1) / 2) : sp.JobPages;
    // For example, 24 bits a pixel and 2480 pixels give 7440 bytes a line.
    deviceBytesPerLine = uint64_t{sp.BitsPerPixel} * sp.PixelNum / 8;
    // Every block is read into one part of the device buffer.
    const bool needsRear = TwoPipes() || mode.blBothSidesWrite;
    // If the rear buffer lies behind the front one, the front part ends where the rear starts;
    // otherwise the whole buffer counts. A block larger than this part would run into the rear
    // data, so the check below refuses it.
    const uint64_t frontPart = ctx.pRearDeviceBuffer != nullptr && ctx.pRearDeviceBuffer > ctx.pFrontDeviceBuffer
                                   ? static_cast<uint64_t>(ctx.pRearDeviceBuffer - ctx.pFrontDeviceBuffer)
                                   : ctx.qwDeviceBufferSize;
    if (ctx.pFrontDeviceInputPipe == nullptr || (needsRear && ctx.pRearDeviceInputPipe == nullptr) ||
        ctx.pFrontDeviceBuffer == nullptr || (mode.blRearDestination && !mode.blRearIntoFront && ctx.pRearDeviceBuffer == nullptr) ||
        ctx.dwImageBlockSize == 0 || ctx.dwImageBlockSize > frontPart)
        Throw(TL_ERR_DEVICE);

    const bool jpegUnder65 = sc.HasCapability(65) && jpegTransfer;
    // Capability 13 decides which background step runs: with it the background is scanned here,
    // before the tables and the calibration, and without it the background is read after the gamma
    // tables. The two conditions exclude each other.
    if (feederScan && sc.HasCapability(13) && sp.byBackgroundLines > 0 && !jpegUnder65) {
        LogPrintf(1, "IOThread: ScanBackground");
        const int32_t status = ScanBackground(ctx);
        if (status != TL_OK)
            Throw(status);
    }
    SendTuneLengths();
    if (jpegTransfer)
        SendJpegTables();
    if (!sc.HasCapability(42)) {
        const int32_t status = DoCalibration(ctx);
        if (status != TL_OK)
            Throw(status);
    }
    if (top == 1 || top == 2 || sc.HasCapability(16)) {
        const int32_t status = SendColorMatrix(ctx);
        if (status != TL_OK)
            Throw(status);
    }
    LogPrintf(1, "IOThread:Send Gamma");
    if (const int32_t status = SendGammaTables(ctx); status != TL_OK)
        Throw(status);
    if (feederScan && !sc.HasCapability(13) && sp.byBackgroundLines > 0 && !jpegUnder65) {
        LogPrintf(1, "IOThread: ReadBackground");
        if (const int32_t status = ReadBackground(ctx); status != TL_OK)
            Throw(status);
    }
    // This comes last so that it runs after either of the two background steps.
    if (feederScan) {
        LogPrintf(1, "IOThread: Counting Padding Values");
        GetBackgroundColor(ctx);
    }
}

// ---- Page loop ----

bool Reader::HandshakeEndsJob()
{
    if (OsMutexWait(ctx.hStartScanMutex) != kOsWaitSuccess)
        Throw(TL_ERR_SYSTEM);
    const bool pageMode = (sp.CtrlMode & 1u) != 0 && sc.HasCapability(60);
    // The page number still counts the last page: the one to come is the next.
    const bool nextIsSecondPass = mode.blPairPage && ((page + 1) & 1u) == 0;
    // While blHandshakeActive is still false, a page goes ahead without waiting and sets the flag,
    // so that the pages after it wait. For scan method 4 the second pass of a pair does not wait,
    // since it belongs to the sheet that was already started: after page 1 the next page is 2,
    // which is even.
    const bool waits = pageMode && ctx.blHandshakeActive &&
                       (sp.ScanMethod == 1 || sp.ScanMethod == 5 || (sp.ScanMethod == 4 && !nextIsSecondPass));
    if (!waits) {
        ctx.blHandshakeActive = true;
        OsMutexRelease(ctx.hStartScanMutex);
        return false;
    }
    LogPrintf(1, "IOTHREAD: waiting for StartScan");
    ctx.blReaderWaiting = true;
    // Three things end the wait: a pending start, a stopping job and a cancel. The cancel flag has
    // a lock of its own, so it is read under csCancel.
    const uint32_t waited = OsEventWaitUnlocked(ctx.hStartScanEvent, ctx.hStartScanMutex, [this] {
        if (ctx.dwPendingStarts > 0 || ctx.blJobStopping)
            return true;
        std::lock_guard lock(ctx.csCancel);
        return ctx.blCancel;
    });
    if (waited != kOsWaitSuccess)
        Throw(TL_ERR_SYSTEM);
    const bool started = ctx.dwPendingStarts > 0 && !ctx.blJobStopping;
    // Each start request lets one page through. When the job is stopping, the request is not used
    // up.
    if (started)
        --ctx.dwPendingStarts;
    ctx.blReaderWaiting = false;
    ctx.blReaderAcknowledged = true;
    const bool stopping = ctx.blJobStopping;
    OsMutexRelease(ctx.hStartScanMutex);
    if (!CancelFlag() && !stopping)
        return false;
    LogPrintf(1, "IOTHREAD: Do End Job , Reason=(User/IoError) Cancel");
    // No page has begun here, so this packet goes out without a status or an end of page before
    // it. With two pipes both readers need it, as each waits for its own end of job.
    ImagePacket header;
    header.ImagePacketType = kPacketEndOfJob;
    header.blJobFinished = 1;
    WriteHeader(ctx.pFrontDeviceInputPipe, header);
    if (TwoPipes())
        WriteHeader(ctx.pRearDeviceInputPipe, header);
    jobEnd = true;
    return true;
}

// Raises the failure that the feeder check after the previous page left behind. Page calls it
// after counting the page up, so it is reported for the new sheet. Multi-feed and skew may become
// lPendingMessage, which this page's end-of-job packet carries; anything else throws and ends the
// job.
void Reader::RaisePendingMediaCheck()
{
    if (mediaCheckOk)
        return;
    // Cleared before the error is handled, so that an error taken as a message is not raised again
    // on the next page.
    mediaCheckOk = true;
    LogPrintf(1, "IOThread: Get error in Media Check");
    const int32_t error = mediaCheckError;
    switch (error) {
    case TL_ERR_MULTIFEED:
        if (ctx.blMultiFeedAsMessage) {
            LogPrintf(1, "IOThread: set multi feed message");
            ctx.lPendingMessage = TL_ERR_MULTIFEED;
            return;
        }
        LogPrintf(1, "IOThread: treat multi feed as error");
        Throw(error);
    case TL_ERR_SKEW:
        LogPrintf(1, "IOThread: Get skew in Media Check");
        if (ctx.blSkewAsMessage) {
            LogPrintf(1, "IOThread: set skew message");
            ctx.lPendingMessage = TL_ERR_SKEW;
            return;
        }
        LogPrintf(1, "IOThread: treat skew as error");
        Throw(error);
    case TL_ERR_ABORTED:
        LogPrintf(1, "IOThread: *user press HW cancel");
        reason = "(User/IoError) Cancel";
        // Makes Fail report TL_ERR_ABORTED in its packets.
        cancelled = true;
        Throw(error);
    default:
        LogPrintf(1, "IOThread: error = %ld", static_cast<long>(error));
        Throw(error);
    }
}

// Page 7 gives names ending in IORawFront007.raw and IORawRear007.raw. Even pages of an IR or UV
// job add _IRUV, which keeps a capture apart from a normal image. Existing files of those names
// are removed first.
void Reader::SetDumpNames()
{
    if (GetDebugLevel() < 3)
        return;
    const std::string serial = DeviceSerialComponent(ctx.stDeviceRecord);
    const bool iruvEven = (irPresent || uvPresent) && EvenPage();
    char name[256];
    std::snprintf(name, sizeof name, iruvEven ? "%s-IORawFront%03d_IRUV.raw" : "%s-IORawFront%03d.raw", serial.c_str(),
                  static_cast<int>(page));
    ctx.IORawFrontDumpName = name;
    std::snprintf(name, sizeof name, iruvEven ? "%s-IORawRear%03d_IRUV.raw" : "%s-IORawRear%03d.raw", serial.c_str(),
                  static_cast<int>(page));
    ctx.IORawRearDumpName = name;
    DeleteDumpFile(ctx.IORawFrontDumpName.c_str());
    if (mode.blBothSidesWrite || mode.blBlockAlternate)
        DeleteDumpFile(ctx.IORawRearDumpName.c_str());
}

void Reader::DeleteDumps()
{
    if (GetDebugLevel() < 3)
        return;
    if (!ctx.IORawFrontDumpName.empty())
        DeleteDumpFile(ctx.IORawFrontDumpName.c_str());
    if (!ctx.IORawRearDumpName.empty())
        DeleteDumpFile(ctx.IORawRearDumpName.c_str());
}

// A dump is renamed only for an image end inside a page or once an end of scan has been counted;
// otherwise it keeps the name from SetDumpNames. In page-alternate mode the rear image is also
// taken from the front dump name.
void Reader::MoveDump(bool eofFlow, bool rear)
{
    if (GetDebugLevel() < 3 || !(eofFlow || eosCounter > 0))
        return;
    const std::string serial = DeviceSerialComponent(ctx.stDeviceRecord);
    const std::string& from = rear && !mode.blPageAlternate ? ctx.IORawRearDumpName : ctx.IORawFrontDumpName;
    if (from.empty())
        return;
    char name[256];
    std::snprintf(name, sizeof name,
                  eofFlow ? (rear ? "%s-IORawRear%03d_EOF%03d.raw" : "%s-IORawFront%03d_EOF%03d.raw")
                          : (rear ? "%s-IORawRear%03d_EOS%03d.raw" : "%s-IORawFront%03d_EOS%03d.raw"),
                  serial.c_str(), static_cast<int>(page), static_cast<int>(eofFlow ? imageCounter : eosCounter));
    const std::filesystem::path folder = GetSaveFolderPath();
    // A failed rename must not disturb the scan, so the error code is dropped and the file keeps
    // its old name.
    std::error_code ignored;
    std::filesystem::rename(folder / from, folder / name, ignored);
}

void Reader::SendWindow(bool pageColorCode)
{
    WindowDescriptor window{};
    sc.BuildWindowDescriptor(ctx, window);
    const uint32_t top = ScanModeForm(sp.ScanMode);
    if (pageColorCode && sc.HasCapability(63) && top >= 8 && top <= 10) {
        // The field is stored in the opposite byte order, so it is swapped for the change and
        // swapped back. Even pages get a fixed value, while odd pages keep their own and gain two
        // bits: 0x00000400 becomes 0x03000400.
        const uint32_t color = Swap32(window.dwColorCode);
        window.dwColorCode = Swap32(EvenPage() ? 0x02000400u : (color | 0x03000000u));
    }
    LogPrintf(1, "Dump Window Descriptor");
    LogHexDump(1, &window, sizeof window);
    LogPrintf(1, "IOThread:Set Window");
    if (!io.SetWindow(&window, sizeof window))
        Throw(io.lLastError);
}

void Reader::Reserve(uint8_t parameter, const char* text)
{
    LogPrintf(1, "%s", text);
    if (!io.ReserveUnit(parameter))
        Throw(io.lLastError);
    // Set only after the device has granted the reservation, because Release does nothing unless
    // this flag is set.
    ctx.blJobUnitReserved = true;
}

void Reader::Release(uint8_t link)
{
    // Only the job's own hold may release, and only a unit that the job reserved.
    if (!ctx.JobLockHold.Held() || !ctx.blJobUnitReserved)
        return;
    if (!io.ReleaseUnit(link))
        Throw(io.lLastError);
}

// The first page relies on the window that was in place before the page loop; from page 2 on,
// window, gamma and calibration are renewed as far as the device asks for it. The unit is reserved
// last, once all set-up data has been sent.
void Reader::PageSetUp()
{
    // The second pass works with the set-up and the reservation of the odd page before it.
    if (PairSecondPass())
        return;
    if (page >= 2) {
        if (!sc.InquiryBit(88, 3)) {
            SendWindow(true);
            SendTuneLengths();
        }
        if (!sc.InquiryBit(88, 4)) {
            LogPrintf(1, "IOThread:Send Gamma");
            if (const int32_t status = SendGammaTables(ctx); status != TL_OK)
                Throw(status);
        }
        // Calibration follows the window: it is repeated only when the window has just been sent
        // again, which the same inquiry bit decides.
        if (sc.HasCapability(10) && !sc.HasCapability(42) && !sc.InquiryBit(88, 3)) {
            if (const int32_t status = DoCalibration(ctx); status != TL_OK)
                Throw(status);
        }
    }
    if (ctx.blHostImageMode) {
        // Parameter 3 has its counterpart in the release, where host image mode uses link 3.
        Reserve(3, "IOThread: Reserve Unit(3)");
        if (ctx.blHostImageError)
            Throw(TL_ERR_DEVICE);
    } else {
        Reserve(0, "IOThread: Reserve Unit(0)");
    }
}

void Reader::Page()
{
    if (HandshakeEndsJob())
        return;
    // Counted up only after the handshake, so a job that ends while waiting does not count a page
    // that never began.
    ++page;
    stage = kIOStageMediaCheck;
    RaisePendingMediaCheck();
    SetDumpNames();
    LogPrintf(1, "IOThread: Wait Pipe");
    // Waiting for the consumer before the unit is reserved keeps a new sheet from being started
    // while the pipe is still full.
    if (ctx.pFrontDeviceInputPipe->IsHighUsage())
        ctx.pFrontDeviceInputPipe->WaitLowUsage();
    PageSetUp();

    stage = kIOStageRead;
    if (compressed || deform)
        remaining = kUnknownPageLength;
    else if (PairSecondPass())
        remaining = lastCounted;
    else
        remaining = mode.blDoublePage ? InterleavedPageBytes(ctx.qwPageBytes, ctx.dwDuplexBlockSize, duplexMode)
                                      : ctx.qwPageBytes;
    // A capture comes as 3-byte pixels whatever the image's own depth (behind the normal image on the
    // even page, or on every page for the IR and UV image types), so a page sized for one extra byte a
    // pixel would cut it short.
    const uint32_t imageType = sp.ScanMode & 0xFFFFFFu;
    const bool capturePage = EvenPage() || imageType == TL_SCANMODE_IR || imageType == TL_SCANMODE_UV;
    // For 2480 pixels and 3508 lines this asks for at least 3 x 2480 x 3508 = 26099520 bytes.
    // Taking the larger value leaves kUnknownPageLength and a bigger page size in place, and the
    // 64-bit factor keeps the product from overflowing.
    if ((irPresent || uvPresent) && capturePage && knownLength && sp.LineNum > 0)
        remaining = std::max<uint64_t>(remaining, 3ull * sp.PixelNum * static_cast<uint32_t>(sp.LineNum));
    rearRemaining = remaining;
    pageDone = eop = eof = eos = blank = eosSeenPage = false;
    multiFeedNoted = skewNoted = false;
    pageEnded = false;
    counted = 0;
    imageCounter = 0;
    sideFront = true;
    frontEnded = rearEnded = sheetComplete = false;
    readOk = true;
    readError = 0;
    releasedAtPageEnd = false;

    // The last block of the previous page already held the start of this one. It must be written
    // before ReadLoop, whose first read overwrites the buffer. With 5536 bytes at offset 60000, a
    // page of 1000000 bytes has 994464 left to request.
    if (ctx.blDuplexOption && carrySize > 0 && !continuous) {
        LogPrintf(1, "IOThread: K9 EOP Mark=> put last result in first block , from shift %d size %d",
                  static_cast<int>(carryOffset), static_cast<int>(carrySize));
        remaining = remaining > carrySize ? remaining - carrySize : 0;
        LogPrintf(1, "IOThread: Remain %lld bytes", static_cast<long long>(remaining));
        counted += carrySize;
        WriteData(false, carrySize, carrySize, carryOffset);
    }
    carrySize = 0;
    carryOffset = 0;

    ReadLoop();
    AfterReadLoop();
}

void Reader::ReadLoop()
{
    while (!pageDone) {
        ReadBlock();
        AfterRead();
    }
}

// Requests one block and sorts the result into one of four paths: end of the page or scan, end of
// an image within the page, good data, or an error. The flags are reset on each call and describe
// only this block.
void Reader::ReadBlock()
{
    blockSize = ctx.dwImageBlockSize;
    dropBlock = false;
    blockCounted = false;
    eop = eof = eos = blank = false;
    const bool cut = !continuous && knownLength && !compressed && !deform && !RearImage();
    if (cut) {
        uint64_t& left = SideRemaining();
        if (left > 0) {
            // The last request shrinks to what is left: 100000 bytes in blocks of 65536 are read
            // as 65536 and 34464. The count goes down before the read, so blockCounted records
            // that EndOfSheetImage may have to give part of it back.
            blockSize = static_cast<uint32_t>(std::min<uint64_t>(blockSize, left));
            left -= blockSize;
            blockCounted = true;
        } else if (TwoPipes()) {
            // The side's count is used up before the device ended it: read on, keep nothing.
            dropBlock = true;
        }
    }
    LogPrintf(1, "IOThread: Read image %d Bytes remain %lld bytes", static_cast<int>(blockSize),
              static_cast<long long>(SideRemaining()));
    void* front = mode.blFrontDestination ? ctx.pFrontDeviceBuffer : nullptr;
    void* rear = mode.blRearIntoFront ? ctx.pFrontDeviceBuffer : (mode.blRearDestination ? ctx.pRearDeviceBuffer : nullptr);
    received = 0;
    readOk = io.ReadImage(front, rear, blockSize, kDataImage, &received);
    // The received size is used below as a length within the block, and a larger value would make
    // the differences from blockSize wrap.
    received = std::min(received, blockSize);
    int32_t error = readOk ? TL_OK : IoError();
    if (!readOk && (error == TL_END_OF_PAGE || error == TL_COMPOSITE_EOP_MULTIFEED || error == TL_END_OF_SCAN ||
                    error == TL_BLANK_PAPER || error == TL_END_OF_IMAGE)) {
        // The image fields of the read that ended an image; a later media check has its own sense.
        lastImage = JobImageInformation{io.dwImageWidth, io.dwImageHeight, io.dwImageSize, io.wImageJPEGDRI,
                                        io.dwImageBytesPerLine, io.dwImageScanMode};
    }
    // With forwardMultiFeed the notice waits for the end-of-job packet, after the release;
    // otherwise it becomes the pending message now.
    auto multiFeedAsMessage = [this] {
        if (forwardMultiFeed) {
            multiFeedNoted = true;
            LogPrintf(1, "IOThread: Foward multifeed to release uit");
        } else {
            ctx.lPendingMessage = TL_ERR_MULTIFEED;
            LogPrintf(1, "IOThread: set multi feed message");
        }
    };
    // The device reports the ends of pages and images as failed reads. Here they become flags with
    // readOk true again, so that after the switch a false readOk stands for a real error.
    if (!readOk) {
        switch (error) {
        case TL_END_OF_PAGE:
            LogPrintf(1, "IOThread: Set EOP for get EOP");
            eop = true;
            readOk = true;
            break;
        case TL_COMPOSITE_EOP_MULTIFEED:
            LogPrintf(1, "IOThread: Get EOP with multi feed in read image");
            if (ctx.blMultiFeedAsMessage) {
                eop = true;
                readOk = true;
                multiFeedAsMessage();
            } else {
                multiFeedNoted = true;
                if (forwardMultiFeed) {
                    eop = true;
                    LogPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
                }
            }
            break;
        case TL_ERR_MULTIFEED:
            LogPrintf(1, "IOThread: Get multi feed in read image");
            // Taken as a message, the multi-feed does not disturb the data: the block is written
            // like a good one and the page goes on.
            if (ctx.blMultiFeedAsMessage) {
                readOk = true;
                multiFeedAsMessage();
            } else if (forwardMultiFeed) {
                readOk = true;
                multiFeedNoted = true;
                eop = true;
                // This block is not used as image data, so the page ends with no bytes from it.
                received = 0;
                LogPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
            }
            break;
        case TL_END_OF_SCAN:
            LogPrintf(1, "IOThread: Set EOS for get EOS");
            eos = true;
            readOk = true;
            break;
        case TL_BLANK_PAPER:
            LogPrintf(1, "IOThread: Set BlankPaper as EOP");
            // Blank paper ends the page like an end of page; the blank flag adds TL_BLANK_PAPER as
            // the message of the end packet.
            eop = true;
            blank = true;
            readOk = true;
            break;
        case TL_END_OF_IMAGE:
            LogPrintf(1, "IOThread: Set EOF for get EOF");
            eof = true;
            if (sp.ScanMethod != 4)
                ctx.blEofSeen = true;
            readOk = true;
            break;
        case TL_ERR_SKEW:
            LogPrintf(1, "IOThread: Get skew error in read image");
            if (ctx.blSkewAsMessage) {
                readOk = true;
                ctx.lPendingMessage = TL_ERR_SKEW;
                LogPrintf(1, "IOThread: set skew error message");
            }
            break;
        default:
            break;
        }
    }
    readError = readOk ? TL_OK : error;

    // The end flags are tested before readOk, because a multi-feed that is forwarded as an error
    // sets eop while readOk stays false, and the page still needs its proper end.
    if (eop || eos) {
        EndOfImage();
    } else if (eof) {
        EndOfSheetImage();
    } else if (readOk) {
        if (!dropBlock) {
            // With one pipe, the block that uses up the count is the last. With two pipes the
            // device's end report decides, so no block is marked last here.
            WriteData(SideRemaining() == 0 && !TwoPipes(), blockSize, blockSize, 0);
            if (!RearImage())
                counted += blockSize;
        }
        LogPrintf(2, "IOThread: get image OK");
        // The sides alternate block by block until one of them ends; after that every block
        // belongs to the other. Dropped blocks switch sides too, as the device has sent them in
        // turn.
        if (mode.blBlockAlternate && !frontEnded && !rearEnded)
            sideFront = !sideFront;
    } else {
        const int32_t status = multiFeedNoted ? TL_ERR_MULTIFEED : (skewNoted ? TL_ERR_SKEW : readError);
        WriteStatus(mode.blBlockAlternate ? EndedSidePipe() : ctx.pFrontDeviceInputPipe, status, false);
    }
}

// Decides after each block whether the page goes on, testing in order: cancel, aborted pipes,
// paper in continuous feed, bytes left, and the result of the read. Only pageDone ends ReadLoop.
void Reader::AfterRead()
{
    {
        std::lock_guard lock(ctx.csCancel);
        if (ctx.blCancel) {
            // A device with capability 61 can be stopped within a page. With any other, a
            // cancelled page is read to its end, and the cancel takes effect in AfterReadLoop.
            if (!RemainingLeft() || sc.HasCapability(61))
                pageDone = true;
            cancelled = true;
            LogPrintf(1, "IOThread: Remaining size=%lld *User Cancel", static_cast<long long>(remaining));
        }
    }
    // A job whose pipes were aborted ends at this block; the unit is still released.
    Pipe* rear = ctx.pRearDeviceInputPipe;
    if (ctx.pFrontDeviceInputPipe->Status() != TL_OK || (rear != nullptr && rear->Status() != TL_OK)) {
        cancelled = true;
        pageDone = true;
    }
    if (pageDone)
        return;
    if (!continuous || (ctx.byPacketFeederStatus.load() & kAdfPaperPresent) != 0) {
        if (RemainingLeft()) {
            if (readOk) {
                ApplyPageToEnd();
            } else {
                cancelled = true;
                // A cancel at the device is kept apart from other errors, because it selects link
                // 1 at the release when the device has capability 61.
                if (readError == TL_ERR_ABORTED) {
                    LogPrintf(1, "IOThread: *user press HW cancel");
                    hardwareCancel = true;
                } else {
                    LogPrintf(1, "IOThread: *IoErrorCancel");
                    ioErrorCancel = true;
                }
                pageDone = true;
                LogPrintf(1, "IOThread: Remaining size=%lld *IoErrorCancel", static_cast<long long>(remaining));
            }
        } else {
            pageDone = true;
            LogPrintf(1, "IOThread: Remaining size=0");
        }
    } else {
        pageDone = true;
        LogPrintf(1, "IOThread: Continuous scan no paper");
    }
}

void Reader::ApplyPageToEnd()
{
    uint32_t p = ctx.dwPageToEnd.load();
    if (p == 0)
        return;
    // The request counts images, while the page counter counts sheets or passes. With rear data,
    // image 5 lies on sheet (5 + 1) / 2 = 3.
    if (mode.blRearData)
        p = (p + 1) / 2;
    // IR and UV captures take pages of their own: with both, requests 1 to 3 mean page 1 and 4
    // means page 2; with one of them, 1 and 2 mean page 1.
    if (irPresent && uvPresent)
        p = (p + 2) / 3;
    else if (irPresent || uvPresent)
        p = (p + 1) / 2;
    bool match = p == page;
    // The page may not be cut off when its front has ended and its rear has not.
    if (mode.blBlockAlternate)
        match = match && (!frontEnded || rearEnded);
    if (mode.blPageAlternate)
        match = match && !RearImage();
    if (match) {
        pageDone = true;
        LogPrintf(1, "IOThread: AP end current scanning page (page %d)", static_cast<int>(page));
    }
    ctx.dwPageToEnd = 0;
}

// Writes the last data of an image, then its image information, then the end packet, in that
// order. Continuous feed moves on to the next sheet within the same read loop; the other modes
// mark the side or the page as ended, which RemainingLeft then reports to AfterRead.
void Reader::EndOfImage()
{
    if (!RearImage() && !dropBlock)
        counted += received;
    LogPrintf(1, "IOThread: Get EOP/EOS size=%d", static_cast<int>(received));
    const uint32_t valid = dropBlock ? 0 : ValidSize(received, 5);
    // Some modes write the whole block and tell the valid part by the effective size. With a block
    // of 65536 and 60000 bytes received at 7440 a line, both cases have 59520 valid bytes, but the
    // size written is 65536 or 59520. A dropped block adds an end with no bytes.
    const uint32_t size = dropBlock ? 0 : ((mode.blWholeBlockEnd || mode.blBlockAlternate) ? blockSize : valid);
    const bool last = mode.blBlockAlternate ? SideRemaining() == 0 : true;
    WriteData(last, size, valid, 0);
    MoveDump(mode.blPageAlternate && imageCounter > 0, RearImage() || (mode.blBlockAlternate && !sideFront));
    if (eos) {
        ++eosCounter;
        eosSeenPage = true;
    }
    pageEnded = true;
    const int32_t message = blank ? TL_BLANK_PAPER : 0;
    const int32_t endType = eos ? kPacketEndOfScan : kPacketEndOfPage;

    if (continuous) {
        // Such a device releases the unit after each sheet, and ContinuousNextPage reserves it
        // again under the same condition.
        const bool releaseEach = sc.HasCapability(11) || sc.HasCapability(20);
        if (releaseEach) {
            stage = kIOStageRelease;
            Release(0);
            releasedAtPageEnd = true;
        }
        if (eop) {
            LogPrintf(1, "IOThread: Continuous scan media check ");
            uint8_t answer[kMediaCheckSize] = {};
            if (!io.MediaCheck(answer, sizeof answer, 0)) {
                const int32_t error = IoError();
                if (error == TL_ERR_MULTIFEED && ctx.blMultiFeedAsMessage) {
                    LogPrintf(1, "IOThread: Continuous scan get multi feed and continue");
                    ctx.lPendingMessage = TL_ERR_MULTIFEED;
                } else if (error == TL_ERR_SKEW && ctx.blSkewAsMessage) {
                    LogPrintf(1, "IOThread: Continuous scan get skew error and continue");
                    ctx.lPendingMessage = TL_ERR_SKEW;
                } else {
                    Throw(error);
                }
            }
            // Stored before the end packet is written, so that its header already carries the new
            // feeder status.
            ctx.byPacketFeederStatus = answer[4];
        }
        WriteImageInformation(ctx.pFrontDeviceInputPipe);
        WriteEnd(ctx.pFrontDeviceInputPipe, endType, message);
        if (CancelFlag()) {
            // Without a device stop the remaining bytes never run out: the page's end ends the job.
            cancelled = true;
            pageDone = true;
            return;
        }
        // The bytes after the valid ones belong to the next sheet; without one they would open a page
        // that never ends.
        if ((ctx.byPacketFeederStatus.load() & kAdfPaperPresent) != 0) {
            // With 59520 valid bytes in a block of 65536, the remaining 6016 bytes are written
            // from offset 59520. They come after the end packet, so the consumer counts them to
            // the next page.
            if (!mode.blNoRemainderWrite && blockSize > valid)
                WriteData(false, blockSize - valid, blockSize - valid, valid);
            ContinuousNextPage();
        }
        eop = eos = blank = eosSeenPage = false;
        received = 0;
        return;
    }

    // Taken before imageCounter or sideFront changes below, or the end packet would go to the
    // other side's pipe.
    Pipe* pipe = EndedSidePipe();
    WriteImageInformation(pipe);
    WriteEnd(pipe, endType, message);
    // Two images make a sheet, so the sheet is complete each time the count becomes even again.
    if (mode.blPageAlternate) {
        ++imageCounter;
        if ((imageCounter & 1u) == 0)
            sheetComplete = true;
    } else if (mode.blBlockAlternate) {
        (sideFront ? frontEnded : rearEnded) = true;
        if (frontEnded && rearEnded) {
            frontEnded = rearEnded = false;
            sideFront = true;
            sheetComplete = true;
        } else {
            // From now on only the side that has not ended is read.
            sideFront = !frontEnded;
        }
    } else {
        // Makes RemainingLeft false, which ends the read loop even if the page came out shorter
        // than its planned length.
        remaining = 0;
    }
    if (ctx.blDuplexOption) {
        // What lies behind the valid bytes is the start of the next page. Page writes it from this
        // offset before it reads again.
        carrySize = blockSize > valid ? blockSize - valid : 0;
        carryOffset = valid;
        LogPrintf(1, "IOThread: K9 EOP Mark=> Shift from %d size %d", static_cast<int>(carryOffset),
                  static_cast<int>(carrySize));
    }
    eop = eos = blank = false;
}

// Does the part of Page that a following sheet needs, without a handshake and without leaving the
// read loop. The remaining count need not be set again, since continuous feed never takes blocks
// from it.
void Reader::ContinuousNextPage()
{
    LogPrintf(1, "IOThread: Continuous scan in EOP/EOS Wait Pipe");
    if (ctx.pFrontDeviceInputPipe->IsHighUsage())
        ctx.pFrontDeviceInputPipe->WaitLowUsage();
    ++page;
    DeleteDumps();
    pageEnded = false;
    // The same condition as in EndOfImage, where the unit was released; it must be reserved again
    // before the next read.
    if (sc.HasCapability(11) || sc.HasCapability(20)) {
        stage = kIOStageMediaCheck;
        if (sc.HasCapability(15)) {
            LogPrintf(1, "IOThread: continuous scan simulate Set Window");
            SendWindow(false);
            if (sc.HasCapability(10)) {
                if (const int32_t status = DoCalibration(ctx); status != TL_OK)
                    Throw(status);
            }
            if (sp.ScanMode == 6 || sc.HasCapability(16)) {
                if (const int32_t status = SendColorMatrix(ctx); status != TL_OK)
                    Throw(status);
            }
        }
        Reserve(0, "IOThread: Reserve Unit");
        // The unit is held again, so AfterReadLoop has to release it.
        releasedAtPageEnd = false;
        stage = kIOStageRead;
    }
}

// Ends one image while the page goes on, so neither pageDone nor pageEnded is touched. The packets
// follow the order of EndOfImage: data, image information, end packet.
void Reader::EndOfSheetImage()
{
    if (RearImage()) {
        LogPrintf(1, "IOThread: Get EOF(R) size=%d", static_cast<int>(received));
    } else {
        LogPrintf(1, "IOThread: Get EOF(F) size=%d", static_cast<int>(received));
        if (!dropBlock)
            counted += received;
    }
    const uint32_t valid = dropBlock ? 0 : ValidSize(received, 4);
    const uint32_t size = dropBlock ? 0 : (mode.blWholeBlockEnd ? blockSize : valid);
    WriteData(true, size, valid, 0);
    // The device starts the next image of the page afresh: the part of this block it never sent is
    // still the page's, or the next image would be cut short by it.
    if (blockCounted && received < blockSize)
        SideRemaining() += blockSize - received;
    // The side of the image that ended, taken before the count moves on to the next image.
    const bool rear = RearImage();
    Pipe* pipe = rear ? ctx.pRearDeviceInputPipe : ctx.pFrontDeviceInputPipe;
    WriteImageInformation(pipe);
    ImagePacket header = Header(kPacketEndOfImage);
    WriteHeader(pipe, header);
    if (pipe != nullptr)
        pipe->IncreasePageCount();
    // Raised before MoveDump, so the first image of a page gets the number 001 in its dump name.
    ++imageCounter;
    eof = false;
    MoveDump(true, rear);
}

// Finishes a page in a fixed order: end decision, release, feeder check, then the packets. The
// end-of-job packet closes every page, and its blJobFinished tells whether the job is over, so
// everything that can set jobEnd must come before it.
void Reader::AfterReadLoop()
{
    stage = kIOStageRelease;
    // End decision.
    askMediaCheck = false;
    // An end of scan comes first: it goes on to the next page without asking the feeder and leaves
    // jobEnd alone.
    if (eosSeenPage) {
        reason = "EOS scan next without media check";
    } else if (!feederScan) {
        reason = "Not ADF mode";
        jobEnd = true;
    } else if (!ctx.blMultiFeedAsMessage && multiFeedNoted) {
        reason = "Stop for Multi feed";
        // The read itself may have counted as good, so the error is set here for the end-of-job
        // packet.
        if (readOk)
            readError = TL_ERR_MULTIFEED;
        readOk = false;
        jobEnd = true;
    } else if (readOk) {
        if (cancelled) {
            reason = "(User/IoError) Cancel";
            jobEnd = true;
        } else if (page == maxSheets) {
            reason = "till max scan count";
            jobEnd = true;
        } else if (continuous) {
            reason = "Continuous scan end job";
            jobEnd = true;
        } else {
            reason = "?";
            askMediaCheck = true;
        }
    } else {
        jobEnd = true;
    }

    // Release.
    const bool oddPageMode5 = mode.blPairPage && sc.GetDuplexTransferMode() == 5 && !EvenPage();
    // A continuous-feed job that ends at the end of page where it already released the unit does
    // not release it twice.
    const bool keepUnit = (continuous && sc.HasCapability(11) && sc.HasCapability(20) && !jobEnd) || oddPageMode5 ||
                          releasedAtPageEnd;
    // The unit stays reserved between the two passes of a pair in duplex mode 5, because PageSetUp
    // does not reserve it for the second.
    if (!keepUnit) {
        uint8_t link = 0;
        if (ctx.blHostImageMode)
            link = 3;
        else if (sc.HasCapability(61) && (CancelFlag() || hardwareCancel))
            link = 1;
        LogPrintf(1, "IOThread: Release unit Control link = %d", link);
        // A failed release is caught here and does not go to Fail, since the page's data is
        // complete and its normal end packets must still follow. Multi-feed and skew taken as
        // messages leave readOk true, so the job can continue.
        try {
            Release(link);
        } catch (const IOThreadStage& failure) {
            readOk = false;
            readError = failure.lStatus;
            bool taken = false;
            if (failure.lStatus == TL_ERR_MULTIFEED) {
                LogPrintf(1, "IOThread: Get multi feed in Release unit");
                if (ctx.blMultiFeedAsMessage) {
                    LogPrintf(1, "IOThread: set multi feed message");
                    ctx.lPendingMessage = TL_ERR_MULTIFEED;
                    readOk = true;
                    taken = true;
                } else {
                    LogPrintf(1, "IOThread: treat multi feed as error");
                    multiFeedNoted = true;
                }
            } else if (failure.lStatus == TL_ERR_SKEW) {
                LogPrintf(1, "IOThread: Get skew in Release unit");
                if (ctx.blSkewAsMessage) {
                    LogPrintf(1, "IOThread: set skew message");
                    ctx.lPendingMessage = TL_ERR_SKEW;
                    readOk = true;
                    taken = true;
                } else {
                    LogPrintf(1, "IOThread: treat skew as error");
                    skewNoted = true;
                }
            }
            if (!taken)
                askMediaCheck = false;
        }

        // Feeder status.
        uint8_t feeder = 0;
        // After a first pass the status known so far still holds, as the second pass reads the
        // same sheet. In the other cases it stays 0, meaning no paper, until the media check below
        // answers.
        if ((mode.blPairPage && !EvenPage()) || eosSeenPage) {
            feeder = eosSeenPage ? 1 : ctx.byPacketFeederStatus.load();
            askMediaCheck = false;
        }
        ctx.byPacketFeederStatus = feeder;
        if (sc.HasCapability(21) || askMediaCheck) {
            uint8_t answer[kMediaCheckSize] = {};
            const bool ok = io.MediaCheck(answer, sizeof answer, 0);
            uint8_t status = answer[4];
            if (!ok) {
                LogPrintf(1, "IOThread: Get error in Media Check and push error to next page.");
                mediaCheckOk = false;
                mediaCheckError = IoError();
                // The error belongs to the next sheet, so the job goes on to raise it there.
                status |= kAdfPaperPresent;
            }
            ctx.byPacketFeederStatus = status;
        }
    } else if (mode.blPairPage && !EvenPage()) {
        askMediaCheck = false;
    }

    if (readOk) {
        if (!jobEnd && (ctx.byPacketFeederStatus.load() & kAdfPaperPresent) == 0) {
            reason = "No paper in ADF";
            // The flag is raised before the end-of-job packet goes out, so it is already set when
            // the consumer receives that packet.
            SetReaderEnded();
            jobEnd = true;
        }
        if (jobEnd)
            LogPrintf(1, "IOTHREAD: Do End Job , Reason=%s", reason);
    } else {
        reason = "Have Error (After Release)";
        jobEnd = true;
        LogPrintf(1, "IOTHREAD: Do End Job , Reason=%s", reason);
    }

    if (cancelled && !ioErrorCancel) {
        WriteStatus(ctx.pFrontDeviceInputPipe, TL_ERR_ABORTED, jobEnd);
        if (TwoPipes())
            WriteStatus(ctx.pRearDeviceInputPipe, TL_ERR_ABORTED, jobEnd);
    }
    // A page that was stopped by a cancel or an error has had no end packet yet. This supplies it,
    // so that an end of page precedes the end of job.
    if (!pageEnded) {
        WriteEnd(ctx.pFrontDeviceInputPipe, kPacketEndOfPage, 0);
        if (TwoPipes())
            WriteEnd(ctx.pRearDeviceInputPipe, kPacketEndOfPage, 0);
    }

    // Built after the feeder check so that it carries the latest feeder status. The pending
    // message is moved into it and cleared, so each message is reported once.
    ImagePacket end = Header(kPacketEndOfJob);
    end.lMessageStatusLong = ctx.lPendingMessage;
    ctx.lPendingMessage = 0;
    end.blJobFinished = jobEnd ? 1 : 0;
    // A good page can carry a multi-feed or skew only as a message. A failed one carries a status,
    // where a noted multi-feed or skew goes before the code of the failed call.
    if (readOk) {
        if (multiFeedNoted && ctx.blMultiFeedAsMessage)
            end.lMessageStatusLong = TL_ERR_MULTIFEED;
        else if (skewNoted && ctx.blSkewAsMessage)
            end.lMessageStatusLong = TL_ERR_SKEW;
    } else if (multiFeedNoted && !ctx.blMultiFeedAsMessage) {
        end.lStatusLong = TL_ERR_MULTIFEED;
    } else if (skewNoted && !ctx.blSkewAsMessage) {
        end.lStatusLong = TL_ERR_SKEW;
    } else {
        end.lStatusLong = Code(readError);
    }
    WriteHeader(ctx.pFrontDeviceInputPipe, end);
    if (TwoPipes())
        WriteHeader(ctx.pRearDeviceInputPipe, end);
    // Gives the second pass of a pair the length that the first pass really had.
    lastCounted = counted;
}

// Ends the job after an exception from any stage: it tries to release the unit, then writes the
// closing packets that AfterReadLoop would otherwise have written, so that no pipe reader is left
// waiting.
void Reader::Fail(const IOThreadStage& failure)
{
    LogPrintf(1, "IOTHREAD: Get Exception stage %d", static_cast<int>(stage));
    LogPrintf(1, "IOTHREAD: Get Exception stage Scanning Withdraw paper");
    if (ctx.blHostImageMode) {
        // A second failure during the release is dropped, because the packets must report the
        // error that led here.
        try {
            Release(3);
        } catch (const IOThreadStage&) {
        }
        uint8_t info[kImageInformationReadSize] = {};
        if (io.ReadData(info, sizeof info, kDataImageInformation)) {
            std::lock_guard lock(ctx.ImageInfoMutex);
            // The values are big-endian. The one at 16 is two bytes long, so the next starts at 18
            // and the last at 22.
            ctx.stImageInfo = JobImageInformation{LoadBE32(info + 4),  LoadBE32(info + 8),  LoadBE32(info + 12),
                                                  LoadBE16(info + 16), LoadBE32(info + 18), LoadBE32(info + 22)};
        }
    } else {
        try {
            Release(0);
        } catch (const IOThreadStage&) {
        }
    }
    // After a cancel the exact error no longer matters, and the consumer gets TL_ERR_ABORTED.
    const int32_t status = cancelled ? TL_ERR_ABORTED : Code(failure.lStatus);
    // Each pipe gets the full sequence of status, end of page and end of job. Only the last of
    // them has blJobFinished set.
    auto three = [&](Pipe* pipe) {
        WriteStatus(pipe, status, false);
        WriteEnd(pipe, kPacketEndOfPage, 0);
        ImagePacket end = Header(kPacketEndOfJob);
        end.blJobFinished = 1;
        WriteHeader(pipe, end);
    };
    three(ctx.pFrontDeviceInputPipe);
    if (TwoPipes())
        three(ctx.pRearDeviceInputPipe);
}

// Memory failures are turned into an IOThreadStage in the inner block, so the outer handler deals
// with every failure in the same way. The stage is the one that was running when memory ran out.
void Reader::Run()
{
    try {
        try {
            Prepare();
            while (!jobEnd)
                Page();
        } catch (const PipeAllocError&) {
            throw IOThreadStage{stage, TL_ERR_NO_MEMORY};
        } catch (const std::bad_alloc&) {
            throw IOThreadStage{stage, TL_ERR_NO_MEMORY};
        }
    } catch (const IOThreadStage& failure) {
        try {
            Fail(failure);
        } catch (const std::bad_alloc&) {
            LogPrintf(1, "IOTHREAD: no memory for the end packets");
        }
    }
}

}  // namespace

// The thread enters itself in the log for its whole run. Without a context, an I/O object or a
// scanner it reads nothing, but it still goes through the closing steps.
unsigned IOThread(void* argument)
{
    auto* context = static_cast<DeviceContext*>(argument);
    const uint32_t threadId = OsCurrentThreadId();
    LogAddThread(threadId);
    if (context != nullptr && context->pIoObject && context->pScanner) {
        Reader reader(*context);
        reader.Run();
    }
    if (context != nullptr) {
        // Repeated here for every way out of the job, since the reader itself sets the flag only
        // when the feeder is empty.
        if (OsMutexWait(context->hStartScanMutex) == kOsWaitSuccess) {
            context->blReaderEnded = true;
            OsMutexRelease(context->hStartScanMutex);
        }
    }
    LogRemoveThread(threadId);
    OsThreadExit();
}
