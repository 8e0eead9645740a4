// The simulated backend: enumeration, opens of one path reaching one device, the transcript file,
// descriptors, hub ports, driver values, and a lost device answering Gone on every call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "platform/usb/InterfacePath.h"
#include "tests/platform/usb/UsbTestUtil.h"

namespace usb = platform::usb;
using usbtest::Bytes;
using usbtest::Hex;

namespace {

// Request type 0x40 is a vendor request from host to device. The setup carries no length; the size
// of the block passed with it supplies that.
const usb::ControlSetup kCommand{0x40, 0x04, 0x0000, 0x0000};
// Bytes 1 and 2 hold 0x12 0x34, high byte first. They come back at the front of the status as
// 123400, and reservedBy() reports them as 0x1234.
constexpr std::array<uint8_t, 12> kReserve{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Byte 10 is 0x2C, which is 44, the number of data bytes the tests read back. Change one and the
// buffers in the tests have to follow.
constexpr std::array<uint8_t, 12> kRequestSense{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0};

// Sends a command block and reads `dataLength` bytes and the status, as one exchange.
struct Exchange {
    // Each phase keeps its own result, so a test can see which one failed. `data` stays at its
    // default when no data phase was asked for.
    usb::Result command, data, status;
    Bytes dataBytes, statusBytes;
};

// Goes through all phases even if one fails and leaves the judging to the caller. The stall test
// relies on this: it needs the status read to be attempted after the data read has stalled.
Exchange RunIn(usb::Device& device, const std::array<uint8_t, 12>& block, std::size_t dataLength)
{
    Exchange e;
    e.command = device.ControlOut(kCommand, block);
    // Skipped for a command without data, because the first bulk read would otherwise take the
    // status bytes and leave the status read with an empty pipe.
    if (dataLength > 0) {
        e.dataBytes.resize(dataLength);
        e.data = device.BulkRead(e.dataBytes);
        // Cuts the buffer to what arrived, so that a short or failed read does not show up as
        // trailing zeros in a comparison.
        e.dataBytes.resize(e.data.count);
    }
    e.statusBytes.resize(3);
    e.status = device.BulkRead(e.statusBytes);
    e.statusBytes.resize(e.status.count);
    return e;
}

// Adds nothing to the shared fixture; TEST_F takes the suite name from the class, so this groups
// the tests below under SimBackend.
class SimBackend : public usbtest::SimTest {};

TEST_F(SimBackend, EnumeratesAttachedDevicesInOrderWithTheExactPath)
{
    auto first = NewScanner("SN0001");
    auto second = NewScanner("SN0002");
    const std::string a = usb::AttachSimulated(first, "SN0001");
    // The serial is SN0002 but the instance differs on purpose: the path must be built from the
    // instance passed here, not from the scanner's serial number.
    const std::string b = usb::AttachSimulated(second, "5&1a&0&2");
    EXPECT_EQ(a, R"(\\?\usb#vid_1a2b&pid_3c4d#SN0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f})");
    EXPECT_EQ(b, R"(\\?\usb#vid_1a2b&pid_3c4d#5&1a&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f})");
    EXPECT_EQ(usb::SimulatedBackend().Enumerate(), (std::vector<std::string>{a, b}));

    // Taking a device off the bus hides it from enumeration but keeps its registration. After
    // attach() below it is listed under the same path and in its old place, ahead of b, not at the
    // end.
    first->detach();
    EXPECT_EQ(usb::SimulatedBackend().Enumerate(), (std::vector<std::string>{b})) << "a device off the bus is listed";
    first->attach();
    EXPECT_EQ(usb::SimulatedBackend().Enumerate(), (std::vector<std::string>{a, b}));

    // Unlike detach(), this drops the registrations themselves.
    usb::DetachAll();
    EXPECT_TRUE(usb::SimulatedBackend().Enumerate().empty());
}

TEST_F(SimBackend, AttachRefusesWhatMakesNoUsablePath)
{
    auto scanner = NewScanner();
    // Occupies one path, so that the "taken" row collides with it and the count at the end has
    // something to compare with.
    usb::AttachSimulated(scanner, "TAKEN");
    struct Case {
        std::string instance;
        const char* fault;
    } cases[] = {
        {"", "an empty instance"},
        {"a#b", "an instance that splits the path"},
        {std::string(usb::kMaxInstanceLength + 1, 'x'), "a path over the transport's buffer"},
        {"taken", "the same path in another case: two devices behind one path"},
    };
    // Uses a fresh scanner for each row, so a refusal can come only from the instance and not from
    // attaching one scanner twice.
    for (const Case& c : cases)
        EXPECT_THROW(usb::AttachSimulated(NewScanner(), c.instance), std::invalid_argument) << c.fault;
    // The instance "X" is valid here, which leaves the null scanner as the one reason to refuse.
    EXPECT_THROW(usb::AttachSimulated(nullptr, "X"), std::invalid_argument);
    // Only TAKEN may be left: a refused attach must not leave a half-made entry behind.
    EXPECT_EQ(usb::SimulatedBackend().Enumerate().size(), 1u);
}

TEST_F(SimBackend, OpensOfOnePathReachTheSameDevice)
{
    auto scanner = NewScanner();
    const std::string path = usb::AttachSimulated(scanner, "SN0001");

    {
        // The inner scope closes this handle before the checks that follow, so the reservation has
        // to outlive the handle that made it.
        auto device = OpenOk(path);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->Path(), path);
        const Exchange e = RunIn(*device, kReserve, 0);
        EXPECT_EQ(Hex(e.statusBytes), "123400");
    }
    EXPECT_EQ(scanner->reservedBy(), 0x1234) << "the reservation was made on the device behind the path";

    // The transport opens the path for each command: the reopened path (in another case) still
    // talks to the same device, and two opens share its pipes.
    std::string upper = path;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto a = OpenOk(upper);
    auto b = OpenOk(path);
    ASSERT_TRUE(a && b);
    // The command goes out through a and its data is read through b. This works only if the pipes
    // belong to the device and not to the handle.
    ASSERT_EQ(a->ControlOut(kCommand, kRequestSense).status, usb::Status::Ok);
    Bytes sense(44);
    EXPECT_EQ(b->BulkRead(sense).count, 44u) << "the data of a's command waits on the device's pipe for b";
    // Neither reopening the path nor the second command may release the reservation made through
    // the first handle.
    EXPECT_EQ(scanner->reservedBy(), 0x1234);
}

TEST_F(SimBackend, OpenOfAnUnknownPathFailsCleanly)
{
    usb::AttachSimulated(NewScanner(), "SN0001");
    // Two well-formed paths that miss by one field each, the instance and then the product id,
    // followed by two strings that are no interface path. All four must give the same answer, so
    // callers need not check the shape first.
    const std::vector<std::string> paths{usb::FormatInterfacePath(usbtest::kVid, usbtest::kPid, "SN0002"),
                                         usb::FormatInterfacePath(usbtest::kVid, usbtest::kPid + 1, "SN0001"),
                                         "garbage", ""};
    for (const std::string& path : paths) {
        // Failure is reported through the status with a null device, not by an exception, so a
        // caller has to look at the status before using the device.
        const usb::Opened opened = usb::SimulatedBackend().Open(path);
        EXPECT_EQ(opened.status, usb::Status::NotFound) << path;
        EXPECT_EQ(opened.device, nullptr);
        EXPECT_FALSE(usb::SimulatedBackend().Present(path));
    }
}

TEST_F(SimBackend, TranscriptFileHoldsOneLinePerTransfer)
{
    usbtest::TempDir dir;
    const std::string file = dir / "transcript.txt";
    auto scanner = NewScanner("AB");
    const std::string path = usb::AttachSimulated(scanner, "AB", {usb::Speed::High, file});
    auto device = OpenOk(path);
    ASSERT_TRUE(device);

    std::array<uint8_t, 3> permission{};
    // The index field carries 0x1234, and the three-byte answer repeats it: 123400 in the first
    // expected line.
    EXPECT_EQ(device->ControlIn({0xC0, 0x04, 0x0000, 0x1234}, permission).count, 3u);
    // Without a data phase this adds two lines, the command and the status; the next exchange
    // reads 44 data bytes and adds three.
    RunIn(*device, kReserve, 0);
    const Exchange sense = RunIn(*device, kRequestSense, 44);
    EXPECT_EQ(sense.data.count, 44u);
    Bytes serial(255);
    // GetDescriptor is logged as the control transfer it stands for: type 3 and index 3 combine to
    // the value 0303. The buffer has room for 255 bytes, but only the 6 that arrived are written.
    device->GetDescriptor(usb::descriptor::kString, 3, usb::descriptor::kUsEnglish, serial);
    // The report is queued before the read, so a timeout of 0 is enough to fetch it. Two bytes
    // arrive in an 8-byte buffer and two are logged.
    scanner->pushInterruptReport(Bytes{0x01, 0x02});
    Bytes report(8);
    device->InterruptReadFor(report, 0);
    Bytes status(3);
    // Everything queued has been read by now, so this produces the TIMEOUT line; a transfer that
    // moves no data still gets its line.
    EXPECT_EQ(device->BulkRead(status).status, usb::Status::Timeout);
    // Logged as the standard request that clears an endpoint halt: type 02, request 01, with the
    // endpoint address 81 as the index.
    device->ResetPipe(usb::Pipe::BulkIn);

    const std::vector<std::string> expected{
        "IN CTRL c0 04 0000 1234 123400",
        "OUT CTRL 40 04 0000 0000 e61234000000000000000000",
        "IN BULK 123400",
        "OUT CTRL 40 04 0000 0000 e31234000000000000002c00",
        "IN BULK 0000000070000000000000000000000000000000000000000000000000000000000000000000000000000000",
        "IN BULK 123400",
        "IN CTRL 80 06 0303 0409 060341004200",
        "IN INT 0102",
        "IN BULK TIMEOUT",
        "OUT CTRL 02 01 0000 0081",
    };
    // The device is still open here, so each line has to reach the file as its transfer happens
    // and not when the handle closes.
    EXPECT_EQ(usbtest::ReadLines(file), expected);
}

TEST_F(SimBackend, TranscriptAppendsAndNeverFollowsALink)
{
    usbtest::TempDir dir;
    const std::string file = dir / "kept.txt";
    {
        // The temporary stream closes at the end of the statement, so the line is on disk before
        // the backend opens the file.
        std::ofstream(file) << "earlier line\n";
    }
    const std::string target = dir / "target.txt";
    {
        std::ofstream(target) << "untouched\n";
    }
    const std::string link = dir / "link.txt";
    // If the link could not be made, link.txt would not exist and the target would stay untouched
    // for the wrong reason, so the test must stop.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    const std::string a = usb::AttachSimulated(NewScanner("A"), "A", {usb::Speed::High, file});
    const std::string b = usb::AttachSimulated(NewScanner("B"), "B", {usb::Speed::High, link});
    std::array<uint8_t, 3> status{};
    // A read from an empty pipe is the shortest way to get exactly one line, IN BULK TIMEOUT, into
    // the transcript.
    OpenOk(a)->BulkRead(status);
    auto viaLink = OpenOk(b);
    EXPECT_EQ(viaLink->BulkRead(status).status, usb::Status::Timeout) << "a transcript that cannot open stops nothing";

    EXPECT_EQ(usbtest::ReadLines(file), (std::vector<std::string>{"earlier line", "IN BULK TIMEOUT"}));
    // Had the link been followed, the second device's timeout line would have been appended here.
    EXPECT_EQ(usbtest::ReadLines(target), (std::vector<std::string>{"untouched"}));
}

TEST_F(SimBackend, DescriptorsAsTheDeviceSendsThem)
{
    scansim::Config config = usbtest::TestConfig("AB");
    // Set explicitly because the expected bytes contain it as c800, low byte first.
    config.deviceRelease = 0x00C8;
    auto scanner = std::make_shared<scansim::ScanSim>(config);
    auto device = OpenOk(usb::AttachSimulated(scanner, "AB"));
    ASSERT_TRUE(device);

    // `room` becomes the buffer size, and so the length asked for: 8 bytes of the 18-byte device
    // descriptor must arrive as a short success, not an error. In string descriptors the first
    // byte is the total length: "AB" gives 2 + 2 * 2 = 6, "Maker" gives 2 + 2 * 5 = 12 (0c).
    struct Case {
        uint8_t type, index;
        uint16_t language;
        std::size_t room;
        usb::Status status;
        std::string bytes;
        const char* fault;
    } cases[] = {
        {1, 0, 0, 255, usb::Status::Ok, "12010002000000402b1a4d3cc800010203" "01",
         "device descriptor: little-endian ids and bcdDevice, string indices 1-3"},
        {1, 0, 0, 8, usb::Status::Ok, "1201000200000040", "a short buffer gets the first bytes"},
        {3, 0, 0, 255, usb::Status::Ok, "04030904", "language list: US English"},
        {3, 1, 0x0409, 255, usb::Status::Ok, "0c034d0061006b0065007200", "manufacturer \"Maker\" in UTF-16LE"},
        {3, 2, 0x0409, 255, usb::Status::Ok, "0c034d006f00640065006c00", "product \"Model\""},
        {3, 3, 0x0409, 255, usb::Status::Ok, "060341004200", "serial number \"AB\""},
        {3, 3, 0x0407, 255, usb::Status::Stall, "", "a language the device does not have"},
        {3, 4, 0x0409, 255, usb::Status::Stall, "", "an index without a string"},
        {2, 0, 0, 255, usb::Status::Stall, "", "a descriptor type the model does not serve"},
    };
    for (const Case& c : cases) {
        Bytes buffer(c.room);
        const usb::Result r = device->GetDescriptor(c.type, c.index, c.language, buffer);
        EXPECT_EQ(r.status, c.status) << c.fault;
        // Only the first r.count bytes are compared, so the rows that stall, with their empty
        // text, also require a count of 0.
        EXPECT_EQ(Hex(buffer.data(), r.count), c.bytes) << c.fault;
    }

    usb::DeviceIds ids;
    ASSERT_EQ(device->GetDeviceIds(ids), usb::Status::Ok);
    EXPECT_EQ(ids.vendorId, 0x1A2B);
    EXPECT_EQ(ids.productId, 0x3C4D);
    EXPECT_EQ(ids.release, 0x00C8);
    // Comes from the language list and not from the device descriptor, which has no such field:
    // 0904 on the wire is 0x0409.
    EXPECT_EQ(ids.languageId, 0x0409);
}

TEST_F(SimBackend, DescriptorsOfADeviceWithoutStrings)
{
    // The serial number is empty, so the attach below needs an instance of its own; an empty one
    // would be refused.
    scansim::Config config = usbtest::TestConfig("");
    config.vendorName.clear();
    config.modelName = std::string(200, 'm');
    auto device = OpenOk(usb::AttachSimulated(std::make_shared<scansim::ScanSim>(config), "NOSERIAL"));
    ASSERT_TRUE(device);
    Bytes d(18);
    ASSERT_EQ(device->GetDescriptor(1, 0, 0, d).count, 18u);
    // Bytes 14, 15 and 16 of the device descriptor are the string indices for manufacturer,
    // product and serial number. The product keeps index 2 although index 1 is unused; indices are
    // not closed up.
    EXPECT_EQ(d[14], 0) << "no manufacturer string: index 0";
    EXPECT_EQ(d[15], 2);
    EXPECT_EQ(d[16], 0) << "no serial number string: index 0";
    Bytes s(255);
    // The 200-character model is cut, not refused: 126 characters of 2 bytes plus the 2-byte
    // header make 254, the largest even size that fits the one-byte length.
    const usb::Result model = device->GetDescriptor(3, 2, 0x0409, s);
    EXPECT_EQ(model.count, 254u) << "a string descriptor's one-byte length holds at most 126 characters";
    EXPECT_EQ(s[0], 254);
    // The index the descriptor left at 0 must also stall when asked for directly, so both views
    // agree that there is no serial number.
    EXPECT_EQ(device->GetDescriptor(3, 3, 0x0409, s).status, usb::Status::Stall);
}

TEST_F(SimBackend, RequestsUsbCannotCarryNeverReachTheDevice)
{
    auto scanner = NewScanner();
    auto device = OpenOk(usb::AttachSimulated(scanner, "SN0001"));
    ASSERT_TRUE(device);
    // Empties the scanner's own record, so whatever it holds at the end was caused by the calls
    // below.
    scanner->clearTranscript();
    // `huge` is one byte over the limit, the smallest size that has to be refused.
    Bytes three(3), huge(usb::kMaxControlData + 1);
    struct Case {
        // The lambdas capture by reference and run in the loop below, so the device and both
        // buffers have to outlive the table.
        std::function<usb::Result()> call;
        const char* fault;
    } cases[] = {
        {[&] { return device->ControlIn({0x40, 0x04, 0, 0}, three); }, "an OUT request type on the IN call"},
        {[&] { return device->ControlOut({0xC0, 0x04, 0, 0}, three); }, "an IN request type on the OUT call"},
        {[&] { return device->ControlIn({0xC0, 0x04, 0, 0}, huge); }, "a data stage longer than wLength carries"},
        {[&] { return device->ControlOut({0x40, 0x04, 0, 0}, huge); }, "a data stage longer than wLength carries"},
        {[&] { return device->GetDescriptor(3, 1, 0x0409, huge); }, "a descriptor read longer than wLength"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call().status, usb::Status::InvalidArgument) << c.fault;
    // The status alone would not show where a call was refused; an empty record proves that none
    // of them got as far as the device.
    EXPECT_TRUE(scanner->transcript().empty());
}

TEST_F(SimBackend, AStallIsReportedAndClearedByAPipeReset)
{
    auto scanner = NewScanner();
    auto device = OpenOk(usb::AttachSimulated(scanner, "SN0001"));
    ASSERT_TRUE(device);
    scansim::Fault stall;
    stall.opcode = 0xE3;
    stall.kind = scansim::FaultKind::Stall;
    // The fault waits for the data phase, so the command itself still goes through and it is the
    // bulk read that stalls.
    stall.phase = scansim::FaultPhase::Data;
    scanner->addFault(stall);
    const Exchange e = RunIn(*device, kRequestSense, 44);
    EXPECT_EQ(e.data.status, usb::Status::Stall);
    EXPECT_EQ(e.status.status, usb::Status::Stall) << "the halt stays until the pipe is reset";
    EXPECT_EQ(device->ResetPipe(usb::Pipe::BulkIn).status, usb::Status::Ok);
    // Reserve has opcode 0xE6, which the fault on 0xE3 does not match, so a good status here
    // depends on the pipe alone and not on whether the fault is spent.
    EXPECT_EQ(Hex(RunIn(*device, kReserve, 0).statusBytes), "123400");
}

// Every call a lost device can get, and what it must answer.
void ExpectGoneEverywhere(usb::Device& device, const std::string& path, const char* how)
{
    // The answer depends on how the device is reached: calls on the handle still held give Gone,
    // while anything that looks the path up again gives NotFound or does not see it.
    Bytes buffer(8);
    usb::DeviceIds ids;
    EXPECT_EQ(device.ControlIn({0xC0, 0x0C, 0x008E, 0}, buffer).status, usb::Status::Gone) << how << ": probe";
    EXPECT_EQ(device.ControlOut(kCommand, kReserve).status, usb::Status::Gone) << how << ": command";
    EXPECT_EQ(device.BulkRead(buffer).status, usb::Status::Gone) << how << ": bulk read";
    EXPECT_EQ(device.BulkWrite(buffer).status, usb::Status::Gone) << how << ": bulk write";
    EXPECT_EQ(device.InterruptReadFor(buffer, 0).status, usb::Status::Gone) << how << ": bounded interrupt read";
    // Clears the limits before the blocking read, so the loss itself has to end the call; there is
    // no timeout left to rescue it.
    device.SetTimeouts({0, 0, 0});
    EXPECT_EQ(device.InterruptRead(buffer).status, usb::Status::Gone) << how << ": blocking interrupt read";
    EXPECT_EQ(device.ResetPipe(usb::Pipe::BulkIn).status, usb::Status::Gone) << how << ": pipe reset";
    EXPECT_EQ(device.GetDeviceIds(ids), usb::Status::Gone) << how << ": device ids";
    EXPECT_EQ(device.GetDescriptor(3, 3, 0x0409, buffer).status, usb::Status::Gone) << how << ": descriptor";
    EXPECT_EQ(usb::SimulatedBackend().Open(path).status, usb::Status::NotFound) << how << ": reopen";
    EXPECT_FALSE(usb::SimulatedBackend().Present(path)) << how;
    // Looks for this one path instead of expecting an empty list, so the helper also works while
    // other devices are attached.
    for (const std::string& p : usb::SimulatedBackend().Enumerate())
        EXPECT_NE(p, path) << how << ": still enumerated";
    usb::DriverValues values;
    EXPECT_EQ(usb::SimulatedBackend().ReadDriverValues(path, values), usb::Status::NotFound) << how;
}

TEST_F(SimBackend, ALostDeviceAnswersGoneOnEveryCall)
{
    struct Case {
        const char* how;
        // Gets both the scanner and the open handle, because the loss can start on either side:
        // from the bus, or from a command sent through the handle.
        std::function<void(scansim::ScanSim&, usb::Device&)> lose;
    } cases[] = {
        {"detached", [](scansim::ScanSim& s, usb::Device&) { s.detach(); }},
        {"lost during a command",
         [](scansim::ScanSim& s, usb::Device& d) {
             scansim::Fault lost;
             lost.opcode = 0xE6;
             lost.kind = scansim::FaultKind::DeviceLost;
             lost.phase = scansim::FaultPhase::Command;
             s.addFault(lost);
             // The command that triggers the loss must itself answer Gone, and not just the calls
             // after it.
             EXPECT_EQ(d.ControlOut(kCommand, kReserve).status, usb::Status::Gone);
         }},
        {"unplugged by DetachAll", [](scansim::ScanSim&, usb::Device&) { usb::DetachAll(); }},
    };
    for (const Case& c : cases) {
        auto scanner = NewScanner();
        // The handle is opened before the device is lost, since Open on a lost device gives
        // NotFound and there would be nothing left to call.
        const std::string path = usb::AttachSimulated(scanner, "LOST");
        auto device = OpenOk(path);
        ASSERT_TRUE(device);
        c.lose(*scanner, *device);
        ExpectGoneEverywhere(*device, path, c.how);
        // Each round attaches under the instance LOST again. A device that is merely off the bus
        // keeps its registration, so without this the next attach would be refused as a duplicate
        // path.
        usb::DetachAll();
    }
}

TEST_F(SimBackend, HubPortsShowEachDeviceWithItsIdsAndSpeed)
{
    auto fast = NewScanner("F");
    auto slow = NewScanner("S");
    usb::AttachSimulated(fast, "F");
    usb::AttachSimulated(slow, "S", {usb::Speed::Full, ""});
    auto ports = usb::SimulatedBackend().HubPorts();
    // Stops the test on a wrong count, because the entries are indexed directly below.
    ASSERT_EQ(ports.size(), 2u);
    // Hubs and ports count from 1, and ports follow the order of attaching: the first device is at
    // port 1, the second at port 2.
    EXPECT_EQ(ports[0].hub, 1u);
    EXPECT_EQ(ports[0].port, 1u);
    EXPECT_EQ(ports[0].state, usb::PortState::Connected);
    EXPECT_EQ(ports[0].vendorId, 0x1A2B);
    EXPECT_EQ(ports[0].productId, 0x3C4D);
    EXPECT_EQ(ports[0].speed, usb::Speed::High) << "the default port is high speed";
    EXPECT_EQ(ports[1].port, 2u);
    EXPECT_EQ(ports[1].speed, usb::Speed::Full);

    fast->detach();
    ports = usb::SimulatedBackend().HubPorts();
    // The port list keeps its length when a device leaves, so the slow device stays at index 1 and
    // does not move up.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].state, usb::PortState::Empty) << "a device off the bus leaves its port empty";
    EXPECT_EQ(ports[0].vendorId, 0) << "an empty port shows no ids the transport could match";
    EXPECT_EQ(ports[1].state, usb::PortState::Connected);
}

TEST_F(SimBackend, DriverValuesComeFromTheDevice)
{
    // Attached first so that the device being asked about is the second one; its key then ends in
    // 0001, which shows that the number follows the device and is not fixed.
    usb::AttachSimulated(NewScanner("A"), "A");
    const std::string path = usb::AttachSimulated(NewScanner("B"), "B_VS");
    usb::DriverValues values;
    ASSERT_EQ(usb::SimulatedBackend().ReadDriverValues(path, values), usb::Status::Ok);
    EXPECT_EQ(values.driverKey, R"({6bdd1fc6-810f-11d0-bec7-08002be2092f}\0001)");
    // These are the same texts the string descriptors carry: the manufacturer string and the
    // product string.
    EXPECT_EQ(values.vendor, "Maker");
    EXPECT_EQ(values.description, "Model");
}

TEST_F(SimBackend, CurrentFollowsAttachedDevices)
{
    // Compares addresses, since each backend is a single object handed out by reference. The test
    // depends on starting with nothing simulated; a device attached on entry would make this line
    // fail.
    EXPECT_EQ(&usb::Current(), &usb::LibusbBackend()) << "with nothing simulated, real hardware is used";
    usb::AttachSimulated(NewScanner(), "SN0001");
    EXPECT_EQ(&usb::Current(), &usb::SimulatedBackend());
    // The choice is made afresh on each call to Current(), so a reference kept from before this
    // line would still name the simulated backend.
    usb::DetachAll();
    EXPECT_EQ(&usb::Current(), &usb::LibusbBackend());
    EXPECT_EQ(usb::EnvironmentScanner(), nullptr);
}

TEST_F(SimBackend, AnEmptyPipeTimesOutAtOnce)
{
    auto device = OpenOk(usb::AttachSimulated(NewScanner(), "SN0001"));
    ASSERT_TRUE(device);
    // Gives all three timeouts a finite value, in contrast to the zeros used for the blocking read
    // of a lost device.
    device->SetTimeouts({30, 30, 30});
    Bytes buffer(64);
    EXPECT_EQ(device->BulkRead(buffer).status, usb::Status::Timeout);
    // A write that the device is not waiting for ends the same way as a read with nothing to
    // fetch: with Timeout, not a stall, so no pipe reset is called for.
    EXPECT_EQ(device->BulkWrite(buffer).status, usb::Status::Timeout);
}

}  // namespace
