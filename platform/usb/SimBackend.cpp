// The software-scanner backend: simulated devices on one simulated hub, reached through their paths,
// with their transfers written to a transcript file when asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/clock/Clock.h"
#include "platform/usb/InterfacePath.h"
#include "platform/usb/Selection.h"
#include "platform/usb/Simulated.h"
#include "platform/usb/TranscriptFile.h"
#include "sim/UsbDescriptors.h"

namespace platform::usb {

namespace {

using scansim::Direction;
using scansim::PipeKind;
using scansim::ScanSim;

constexpr uint8_t kGetDescriptorType = 0x80;  // standard, device, IN
constexpr uint8_t kGetDescriptor = 0x06;

// Wakes the interrupt readers of one scanner when something changed: a report, a loss, a cancel.
struct PipeSignal {
    // Held by a reader from its look at the pipe until it waits. It also guards the
    // cancelGeneration_ of each SimDevice on this signal.
    std::mutex mutex;
    std::condition_variable changed;

    // The caller must not hold the mutex, which is not recursive.
    void Notify()
    {
        // Taking the mutex orders the change before a reader's next look, so no wake-up is lost.
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
};

// Shared by the registry and the devices opened on it, so a SimDevice can go on using its port
// after DetachAll has dropped it from the registry.
struct SimPort {
    std::string path;
    std::shared_ptr<ScanSim> scanner;
    std::shared_ptr<PipeSignal> signal;
    Speed speed = Speed::High;
    uint32_t number = 0;  // port on the simulated hub
    std::unique_ptr<detail::TranscriptFile> transcript;
    // Cleared by DetachAll. It is separate from the scanner's own attached() state: the same
    // scanner may be attached at several paths, and unplugging marks the port, not the scanner.
    std::atomic<bool> plugged{true};

    bool Reachable() const { return plugged.load() && scanner->attached(); }
};

// There is no default case, so a compiler can warn when a new result is not handled; a value
// outside the enumeration ends as IoError.
Status Map(scansim::Result result)
{
    switch (result) {
    case scansim::Result::Ok:
        return Status::Ok;
    case scansim::Result::Stall:
        return Status::Stall;
    case scansim::Result::Timeout:
        return Status::Timeout;
    case scansim::Result::Gone:
        return Status::Gone;
    }
    return Status::IoError;
}

scansim::Endpoint EndpointOf(Pipe pipe)
{
    switch (pipe) {
    case Pipe::BulkIn:
        return scansim::Endpoint::BulkIn;
    case Pipe::BulkOut:
        return scansim::Endpoint::BulkOut;
    case Pipe::InterruptIn:
        break;
    }
    return scansim::Endpoint::InterruptIn;
}

// The top bit of a USB request type gives the direction: set means device to host.
bool IsIn(const ControlSetup& setup) { return (setup.requestType & 0x80) != 0; }

scansim::ControlSetup SimSetup(const ControlSetup& s) { return {s.requestType, s.request, s.value, s.index}; }

// One opened device. The port and its signal are shared with other openings of the same path,
// while the event time-out and the cancel count belong to this object, so a cancel ends only its
// own reads.
class SimDevice final : public Device {
public:
    explicit SimDevice(std::shared_ptr<SimPort> port) : port_(std::move(port)) {}

    const std::string& Path() const override { return port_->path; }

    // Only the event time-out is kept; it applies from the next InterruptRead on, not to one
    // already waiting.
    void SetTimeouts(const Timeouts& timeouts) override { eventSeconds_.store(timeouts.eventSeconds); }

    Result ControlIn(const ControlSetup& setup, std::span<uint8_t> data) override
    {
        if (!IsIn(setup) || data.size() > kMaxControlData)
            return {Status::InvalidArgument, 0};
        // Only the port is tested here. What the scanner answers goes through Finish, which
        // records it and wakes readers on a loss; an unplugged port returns before that and leaves
        // nothing in the transcript.
        if (!port_->plugged)
            return {Status::Gone, 0};
        const scansim::ControlSetup s = SimSetup(setup);
        const scansim::Transfer t = port_->scanner->controlIn(s, data);
        // Just the bytes the scanner delivered are recorded, not the whole of the caller's buffer.
        return Finish(Direction::In, PipeKind::Control, s, data.first(t.count), t);
    }

    Result ControlOut(const ControlSetup& setup, std::span<const uint8_t> data) override
    {
        if (IsIn(setup) || data.size() > kMaxControlData)
            return {Status::InvalidArgument, 0};
        if (!port_->plugged)
            return {Status::Gone, 0};
        const scansim::ControlSetup s = SimSetup(setup);
        // The data stage goes on the wire whatever the device answers, as the scanner records it.
        return Finish(Direction::Out, PipeKind::Control, s, data, port_->scanner->controlOut(s, data));
    }

    Result BulkRead(std::span<uint8_t> data) override
    {
        if (!port_->plugged)
            return {Status::Gone, 0};
        const scansim::Transfer t = port_->scanner->bulkIn(data);
        return Finish(Direction::In, PipeKind::Bulk, {}, data.first(t.count), t);
    }

    Result BulkWrite(std::span<const uint8_t> data) override
    {
        if (!port_->plugged)
            return {Status::Gone, 0};
        const scansim::Transfer t = port_->scanner->bulkOut(data);
        // Unlike ControlOut, this records only the part of the data that the scanner took.
        return Finish(Direction::Out, PipeKind::Bulk, {}, data.first(t.count), t);
    }

    Result InterruptRead(std::span<uint8_t> data) override
    {
        const uint32_t seconds = eventSeconds_.load();
        // Zero seconds means no limit. Otherwise the value is widened before multiplying:
        // 5,000,000 s is 5,000,000,000 ms, more than 32 bits hold.
        if (seconds == 0)
            return WaitForReport(data, std::nullopt);
        return WaitForReport(data, uint64_t{seconds} * 1000);
    }

    // Here 0 is a real wait of no length, not "no limit" as in InterruptRead: with the real clock
    // an empty pipe is looked at once and reported as Timeout.
    Result InterruptReadFor(std::span<uint8_t> data, uint32_t waitMs) override { return WaitForReport(data, waitMs); }

    void CancelInterrupt() override
    {
        {
            // Counted under the mutex, so a reader cannot miss the change between its test and its
            // wait. A cancel with no read in progress has no later effect, because each read
            // starts from the current count.
            std::lock_guard lock(port_->signal->mutex);
            ++cancelGeneration_;
        }
        // This wakes readers of other devices on the same signal too; they find their own count
        // unchanged and wait on.
        port_->signal->changed.notify_all();
    }

    Result ResetPipe(Pipe pipe) override
    {
        if (!port_->plugged)
            return {Status::Gone, 0};
        const scansim::Endpoint endpoint = EndpointOf(pipe);
        // The reset is recorded as the control request that clears a feature on the endpoint,
        // although the scanner is told through resetPipe.
        const scansim::ControlSetup s{scansim::request::kEndpointOut, scansim::request::kClearFeature, 0,
                                      static_cast<uint16_t>(endpoint)};
        return Finish(Direction::Out, PipeKind::Control, s, {}, port_->scanner->resetPipe(endpoint));
    }

    Status GetDeviceIds(DeviceIds& ids) override
    {
        // The host keeps the device descriptor from enumeration: no transfer, but no answer once gone.
        if (!port_->Reachable())
            return Status::Gone;
        const scansim::Config& c = port_->scanner->config();
        const auto d = scansim::deviceDescriptor(c);
        // Bytes 14 to 16 of a device descriptor are the indexes of the manufacturer, product and
        // serial number strings, with 0 for none. A device without any of them reports language 0.
        const bool hasStrings = d[14] != 0 || d[15] != 0 || d[16] != 0;
        ids = DeviceIds{c.vendorId, c.productId, c.deviceRelease,
                        hasStrings ? scansim::descriptor::kLanguageUsEnglish : uint16_t{0}};
        return Status::Ok;
    }

    // Answered from the scanner's configuration instead of its controlIn, so the loss of the
    // scanner has to be tested here, and each outcome is passed to Finish like that of a real
    // transfer.
    Result GetDescriptor(uint8_t type, uint8_t index, uint16_t languageId, std::span<uint8_t> data) override
    {
        if (data.size() > kMaxControlData)
            return {Status::InvalidArgument, 0};
        if (!port_->plugged)
            return {Status::Gone, 0};
        // The type goes in the high byte of the value and the index in the low one: type 3 with
        // index 2 gives 0x0302. The language is sent for strings only.
        const scansim::ControlSetup s{kGetDescriptorType, kGetDescriptor,
                                      static_cast<uint16_t>((type << 8) | index),
                                      type == descriptor::kString ? languageId : uint16_t{0}};
        if (!port_->scanner->attached())
            return Finish(Direction::In, PipeKind::Control, s, {}, {scansim::Result::Gone, 0});
        std::vector<uint8_t> bytes;
        const scansim::Config& c = port_->scanner->config();
        if (type == descriptor::kDevice && index == 0) {
            const auto d = scansim::deviceDescriptor(c);
            bytes.assign(d.begin(), d.end());
        } else if (type == descriptor::kString) {
            auto d = scansim::stringDescriptor(c, index, languageId);
            // An unknown string is a stall, the way a USB device refuses a request; so is every
            // descriptor type not handled here.
            if (!d)
                return Finish(Direction::In, PipeKind::Control, s, {}, {scansim::Result::Stall, 0});
            bytes = std::move(*d);
        } else {
            return Finish(Direction::In, PipeKind::Control, s, {}, {scansim::Result::Stall, 0});
        }
        // Less room than the descriptor needs is not an error: the first bytes are given with Ok,
        // so a caller can read just the header to learn the length.
        const std::size_t n = std::min(bytes.size(), data.size());
        std::copy_n(bytes.begin(), n, data.begin());
        return Finish(Direction::In, PipeKind::Control, s, data.first(n), {scansim::Result::Ok, n});
    }

private:
    // The common end of control and bulk transfers: transcript first, then the wake-up on a loss,
    // then the translated result. It may call Notify, so it must not run with the signal's mutex
    // held.
    Result Finish(Direction direction, PipeKind kind, const scansim::ControlSetup& setup,
                  std::span<const uint8_t> bytes, scansim::Transfer t)
    {
        if (port_->transcript)
            port_->transcript->Write(direction, kind, setup, bytes, t.result);
        if (t.result == scansim::Result::Gone)
            port_->signal->Notify();  // a loss struck by this transfer ends waiting reads too
        return {Map(t.result), t.count};
    }

    // The scanner answers at once, so an empty pipe is waited on here: woken by a report, a loss or a
    // cancel. A virtual clock is advanced by the wait instead of real time passing.
    Result WaitForReport(std::span<uint8_t> data, std::optional<uint64_t> waitMs)
    {
        // A read into no room would take a report off the pipe and give nothing back.
        if (data.empty())
            return {Status::InvalidArgument, 0};
        PipeSignal& signal = *port_->signal;
        // Held from each look at the pipe until the wait, so a report or cancel arriving in
        // between cannot slip by unseen.
        std::unique_lock lock(signal.mutex);
        // Remembers the count at the start; any difference seen later means that a cancel came
        // during this read.
        const uint64_t generation = cancelGeneration_;
        auto* virtualClock = dynamic_cast<platform::clock::VirtualClock*>(&platform::clock::Current());
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs.value_or(0));
        bool waited = false;
        for (;;) {
            // Looked at again on every turn, since DetachAll clears the flag and then wakes the
            // readers.
            if (!port_->plugged)
                return {Status::Gone, 0};
            // The pipe is asked before the cancel is tested, so a report that is already there is
            // delivered even if a cancel came as well.
            const scansim::Transfer t = port_->scanner->interruptIn(data);
            if (t.result != scansim::Result::Timeout) {
                // Written here and not through Finish, which on a loss would call Notify and lock
                // the mutex that this thread already holds.
                if (port_->transcript)
                    port_->transcript->Write(Direction::In, PipeKind::Interrupt, {}, data.first(t.count), t.result);
                return {Map(t.result), t.count};
            }
            if (generation != cancelGeneration_)
                return {Status::Cancelled, 0};
            if (!waitMs) {
                // With no limit even a virtual clock is not advanced: only a signal ends this
                // wait.
                signal.changed.wait(lock);
            } else if (virtualClock) {
                // With a virtual clock there are two looks: for a wait of 500 ms the pipe is read,
                // the clock moves on 500 ms, the pipe is read once more, and then the read times
                // out.
                if (waited)
                    break;
                // Let go during the advance: if that makes the scanner report, its listener calls
                // Notify, which needs this mutex.
                lock.unlock();
                virtualClock->Advance(*waitMs);
                lock.lock();
                waited = true;
            } else {
                // Tested only after the look above, so a report that came by the deadline is still
                // taken. Wake-ups meant for others do not lengthen the wait, as the deadline is
                // fixed.
                if (std::chrono::steady_clock::now() >= deadline)
                    break;
                signal.changed.wait_until(lock, deadline);
            }
        }
        if (port_->transcript)
            port_->transcript->Write(Direction::In, PipeKind::Interrupt, {}, {}, scansim::Result::Timeout);
        return {Status::Timeout, 0};
    }

    std::shared_ptr<SimPort> port_;
    std::atomic<uint32_t> eventSeconds_{0};
    uint64_t cancelGeneration_ = 0;  // guarded by port_->signal->mutex
};

// Every simulated device of the process: the SCANSIM one (made once, on first use) and those that
// tests attach.
class Registry {
public:
    static Registry& Instance()
    {
        static Registry registry;
        return registry;
    }

    bool SimulationActive()
    {
        // Before the lock, as in the other methods here: the first call sets up the environment's
        // device and takes mutex_ itself, so the opposite order would deadlock.
        EnsureEnvironment();
        std::lock_guard lock(mutex_);
        // The request counts even when making its device failed, so the simulation still counts as
        // active then.
        return environmentRequested_ || !attached_.empty();
    }

    std::vector<std::string> SettingErrors()
    {
        EnsureEnvironment();
        std::lock_guard lock(mutex_);
        return settingErrors_;
    }

    std::shared_ptr<ScanSim> EnvironmentScanner()
    {
        EnsureEnvironment();
        std::lock_guard lock(mutex_);
        return environment_ ? environment_->scanner : nullptr;
    }

    // Gives a snapshot with the environment's port first. Callers use it without mutex_, and the
    // shared pointers keep the ports alive if DetachAll runs meanwhile.
    std::vector<std::shared_ptr<SimPort>> Ports()
    {
        EnsureEnvironment();
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<SimPort>> ports;
        if (environment_)
            ports.push_back(environment_);
        ports.insert(ports.end(), attached_.begin(), attached_.end());
        return ports;
    }

    std::shared_ptr<SimPort> Find(std::string_view path)
    {
        for (auto& port : Ports())
            if (SamePath(port->path, path))
                return port;
        return nullptr;
    }

    // Returns the path under which the scanner can be opened. Throws std::invalid_argument for a
    // null scanner, an instance that makes no path, or a path already in use; the list of ports is
    // then unchanged.
    std::string Attach(std::shared_ptr<ScanSim> scanner, std::string_view instance, const SimulatedPort& where)
    {
        if (!scanner)
            throw std::invalid_argument("AttachSimulated: no scanner");
        EnsureEnvironment();
        std::lock_guard lock(mutex_);
        // The port is made before the test for duplicates because the path to compare is formatted
        // there from the scanner's ids and the instance.
        auto port = MakePort(std::move(scanner), instance, where);
        if ((environment_ && SamePath(environment_->path, port->path)) ||
            std::any_of(attached_.begin(), attached_.end(),
                        [&](const auto& p) { return SamePath(p->path, port->path); }))
            throw std::invalid_argument("AttachSimulated: path already attached: " + port->path);
        // Numbers start at 1, which the environment's device takes if there is one. The first
        // attached port is then 2 and the next 3; without it they are 1 and 2.
        port->number = static_cast<uint32_t>(attached_.size() + (environment_ ? 2 : 1));
        attached_.push_back(port);
        return port->path;
    }

    void DetachAll()
    {
        std::vector<std::shared_ptr<SimPort>> ports;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but notified outside it, so mutex_ is not held while
            // readers are woken. The environment's port is not in this list and stays.
            ports.swap(attached_);
        }
        for (auto& port : ports) {
            // Cleared before the wake-up: a reader that looked first would see the port still
            // plugged and go back to waiting.
            port->plugged = false;
            port->signal->Notify();
        }
    }

private:
    void EnsureEnvironment()
    {
        // The variables are read once per process, so later changes to them have no effect.
        // Nothing called in here may come back to EnsureEnvironment, as a nested call_once on the
        // same flag would deadlock.
        std::call_once(environmentOnce_, [this] {
            const char* value = std::getenv("SCANSIM");
            ScanSimReading reading = value ? ReadScanSimSetting(value) : ScanSimReading{};
            if (!reading.errors.empty()) {
                // A typo must not silently give the defaults: say what was not understood, and attach
                // no device.
                for (const std::string& line : reading.errors)
                    std::fprintf(stderr, "%s\n", line.c_str());
                std::lock_guard lock(mutex_);
                settingErrors_ = std::move(reading.errors);
                return;
            }
            auto& setting = reading.setting;
            if (!setting)
                return;
            if (const char* transcript = std::getenv("SCANSIM_TRANSCRIPT"); transcript && *transcript)
                setting->port.transcriptPath = transcript;
            std::lock_guard lock(mutex_);
            // Set before the attempt, so that it stays true if MakePort throws.
            environmentRequested_ = true;
            try {
                environment_ = MakePort(std::make_shared<ScanSim>(setting->config), setting->instance, setting->port);
                environment_->number = 1;
                // A transcript that cannot be opened costs only the transcript: the device stays
                // attached.
                if (environment_->transcript && !environment_->transcript->IsOpen())
                    std::fprintf(stderr, "SCANSIM_TRANSCRIPT: cannot append to %s\n",
                                 setting->port.transcriptPath.c_str());
            } catch (const std::exception& e) {
                // The process runs on without the device rather than failing in whatever loaded us.
                std::fprintf(stderr, "SCANSIM: no simulated device: %s\n", e.what());
            }
        });
    }

    // Requires mutex_.
    std::shared_ptr<SimPort> MakePort(std::shared_ptr<ScanSim> scanner, std::string_view instance,
                                      const SimulatedPort& where)
    {
        const scansim::Config& c = scanner->config();
        auto port = std::make_shared<SimPort>();
        // The path is tested before the transcript is opened, so an instance that is refused
        // creates no transcript object.
        port->path = FormatInterfacePath(c.vendorId, c.productId, instance);
        if (port->path.empty())
            throw std::invalid_argument("AttachSimulated: instance makes no valid path: " + std::string(instance));
        port->speed = where.speed;
        if (!where.transcriptPath.empty())
            port->transcript = std::make_unique<detail::TranscriptFile>(where.transcriptPath, c.transcriptDataLimit);
        // Must come before the move below, which leaves scanner empty. The reference c stays good,
        // as the object itself does not move.
        port->signal = SignalOf(*scanner);
        port->scanner = std::move(scanner);
        return port;
    }

    // One signal per scanner, however often it is attached, so that its listener wakes every reader.
    // Requires mutex_.
    std::shared_ptr<PipeSignal> SignalOf(ScanSim& scanner)
    {
        // Entries whose ports are all gone are dropped first: the key is a bare address, which a
        // later scanner may get again, and the lookup would then find the old entry.
        std::erase_if(signals_, [](const auto& entry) { return entry.second.expired(); });
        if (auto it = signals_.find(&scanner); it != signals_.end())
            return it->second.lock();
        auto signal = std::make_shared<PipeSignal>();
        // The listener holds the signal weakly, so a scanner that outlives its ports does not keep
        // it alive; a call after that does nothing.
        scanner.setPipeListener([weak = std::weak_ptr<PipeSignal>(signal)] {
            if (auto s = weak.lock())
                s->Notify();
        });
        signals_[&scanner] = signal;
        return signal;
    }

    std::once_flag environmentOnce_;
    std::mutex mutex_;
    bool environmentRequested_ = false;                        // guarded by mutex_
    std::shared_ptr<SimPort> environment_;                     // guarded by mutex_
    std::vector<std::string> settingErrors_;                   // guarded by mutex_; the SCANSIM value's errors
    std::vector<std::shared_ptr<SimPort>> attached_;           // guarded by mutex_
    std::map<const ScanSim*, std::weak_ptr<PipeSignal>> signals_;  // guarded by mutex_
};

// Holds no state: each call asks the registry afresh, so devices attached or detached later are
// seen at once.
class SimBackend final : public Backend {
public:
    std::vector<std::string> Enumerate() override
    {
        std::vector<std::string> paths;
        for (const auto& port : Registry::Instance().Ports())
            if (port->Reachable())
                paths.push_back(port->path);
        return paths;
    }

    Opened Open(std::string_view path) override
    {
        auto port = Registry::Instance().Find(path);
        // A port that is known but unreachable is reported just like an unknown path. The device
        // opened below shares ownership of the port.
        if (!port || !port->Reachable())
            return {Status::NotFound, nullptr};
        return {Status::Ok, std::make_unique<SimDevice>(std::move(port))};
    }

    bool Present(std::string_view path) override
    {
        auto port = Registry::Instance().Find(path);
        return port && port->Reachable();
    }

    void Release(std::string_view) override {}

    std::vector<HubPort> HubPorts() override
    {
        std::vector<HubPort> ports;
        for (const auto& port : Registry::Instance().Ports()) {
            // The entry is made before the port is tested, so an unreachable one is still listed
            // by number, without ids or a connected state.
            HubPort& p = ports.emplace_back();
            p.hub = 1;
            p.port = port->number;
            if (port->Reachable()) {
                p.state = PortState::Connected;
                p.vendorId = port->scanner->config().vendorId;
                p.productId = port->scanner->config().productId;
                p.speed = port->speed;
            }
        }
        return ports;
    }

    Status ReadDriverValues(std::string_view path, DriverValues& values) override
    {
        auto port = Registry::Instance().Find(path);
        if (!port || !port->Reachable())
            return Status::NotFound;
        char key[64];
        // The port number less one, in four digits, makes the last part: port 1 gives "\0000". The
        // class text is passed with its length since a string_view need not end in a null, and
        // snprintf cuts the result to the buffer.
        std::snprintf(key, sizeof key, "%.*s\\%04u", static_cast<int>(kImageClassGuid.size()), kImageClassGuid.data(),
                      static_cast<unsigned>(port->number - 1));
        const scansim::Config& c = port->scanner->config();
        values = DriverValues{key, c.vendorName, c.modelName};
        return Status::Ok;
    }
};

}  // namespace

namespace detail {
bool SimulationActive() { return Registry::Instance().SimulationActive(); }
}  // namespace detail

Backend& SimulatedBackend()
{
    // Made on first use and kept until the process ends, so the reference handed out stays valid.
    static SimBackend backend;
    return backend;
}

std::string AttachSimulated(std::shared_ptr<scansim::ScanSim> scanner, std::string_view instance,
                            const SimulatedPort& port)
{
    return Registry::Instance().Attach(std::move(scanner), instance, port);
}

void DetachAll() { Registry::Instance().DetachAll(); }

std::shared_ptr<scansim::ScanSim> EnvironmentScanner() { return Registry::Instance().EnvironmentScanner(); }

std::vector<std::string> ScanSimSettingErrors() { return Registry::Instance().SettingErrors(); }

}  // namespace platform::usb
