// The scanner model: what the library knows about one kind of device without talking to it (inquiry
// data, NVM block, the caller's and the device's scan parameters, capabilities, alignments, plans).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "include/TLDrv.h"
#include "lld/device/TLObj.h"

struct DeviceContext;
struct WindowDescriptor;

// The inquiry bytes the model keeps: the device's page, cut to this length.
inline constexpr size_t kInquiryDataSize = 265;
inline constexpr size_t kScanParameterSize = sizeof(ScanParameter);
inline constexpr size_t kHWImageProcParamSize = sizeof(HWImageProcParam);
inline constexpr size_t kNVMBlock1Size = 132;
inline constexpr size_t kNVMBlock2Size = 261;
// Capabilities are numbered 0 to 71.
inline constexpr uint32_t kCapabilityCount = 72;
inline constexpr size_t kPlanAreaSize = 3488;
inline constexpr uint32_t kMaxPlanStages = 8;

// Sides of the front and rear hardware-process records (SetHWImageProcParam).
// The top byte of a ScanMode: the transfer form (1, 2 YCC; 3 to 6 device JPEG; 8 to 10 IR/UV capture).
constexpr uint32_t ScanModeForm(uint32_t scanMode) { return scanMode >> 24; }

inline constexpr uint32_t kHWSideBoth = 0;
inline constexpr uint32_t kHWSideFront = 1;
inline constexpr uint32_t kHWSideRear = 2;

// One stage of a process plan: its id and its parameter record in the model's plan area. The
// engine's pipeline takes plans in this form and copies each record.
struct ProcessPlanEntry {
    uint32_t dwStageId;
    const void* pParam;
};

// The stages of one side, in the order they run.
struct ProcessPlan {
    uint32_t dwCount;
    ProcessPlanEntry aEntries[kMaxPlanStages];
};

// Every inquiry offset is read through InquiryByte and friends, which give 0 for bytes the device
// did not send, so a short inquiry page never reads stale or foreign bytes.
class CScanner : public TLObj {
public:
    // capabilities: capability numbers ending with 0; null gives a model without capabilities.
    explicit CScanner(const uint8_t* capabilities = nullptr);
    virtual ~CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;

    // Stores the inquiry page: only version 2 is accepted; at most kInquiryDataSize bytes, and never
    // more than the page's own length (bytes 3-4) or the bytes that were read (length).
    virtual bool ParseInquiry(const uint8_t* data, size_t length);
    // Sides 0 and 1 give the front plan (the pages of both sides), 2 and 3 the background plan, others
    // an empty list.
    virtual void GetImageProcessList(uint32_t side, uint32_t* count, const ProcessPlanEntry** list) const;
    // The IR/UV plan, which stays empty.
    virtual void GetIRUVProcessList(uint32_t* count, const ProcessPlanEntry** list) const;
    virtual void SetOptionFlag(uint8_t flag);
    // Lines of a JPEG strip.
    virtual uint32_t GetJpegLineUnit() const;
    // Bytes of one device read of the device's copy of the scan parameters.
    virtual uint32_t GetTransferSize() const;
    virtual bool HasCapability(uint32_t n) const;
    virtual uint8_t GetOptionFlag() const;
    virtual bool GetDuplexOption() const;
    // The line alignment of the device's copy; never 0.
    virtual uint32_t GetLineAlignment() const;
    virtual uint32_t GetMultiFeedMode() const;
    virtual void SetMultiFeedMode(uint32_t mode);
    virtual void SetDuplexBlockSize(uint32_t lines);
    virtual void GetDuplexBlockSize(bool* valid, uint32_t* lines) const;
    virtual void SetDuplexTransferMode(uint32_t mode);
    virtual uint32_t GetDuplexTransferMode() const;
    virtual uint32_t GetModelCode() const;
    // Makes the device's copy from the caller's: background lines, pixel and line alignment.
    virtual void AdjustWindow();
    // The stages between the device's lines and the caller's line length, for the pages of both sides.
    virtual void BuildFrontProcessPlan(DeviceContext& context);
    // The stages that bring the background reference lines to the caller's width and plane layout;
    // returns 1.
    virtual uint32_t BuildBackgroundProcessPlan(DeviceContext& context);

    // AdjustWindow and both plans; the job start calls it.
    void PrepareImageProcess(DeviceContext& context);

    // The set-window descriptor of the parameters, and that of the device's copy.
    void GetWindowDescriptor(DeviceContext& context, WindowDescriptor& descriptor, const ScanParameter& parameter) const;
    void BuildWindowDescriptor(DeviceContext& context, WindowDescriptor& descriptor) const;

    // The stored inquiry data (kInquiryDataSize bytes, zero after the part the device sent).
    void GetInquiryData(uint8_t (&out)[kInquiryDataSize]) const;
    const uint8_t* InquiryData() const { return abyInquiry; }
    // Bytes the last accepted inquiry stored.
    uint32_t InquiryLength() const { return dwInquiryLength; }
    // Inquiry byte, 16-bit and 24-bit big-endian values; 0 for any byte beyond the stored data.
    uint8_t InquiryByte(size_t offset) const;
    uint16_t InquiryBE16(size_t offset) const;
    uint32_t InquiryBE24(size_t offset) const;
    bool InquiryBit(size_t offset, unsigned bit) const { return (InquiryByte(offset) >> bit) & 1u; }

    // formatX100: the low byte / 100 is the format (1 or 2); the block is cut to the format's size.
    bool SetNVMData(const uint8_t* block, uint32_t formatX100, size_t length);
    uint8_t GetNVMFormat() const { return byNVMFormat; }
    const uint8_t* NVMBlock1() const { return abyNVMBlock1; }
    const uint8_t* NVMBlock2() const { return abyNVMBlock2; }

    // The caller's copy (TLSetParameter) and the device's copy (AdjustWindow; window, transfer sizes
    // and the job use it).
    void SetAPScanParameter(const ScanParameter& parameter) { stAPScanParameter = parameter; }
    void GetAPScanParameter(ScanParameter& parameter) const { parameter = stAPScanParameter; }
    void GetIOScanParameter(ScanParameter& parameter) const { parameter = stIOScanParameter; }
    const ScanParameter& APScanParameter() const { return stAPScanParameter; }
    const ScanParameter& IOScanParameter() const { return stIOScanParameter; }

    // side: kHWSideFront, kHWSideRear or kHWSideBoth; other sides change nothing.
    void SetHWImageProcParam(const HWImageProcParam& parameter, uint32_t side);
    // side: 0 front, 1 rear; false (nothing copied) for other sides.
    bool GetHWImageProcParam(HWImageProcParam& parameter, uint32_t side) const;

    // Pixel bound of the image type of the parameters (inquiry bytes 70-75; 16 for transfer forms
    // other than raw); never 0.
    uint32_t GetPixelBound(const ScanParameter& parameter) const;
    // The bound a caller's PixelNum must keep: fixed values with capability 28, else GetPixelBound.
    uint32_t GetAlignedPixelBound(const ScanParameter& parameter) const;

    // What AdjustWindow found: the aligned line count, the caller's length, the lines it added.
    uint32_t GetAlignedLineCount() const { return dwAlignedLineCount; }
    uint32_t GetWindowLength() const { return dwWindowLength; }
    uint32_t GetPaddingLines() const { return dwPaddingLines; }

    // Set by TLSetHWProcess.
    bool blHWProcessSet = false;
    bool blImageMayDeform = false;
    // Set while the device's own calibration runs.
    bool blCalibrationStarted = false;

protected:
    // Replaces the capability set by the list (numbers ending with 0; null clears it).
    void SetCapabilityList(const uint8_t* capabilities);

    uint32_t dwTransferUnit = 65536;
    uint8_t byOptionFlag = 1;
    uint8_t byDuplexOptionModel = 0;
    uint32_t dwDuplexTransferMode = 0;
    uint32_t dwDuplexBlockSize = 0;

private:
    void Init(const uint8_t* capabilities);

    uint8_t abyInquiry[kInquiryDataSize] = {};
    uint32_t dwInquiryLength = 0;
    uint8_t byNVMFormat = 0;
    uint8_t abyNVMBlock1[kNVMBlock1Size] = {};
    uint8_t abyNVMBlock2[kNVMBlock2Size] = {};
    ScanParameter stAPScanParameter{};
    ScanParameter stIOScanParameter{};
    HWImageProcParam stHWFront{};
    HWImageProcParam stHWRear{};
    uint32_t dwAlignedLineCount = 0;
    uint32_t dwWindowLength = 0;
    uint32_t dwPaddingLines = 0;
    uint32_t dwMultiFeedMode = 0;  // set by the job start: 1 or 2
    std::unique_ptr<uint8_t[]> pPlanArea;
    ProcessPlan stFrontPlan{};
    ProcessPlan stBackgroundPlan{};
    ProcessPlan stIRUVPlan{};
    // Bit n mod 8 of byte n / 8; null when it could not be made (no capabilities).
    std::unique_ptr<uint8_t[]> pCapabilities;
};
