// The software scanner's device state: the exchange on the pipes and the command set behind it
// (internal; ScanSim serialises every call into it).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sim/DataIn.h"
#include "sim/Job.h"
#include "sim/ScanSim.h"

namespace scansim::detail {

class Device {
public:
    explicit Device(const Config& config);

    Transfer controlOut(const ControlSetup& setup, std::span<const uint8_t> data);
    Transfer controlIn(const ControlSetup& setup, std::span<uint8_t> data);
    Transfer bulkIn(std::span<uint8_t> data);
    Transfer bulkOut(std::span<const uint8_t> data);
    Transfer interruptIn(std::span<uint8_t> data);
    Transfer resetPipe(Endpoint endpoint);

    void addFault(const Fault& fault) { faults_.push_back(fault); }
    void clearFaults() { faults_.clear(); }
    void setPaperPresent(bool present) { paperPresent_ = present; }
    void setInquiryPage(uint8_t page, std::vector<uint8_t> bytes);
    void setStateSense(const Sense& state) { stateSense_ = state; }
    void queueReadData(uint16_t dataType, std::vector<uint8_t> bytes, DataEnd end, const SenseImage& image);
    void pushInterruptReport(std::span<const uint8_t> report);
    void detach() { attached_ = false; }
    void attach();

    bool attached() const { return attached_; }
    std::optional<uint16_t> reservedBy() const { return reservation_; }
    std::optional<Sense> heldSense() const { return heldSense_; }
    const std::vector<uint8_t>& nvm() const { return nvm_; }

    void queueSheet(const Sheet& sheet, unsigned copies);
    void clearSheets();
    std::size_t sheetsInFeeder() const { return job_.feeder.size(); }
    void setJobSettings(const JobSettings& settings) { jobSettings_ = settings; }
    const JobSettings& jobSettings() const { return jobSettings_; }
    const std::optional<Window>& window() const { return job_.window; }
    const JobLog& jobLog() const { return job_.log; }
    void clearJobLog() { job_.log = JobLog{}; }

    void setImprinterPresent(bool present, bool headPresent);
    ImprinterState imprinter() const;
    SoftResetLog softResets() const { return softResets_; }

private:
    enum class Stage : uint8_t { Idle, DataIn, DataOut, Status };
    enum class Flow : uint8_t { None, In, Out };
    // What the device does with the data of a data-out phase once it has all arrived.
    enum class OutAction : uint8_t { Discard, NvmWrite, NvmTagWrite, ImprinterSend, SoftReset, SetWindow, JobSend };

    struct Framing {
        Flow flow = Flow::None;
        uint64_t length = 0;
    };

    struct StatusBytes {
        std::array<uint8_t, kStatusSize> bytes{};
        uint8_t length = 0;
        uint8_t sent = 0;
    };

    struct QueuedData {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        uint64_t position = 0;
        DataEnd end = DataEnd::Page;
        SenseImage image{};
    };

    struct Exchange {
        Stage stage = Stage::Idle;
        std::array<uint8_t, kCommandBlockSize> block{};
        uint16_t controlId = 0;
        std::optional<Fault> fault;  // the fault that struck this command
        FaultPhase faultPhase = FaultPhase::Data;
        std::optional<Sense> check;  // the status becomes check condition with this sense
        bool actDespiteCheck = false;  // an event report: the data still takes effect
        OutAction outAction = OutAction::Discard;
        uint64_t outExpected = 0;    // bytes the command names
        uint64_t outLimit = 0;       // bytes the device takes before it ends the phase
        uint64_t outReceived = 0;
        StatusBytes status;
    };

    // Transport.
    Transfer acceptCommand(std::span<const uint8_t> block);
    void abandonExchange();
    Framing frame() const;
    void startDataIn();
    void toStatus();
    void completeOut();
    bool strikes(FaultPhase phase, FaultKind kind) const;
    std::optional<Fault> takeFault(uint8_t opcode, uint16_t dataType);
    void dropExchange();
    void loseDevice();

    // Command set.
    void dispatch(const Framing& framing);
    void answerCopy(std::span<const uint8_t> content, uint64_t length);
    void answerZeros(uint64_t length) { answerCopy({}, length); }
    void inquiry(const Framing& framing);
    void requestSense(const Framing& framing);
    void reserveUnit();
    void releaseUnit();
    void mediaCheck(const Framing& framing);
    void readData(const Framing& framing);
    void sendData(const Framing& framing);
    bool readQueuedData(uint16_t dataType, uint64_t length);
    void writeNvm();
    bool outCarriesControlId() const;

    // The scan job: window, sheets, image reads and the job's data types.
    void setWindow(const Framing& framing);
    void completeSetWindow();
    bool readJobData(uint16_t dataType, const Framing& framing);
    bool sendJobData(uint16_t dataType, const Framing& framing);
    void completeJobSend();
    void readImage(const Framing& framing);
    void serveImage(uint64_t length);
    bool paperInFeeder() const;
    std::optional<Sense> takeEvent(EventCommand on, bool feederFront, bool current);
    std::shared_ptr<const SheetImages> imagesFor(SheetEntry& entry) const;
    void endSheetOnRelease(uint8_t link);

    // Abilities: a device with a model serves what the ability bits of its page 0 announce.
    bool can(Ability a) const;

    // NVM values one tag at a time.
    static bool isNvmTag(uint16_t dataType);
    void readNvmTag(const Framing& framing);
    void sendNvmTag(const Framing& framing);
    void writeNvmTag();

    // The imprinter unit.
    static std::vector<uint8_t> initialImprinterNvm(const ImprinterUnit& unit);
    static bool isImprinterType(uint16_t dataType);
    void readImprinter(const Framing& framing);
    void sendImprinter(const Framing& framing);
    void completeImprinterSend();

    // The soft reset.
    void sendSoftReset(const Framing& framing);
    void completeSoftReset();

    uint64_t inquiryLength(uint8_t page, uint8_t requested) const;
    static bool stampsControlId(const std::array<uint8_t, kCommandBlockSize>& block);
    static std::array<uint8_t, kSenseSize> senseRecord(const Sense& sense);

    // Settings that survive a detach.
    PendingStatus pendingStatus_;
    uint8_t selectionNumber_;
    std::vector<uint8_t> nvm_;
    std::map<uint8_t, std::vector<uint8_t>> inquiryPages_;
    bool paperPresent_;
    Sense stateSense_ = sense::none();
    std::vector<Fault> faults_;
    std::map<uint16_t, std::deque<QueuedData>> queuedData_;
    bool modelled_ = false;
    ImprinterUnit imprinterUnit_;
    std::vector<uint8_t> imprinterNvm_;
    SoftResetLog softResets_;
    JobSettings jobSettings_;
    std::array<Rgb, 3> background_{Rgb{255, 255, 255}, Rgb{255, 255, 255}, Rgb{255, 255, 255}};

    // Volatile state: cleared when the device comes back on the bus.
    bool attached_ = true;
    bool bulkInHalted_ = false;
    bool bulkOutHalted_ = false;
    std::optional<uint16_t> reservation_;
    std::optional<Sense> heldSense_;
    Exchange ex_;
    DataIn dataIn_;
    std::vector<uint8_t> answer_;    // bytes of small answers, referenced by dataIn_
    std::vector<uint8_t> outData_;   // kept data of the data-out phase
    std::deque<StatusBytes> staleStatus_;
    std::deque<std::vector<uint8_t>> interruptReports_;
    ImprinterState imprinter_;  // the unit's volatile state; presence and NVM come from the settings
    JobState job_;              // the window and the sheet being read are volatile; the feeder is kept
};

}  // namespace scansim::detail
