// Device list and device opening through the exports, end to end over the USB transport and the
// software scanner: the list records, handles, the start-up's command blocks, the re-initialisation
// of a started device, and the release of what an opening made.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include "lld/api/DeviceListRecords.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Imprinter.h"
#include "lld/device/Log.h"
#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"
#include "test_device_open_sim.h"

namespace {

using apitest::AddressOf;
using apitest::Commands;
using apitest::kCallerId;
using apitest::Lines;
using apitest::SimConfig;

// The two suites share one fixture and differ only in name, which groups the tests. A test
// attaches its scanners before StartDriver, because the driver's device list is expected to find
// them, and then calls the exports as an application would. Where command blocks matter, the
// simulator's transcript is cleared just before the call under test, so that a comparison covers
// that call alone. The fixture's teardown ends the driver first and detaches the scanners after
// it.
class DeviceList_ : public apitest::SimDriver {};
class DeviceOpen : public apitest::SimDriver {};

// The debug log of the driver's next start, written at once, in a folder of the test's root.
std::string LogFolder(const testsupport::TempRoot& root)
{
    namespace reg = platform::registry;
    SetCpuClockCalibrationIntervalMs(1);
    const std::string folder = root / "logs";
    std::filesystem::create_directories(folder);
    // The settings have to be in the registry before StartDriver, so both log tests call this
    // function first.
    EXPECT_TRUE(reg::SetString(reg::Hive::LocalMachine, "Software\\QuorData\\TWAIN", "SAVEPATH", folder));
    EXPECT_TRUE(reg::SetDword(reg::Hive::LocalMachine, "Software\\QuorData\\TWAIN", "DRIVERLEVEL", 1));
    EXPECT_TRUE(reg::SetDword(reg::Hive::LocalMachine, "Software\\QuorData\\TWAIN", "BUFFERED_LOG", 0));
    return folder;
}

// A missing log reads as an empty text, so the searches in it fail as ordinary expectations
// instead of throwing.
std::string ReadLog(const std::string& folder) { return platform::fs::ReadFile(folder + "/TLDrv.txt").value_or(""); }

TEST_F(DeviceList_, ListsTheSimulatedScanner)
{
    Attach("APISIM01");
    StartDriver();
    DeviceListRecord* record = nullptr;
    // Starts at a value the call can't return here, so that the 1 checked below must have been
    // written by the call.
    uint32_t count = 99;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Version, 200);
    const DeviceListNode* node = record->pFirst;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->DeviceName), AddressOf("APISIM01"));
    EXPECT_STREQ(node->VendorName, "QuorData");
    EXPECT_STREQ(node->ModelName, "QM-870");
    EXPECT_STREQ(node->SerialNumber, "APISIM01");
    EXPECT_STREQ(node->Interface, "usb");
    EXPECT_EQ(node->VID, kSupportedVendorId);
    EXPECT_EQ(node->PID, kSupportedProductId);
    EXPECT_EQ(node->Address, nullptr);
    EXPECT_EQ(node->pNext, nullptr);
    // Header, node array and five texts.
    EXPECT_EQ(Records(), 7u);

    // The braces copy all seven pointers out of the node and the header before the first free, so
    // the loop doesn't read a block that is already gone. The order of the frees is therefore free
    // to change, but the pointers must be gathered first.
    for (void* block : {static_cast<void*>(node->DeviceName), static_cast<void*>(node->VendorName),
                        static_cast<void*>(node->ModelName), static_cast<void*>(node->SerialNumber),
                        static_cast<void*>(node->Interface), static_cast<void*>(record->pFirst),
                        static_cast<void*>(record)})
        EXPECT_EQ(TLMemFree(kCallerId, block), 0);
    EXPECT_EQ(Records(), 0u) << "every block is the caller's to free one by one";
}

TEST_F(DeviceList_, TwoDevicesShareOneNodeArray)
{
    Attach("APISIM01");
    Attach("APISIM02");
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    ASSERT_EQ(count, 2u);
    // Both nodes lie in the block that pFirst points to. A caller walks them through pNext but
    // frees only pFirst, since the second node isn't a block of its own.
    DeviceListNode* first = record->pFirst;
    EXPECT_EQ(first->pNext, first + 1) << "the second node is the next element of the same array";
    EXPECT_EQ(first[1].pNext, nullptr);
    EXPECT_EQ(std::string(first[0].DeviceName), AddressOf("APISIM01"));
    EXPECT_EQ(std::string(first[1].DeviceName), AddressOf("APISIM02"));
}

// An empty list still costs the caller one block to free: the header is allocated with a null
// pFirst, and success is told from emptiness by the count.
TEST_F(DeviceList_, NoDeviceGivesAnEmptyHeader)
{
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 7;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Version, 200);
    EXPECT_EQ(record->pFirst, nullptr);
    EXPECT_EQ(Records(), 1u);
}

TEST_F(DeviceList_, ADeviceWithoutSerialHasNoSerialPart)
{
    // The simulator is attached under a substitute name, but the device itself reports an empty
    // serial number. The address then ends after the product ID with no trailing colon, and the
    // node's serial text is an empty string, not a null pointer.
    Attach(SimConfig(""));
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(record->pFirst->DeviceName), AddressOf(""));
    EXPECT_STREQ(record->pFirst->SerialNumber, "");
}

TEST_F(DeviceList_, LongTextsAreCutToTheirBlocks)
{
    // The node's texts are blocks of exactly 256, 64, 64, 128 and 10 bytes: an overrun would write
    // past them (and the address sanitizer build reports it).
    scansim::Config config = SimConfig("APISIM01");
    // A hundred characters can't fit a block of 64 bytes. The length must come out below 64,
    // because the terminating zero takes one of those bytes.
    config.vendorName = std::string(100, 'V');
    config.modelName = std::string(100, 'M');
    Attach(config);
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_LT(std::strlen(record->pFirst->VendorName), 64u);
    EXPECT_LT(std::strlen(record->pFirst->ModelName), 64u);
    EXPECT_EQ(std::string(record->pFirst->VendorName).find_first_not_of('V'), std::string::npos);
}

TEST_F(DeviceList_, RefillReusesTheCallersChain)
{
    Attach("APISIM01");
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    DeviceListNode* node = record->pFirst;
    // Spoils a text and the version, so that the checks after the second call prove both were
    // written again and not just left from the first.
    std::strcpy(node->DeviceName, "stale");
    record->Version = 1;
    const size_t before = Records();
    // A non-null record pointer on entry is what asks for a refill; a null one asks for a new
    // list. The copy shows whether the call replaces the pointer.
    DeviceListRecord* same = record;
    count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &same, &count), 0);
    EXPECT_EQ(same, record);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(record->Version, 200);
    EXPECT_EQ(record->pFirst, node);
    EXPECT_EQ(std::string(node->DeviceName), AddressOf("APISIM01"));
    EXPECT_EQ(Records(), before) << "a refill allocates nothing";
}

TEST_F(DeviceList_, ARefillCutsALongerChainAndRefusesAShortOne)
{
    Attach("APISIM01");
    StartDriver();
    // Every text gets 256 bytes, the size of the largest of the five blocks, so one array shape
    // serves all the fields.
    char texts[2][5][256] = {};
    DeviceListNode nodes[2] = {};
    for (int i = 0; i < 2; ++i) {
        nodes[i].DeviceName = texts[i][0];
        nodes[i].VendorName = texts[i][1];
        nodes[i].ModelName = texts[i][2];
        nodes[i].SerialNumber = texts[i][3];
        nodes[i].Interface = texts[i][4];
    }
    // Two nodes for one device: the chain is longer than the list. The refill clears the link to
    // the second node, so a caller who had allocated that node must keep a pointer of their own to
    // free it.
    nodes[0].pNext = &nodes[1];
    DeviceListRecord header{};
    header.pFirst = &nodes[0];
    DeviceListRecord* record = &header;
    uint32_t count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(nodes[0].pNext, nullptr) << "the last refilled node ends the chain";
    EXPECT_STREQ(nodes[0].Interface, "usb");

    DeviceListRecord empty{};
    record = &empty;
    // The count is set to 9 to show that a refusal resets it to 0, while the chain itself stays as
    // it was.
    count = 9;
    EXPECT_EQ(TLGetDeviceList(kCallerId, &record, &count), -2005) << "a chain without a node for the device";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(empty.Version, 0) << "nothing is written into a refused chain";

    // This chain has a node for the device, but its text pointers are null. It's refused with the
    // same status as a missing node, as there is nowhere to copy the texts.
    DeviceListNode noTexts{};
    empty.pFirst = &noTexts;
    EXPECT_EQ(TLGetDeviceList(kCallerId, &record, &count), -2005) << "a node without its text blocks";
}

TEST_F(DeviceList_, BeforeTheDriverStarts)
{
    Attach("APISIM01");
    DeviceListRecord* record = nullptr;
    uint32_t count = 5;
    // Without a started driver there is no caller memory to build a list in, so the status is the
    // same -2006 that exhausted blocks give. The count still goes from 5 to 0.
    EXPECT_EQ(TLGetDeviceList(kCallerId, &record, &count), -2006) << "no allocator for a new list";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(record, nullptr);

    char texts[5][256] = {};
    // The five text blocks come first, then zero IDs and null pointers. With its texts in place
    // and no successor, this is the smallest chain that can take one device.
    DeviceListNode node{texts[0], texts[1], texts[2], texts[3], texts[4], 0, 0, nullptr, nullptr};
    DeviceListRecord header{0, &node};
    record = &header;
    EXPECT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0) << "a refill needs no allocator: a temporary list";
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(node.DeviceName), AddressOf("APISIM01"));
}

TEST_F(DeviceList_, NullArguments)
{
    // With the driver started, a missing allocator can't be the reason for a refusal, so -2005
    // comes from the null argument alone.
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(TLGetDeviceList(kCallerId, nullptr, &count), -2005);
    EXPECT_EQ(TLGetDeviceList(kCallerId, &record, nullptr), -2005);
}

TEST_F(DeviceList_, ExhaustedCallerMemoryLeavesNothingBehind)
{
    // Every allocation of a new list, failed in turn, must leave no block and no pointer behind.
    Attach("APISIM01");
    StartDriver();
    // The list belongs to the driver and exists only after StartDriver. The builder is called
    // directly here, since the export gives no way to pass in blocks that run out.
    const DeviceList& list = *DriverDeviceList();
    // One device needs seven blocks: header, node array and five texts. With failAt at 3, three
    // allocations succeed and the fourth returns null, so those three must be freed again for
    // Live() to be 0. A change in the number of blocks per device must change this bound and the
    // sevens below.
    for (size_t failAt = 0; failAt < 7; ++failAt) {
        apitest::LimitedBlocks blocks(failAt);
        DeviceListRecord* record = nullptr;
        uint32_t count = 3;
        EXPECT_EQ(BuildDeviceListRecords(list, &blocks, &record, &count), -2006) << "allocation " << failAt;
        EXPECT_EQ(record, nullptr) << failAt;
        EXPECT_EQ(blocks.Live(), 0u) << failAt << ": every block of the failed call is freed";
    }
    // The blocks still held at the end are freed by the destructor of LimitedBlocks, so the test
    // has no frees of its own.
    apitest::LimitedBlocks enough(7);
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(BuildDeviceListRecords(list, &enough, &record, &count), 0) << "seven blocks make the list";
    EXPECT_EQ(enough.Live(), 7u);
    // The record still points to the list just built, which makes this call a refill; the null
    // pointer passed next asks for a new list and so needs the allocator.
    EXPECT_EQ(BuildDeviceListRecords(list, nullptr, &record, &count), 0) << "a refill needs no blocks";
    DeviceListRecord* none = nullptr;
    EXPECT_EQ(BuildDeviceListRecords(list, nullptr, &none, &count), -2006) << "a new list needs them";
}

// An opening holds the list mutex from the choice of the device to the end of its start-up; a list
// taken meanwhile waits for it and shows the device as the opening left it.
TEST_F(DeviceList_, AListWaitsForTheOpeningInProgress)
{
    Attach("APISIM01");
    StartDriver();
    DeviceList* list = DriverDeviceList();
    ASSERT_NE(list, nullptr);
    // The test thread takes the opening's part by holding the list mutex itself. No fatal
    // assertion may stand between here and Unlock: an early return would destroy the future, whose
    // destructor waits for a thread that is itself waiting for this mutex.
    list->Lock();
    auto listing = std::async(std::launch::async, [] {
        DeviceListRecord* record = nullptr;
        uint32_t count = 0;
        const int32_t status = TLGetDeviceList(kCallerId, &record, &count);
        // The serial number is copied into a string inside the task, and the node is read only
        // when the call succeeded with one device.
        return std::make_pair(status, status == 0 && count == 1 ? std::string(record->pFirst->SerialNumber) : "");
    });
    // The listing has 200 ms to get past the mutex. The outcome is only stored here and judged
    // after Unlock.
    const bool listedUnderTheOpening = listing.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    // What the opening changes while it holds the list.
    SetFieldText(list->ContextAt(0)->stDeviceRecord.szSerialNumber, "OPENED01");
    list->Unlock();
    EXPECT_FALSE(listedUnderTheOpening) << "the list was read while an opening held it";
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [status, serial] = listing.get();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serial, "OPENED01") << "the list shows the device as the opening left it";
}

// Lists while another thread opens and closes the device (run under ThreadSanitizer too).
TEST_F(DeviceList_, ListsWhileAnotherThreadOpensAndCloses)
{
    Attach("APISIM01");
    StartDriver();
    // Set by the opener and polled by the listing thread, so it has to be atomic.
    std::atomic<bool> done{false};
    auto opener = std::async(std::launch::async, [&done] {
        int failures = 0;
        for (int i = 0; i < 20; ++i) {
            int32_t handle = 0;
            // Each comparison adds 0 or 1, so the total counts the calls that failed. Both calls
            // run even when the first one fails.
            failures += TLInitializeDevice(kCallerId, nullptr, &handle) != 0;
            failures += TLTerminateDevice(kCallerId, &handle) != 0;
        }
        done = true;
        return failures;
    });
    // Kept outside the loop on purpose: the first round finds a null record and builds the list,
    // and later rounds refill the same chain. Records don't pile up, however many rounds fit in.
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    int lists = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs until the opener is done, but takes at least one list even if the opener finishes
    // first. The deadline ends the loop when the opener hangs, and the wait below then reports it.
    while ((!done || lists == 0) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(record->pFirst->SerialNumber, "APISIM01");
        EXPECT_EQ(std::string(record->pFirst->DeviceName), AddressOf("APISIM01"));
        ++lists;
    }
    ASSERT_EQ(opener.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the opener is stuck";
    EXPECT_EQ(opener.get(), 0);
}

TEST_F(DeviceOpen, NullTargetOpensTheFirstDevice)
{
    Attach("APISIM01");
    StartDriver();
    // Starts outside the range of valid handles, 1 to 127, so the two checks below can't pass on
    // an untouched variable.
    int32_t handle = -1;
    ASSERT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), 0);
    EXPECT_GE(handle, 1);
    EXPECT_LE(handle, 127);
    DeviceContext* device = Context(handle);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->blStarted);
    EXPECT_FALSE(device->pIoObject->IoLockHeld()) << "the start-up lets go of the lock";
}

TEST_F(DeviceOpen, TargetsAndHandles)
{
    Attach("APISIM01");
    StartDriver();
    // An unmistakable start value: a refused target must leave it untouched. A start-up that fails
    // after the device was found does write the handle, as a later test shows.
    int32_t handle = -77;
    EXPECT_EQ(TLInitializeDevice(kCallerId, "usb:0x0000:0x0000:NOPE", &handle), -2019);
    EXPECT_EQ(handle, -77) << "no handle written for an unknown target";
    EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, nullptr), -2005);

    std::string address = AddressOf("apisim01");
    // Lowers the whole address, hexadecimal digits included, while the device's own serial number
    // is in capitals. The cast to unsigned char is needed because tolower is undefined for
    // negative values other than EOF.
    for (char& c : address)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(TLInitializeDevice(kCallerId, address.c_str(), &handle), 0) << "the address in any letter case";
    EXPECT_EQ(handle, 1);
}

TEST_F(DeviceOpen, BeforeTheDriverStartsThereIsNoDevice)
{
    Attach("APISIM01");
    int32_t handle = -5;
    EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), -2019);
    EXPECT_EQ(handle, -5);
    // The handle still holds -5, which belongs to no device. Without a driver that is accepted
    // with 0, whereas a started driver answers an unknown handle with -2019.
    EXPECT_EQ(TLTerminateDevice(kCallerId, &handle), 0) << "terminating without a driver does nothing";
}

TEST_F(DeviceOpen, StartUpSendsItsBlocksInOrder)
{
    auto sim = Attach("APISIM01");
    StartDriver();
    // Drops whatever the driver's own start sent to the scanner, leaving only the blocks of the
    // opening.
    sim->clearTranscript();
    const int32_t handle = Open();
    // The whole sequence is compared, so an extra, missing or swapped block fails the test. The
    // imprinter's status block stands in it twice.
    EXPECT_EQ(Commands(*sim), apitest::kStartUp);
    DeviceContext* device = Context(handle);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->pImprinter, nullptr);
    EXPECT_EQ(device->pImprinter->byImprinterStatus, 1);
    EXPECT_EQ(device->pImprinter->byHeadStatus, 1);
    EXPECT_EQ(device->pScanner->GetNVMFormat(), 1);
    EXPECT_EQ(device->GammaTableSize(), 256u);
}

TEST_F(DeviceOpen, TerminateAndOpenAgainStartsTheDeviceAfresh)
{
    auto sim = Attach("APISIM01");
    StartDriver();
    int32_t handle = Open();
    DeviceContext* device = Context(handle);
    ASSERT_NE(device, nullptr);
    // What a caller changed since the opening: a gamma table.
    std::memset(device->GammaTable(1, 2), 0x33, device->GammaTableSize());

    sim->clearTranscript();
    // Terminating releases the imprinter but leaves blStarted set. That flag is why the next
    // opening ends with the re-initialise block instead of being a plain start-up.
    ASSERT_EQ(TLTerminateDevice(kCallerId, &handle), 0);
    EXPECT_EQ(device->pImprinter, nullptr);
    EXPECT_TRUE(device->blStarted) << "the context stays started";
    EXPECT_EQ(Commands(*sim), (Lines{apitest::kPrintModeOff})) << "the imprinter is left with printing off";

    sim->clearTranscript();
    int32_t again = 0;
    ASSERT_EQ(TLInitializeDevice(kCallerId, nullptr, &again), 0);
    EXPECT_EQ(again, handle);
    // Seven start-up blocks and one more make eight. No print-off block comes first, because the
    // terminate above has already sent it and released the imprinter.
    Lines expected = apitest::kStartUp;
    expected.push_back(apitest::kReinitialize);
    EXPECT_EQ(Commands(*sim), expected) << "inquiry, NVM, imprinter, then the re-initialise block last";
    EXPECT_EQ(sim->softResets().count, 1u);
    EXPECT_EQ(sim->softResets().last, (std::array<uint8_t, 8>{})) << "eight zero bytes";

    ASSERT_NE(device->pImprinter, nullptr) << "the imprinter exists again";
    EXPECT_EQ(device->pImprinter->byImprinterStatus, 1);
    // Heads count from 1 and filters from 0. Only the table of head 1, filter 2 was overwritten,
    // but all eight are checked, 2048 entries at a table size of 256.
    for (uint32_t head = 1; head <= 2; ++head)
        for (uint32_t filter = 0; filter < 4; ++filter)
            for (uint32_t i = 0; i < device->GammaTableSize(); ++i)
                ASSERT_EQ(device->GammaTable(head, filter)[i], i % 256) << "identity again: head " << head << " filter "
                                                                        << filter;
}

TEST_F(DeviceOpen, AFailedStartUpReturnsTheDevicesErrorAndReleases)
{
    auto sim = Attach("APISIM01");
    StartDriver();
    scansim::Fault fault;
    // Opcode A8h with data type 0201h matches the imprinter information block, the last of the
    // seven. The start-up thus fails as late as it can, with the inquiry, the NVM record and the
    // imprinter status already read.
    fault.opcode = 0xA8;
    fault.dataType = 0x0201;
    fault.kind = scansim::FaultKind::CheckCondition;
    fault.sense = scansim::sense::of(2, 0, 0);
    sim->addFault(fault);
    int32_t handle = 0;
    // The opening passes on the device's error. The handle is written before the start-up runs, so
    // a non-zero handle is no proof of an open device; callers have to look at the status.
    EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), -2009);
    EXPECT_EQ(handle, 1) << "the handle found stays written";
    DeviceContext* device = Context(1);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->blStarted);
    EXPECT_EQ(device->pImprinter, nullptr);

    sim->clearTranscript();
    // Nothing removes the fault, yet this opening gets past the same block: an added fault strikes
    // once. With blStarted still false, the seven start-up blocks are all that is sent.
    ASSERT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), 0);
    EXPECT_EQ(Commands(*sim), apitest::kStartUp) << "not started yet: a full start-up, no re-initialise block";
}

TEST_F(DeviceOpen, AnInquiryOfAnotherVersionFailsTheOpening)
{
    auto sim = Attach("APISIM01");
    std::vector<uint8_t> page = scansim::buildInquiryPage(apitest::OpenModel());
    // Byte 2 of the inquiry page carries the version, and the driver refuses version 3. The page
    // has to be changed before the opening, which reads it.
    page[2] = 3;
    sim->setInquiryPage(0, page);
    StartDriver();
    int32_t handle = 0;
    EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), -2999) << "never 0";
    EXPECT_FALSE(Context(1)->blStarted);
}

TEST_F(DeviceOpen, AFailedReinitialisationIsReportedAndNotMarkedStarted)
{
    auto sim = Attach("APISIM01");
    StartDriver();
    int32_t handle = Open();
    scansim::Fault fault;
    // Opcode AAh with data type 00FFh matches the re-initialise block, which only a device already
    // started receives. The first opening has passed by now, and the second fails at its very last
    // block.
    fault.opcode = 0xAA;
    fault.dataType = 0x00FF;
    fault.kind = scansim::FaultKind::CheckCondition;
    fault.sense = scansim::sense::of(2, 0, 0);
    sim->addFault(fault);
    EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), -2009);
    DeviceContext* device = Context(handle);
    // The flag was true from the first opening, so the failed run must clear it. Left set, it
    // would make the next opening send the re-initialise block again.
    EXPECT_FALSE(device->blStarted) << "a half-started device must not look started";
    EXPECT_EQ(device->pImprinter, nullptr) << "what the failed run left is released";

    sim->clearTranscript();
    ASSERT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), 0);
    // There is no print-off block, because the failed run has already released the imprinter, and
    // no re-initialise block, because the device counts as not started.
    EXPECT_EQ(Commands(*sim), apitest::kStartUp) << "the next opening starts it up afresh";
    EXPECT_TRUE(device->blStarted);
}

TEST_F(DeviceOpen, TerminateRefusals)
{
    Attach("APISIM01");
    StartDriver();
    int32_t handle = Open();
    // Within the range of handles but given to no device, since the one scanner attached has
    // another.
    int32_t unknown = 9;
    EXPECT_EQ(TLTerminateDevice(kCallerId, &unknown), -2019);
    EXPECT_EQ(TLTerminateDevice(kCallerId, nullptr), -2005);

    DeviceContext* device = Context(handle);
    // The hold is taken on the test's own thread and still shuts the terminate out. The fixture
    // shortens the lock timeout to 200 ms, so the refusal comes quickly.
    IoLockHold other = device->pIoObject->IoLockStart();
    ASSERT_TRUE(other.Held());
    EXPECT_EQ(TLTerminateDevice(kCallerId, &handle), -2000) << "the lock held elsewhere";
    EXPECT_NE(device->pImprinter, nullptr) << "nothing released without the lock";
    EXPECT_TRUE(other.Held());
    // The hold has to go before the next call, which needs the lock to release the imprinter.
    // After that the context has nothing left to release, and a further terminate still returns 0.
    other.Release();
    EXPECT_EQ(TLTerminateDevice(kCallerId, &handle), 0);
    EXPECT_EQ(TLTerminateDevice(kCallerId, &handle), 0) << "a second terminate finds nothing to release";
}

TEST_F(DeviceOpen, TheDriversEndTerminatesStartedDevices)
{
    auto sim = Attach("APISIM01");
    StartDriver();
    Open();
    sim->clearTranscript();
    // The device is left open on purpose, and the print-off block is the visible sign that it was
    // terminated. The fixture's teardown ends the driver once more, so TLTerminateDriver has to
    // bear a call after the driver has ended.
    ASSERT_EQ(TLTerminateDriver(kCallerId), 0);
    EXPECT_EQ(Commands(*sim), (Lines{apitest::kPrintModeOff})) << "TLTerminateDevice ran for the started device";
}

TEST_F(DeviceOpen, LogLines)
{
    const std::string folder = LogFolder(root_);
    scansim::ScannerModel model = apitest::OpenModel();
    model.abilities.set(scansim::abilityBit(98, 0));  // the device processes images itself
    Attach(SimConfig("APISIM01", model));
    StartDriver();
    DeviceListRecord* record = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(TLGetDeviceList(kCallerId, &record, &count), 0);
    int32_t handle = Open();
    // Eight bytes, matching the count passed below. The write is refused with -2005, and the
    // refusal leaves its own lines in the log between the entry and exit lines of the call.
    uint8_t quick[8] = {1};
    EXPECT_EQ(TLGeneralOperation(kCallerId, &handle, TL_GENERAL_WRITE, 16404, 6, 8, quick), -2005);
    DeviceAbility* ability = nullptr;
    ASSERT_EQ(TLGetDeviceAbility(kCallerId, &handle, &ability), 0);
    ASSERT_EQ(TLTerminateDevice(kCallerId, &handle), 0);
    // The driver is ended before the log is read, so the closing lines of its calls are in the
    // file and nothing is still writing to it.
    ASSERT_EQ(TLTerminateDriver(kCallerId), 0);

    const std::string log = ReadLog(folder);
    char ids[64];
    std::snprintf(ids, sizeof ids, " VID = 0x%04X", kSupportedVendorId);
    // Each text begins at the colon, so whatever the log puts before it on a line isn't compared,
    // and ends with the line break, so a match runs to the end of the line. The order is that of
    // the calls above.
    const std::string expected[] = {
        ": => TLGetDeviceList \r\n",
        ": ******* Node 1\r\n",
        ":  DeviceName = " + AddressOf("APISIM01") + "\r\n",
        ":  VendorName = QuorData\r\n",
        ":  ModelName = QM-870\r\n",
        ":  SerialNumber = APISIM01\r\n",
        ":  Interface = usb\r\n",
        std::string(": ") + ids + "\r\n",
        ":  Address = (null)\r\n",
        ": <= TLGetDeviceList ret=0\r\n",
        ": => TLInitializeDevice *******> Target ID = (null)\r\n",
        ":  *******> Get Device Handle = 1\r\n",
        ": Support ASIC do image processing.\r\n",
        ": <= TLInitializeDevice ret=0\r\n",
        ": => TLGeneralOperation -------> HDevice = 1\r\n",
        ":   Operation=Write, Tag=16404, DataType=6 , Data Count=8\r\n",
        ": GeneralSend:Tag 16404,DataType 6, Count8\r\n",
        ": not support this function\r\n",
        ": <= TLGeneralOperation ret=-2005\r\n",
        ": => TLGetDeviceAbility -------> HDevice = 1\r\n",
        ": <= TLGetDeviceAbility ret=0\r\n",
        ": => TLTerminateDevice -------> HDevice = 1\r\n",
        ": <= TLTerminateDevice ret=0\r\n",
    };
    size_t at = 0;
    // Every search starts at the last match, so other lines may stand between two expected ones
    // but their order is fixed. A line that isn't found leaves the position alone, and the lines
    // after it are still checked from there.
    for (const std::string& line : expected) {
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line;
        if (found != std::string::npos)
            at = found;
    }
}

TEST_F(DeviceOpen, ARefusedInquiryVersionIsLogged)
{
    const std::string folder = LogFolder(root_);
    auto sim = Attach("APISIM01");
    std::vector<uint8_t> page = scansim::buildInquiryPage(apitest::OpenModel());
    // The same byte as in the version test above; its value 3 must turn up at the end of the
    // logged line.
    page[2] = 3;
    sim->setInquiryPage(0, page);
    StartDriver();
    int32_t handle = 0;
    EXPECT_EQ(TLInitializeDevice(kCallerId, nullptr, &handle), -2999);
    ASSERT_EQ(TLTerminateDriver(kCallerId), 0);
    EXPECT_NE(ReadLog(folder).find(": Error , not support inquiry version: 3\r\n"), std::string::npos);
}

TEST_F(DeviceOpen, TwoOpeningsAtOnceDoNotInterleave)
{
    auto sim = Attach("APISIM01");
    StartDriver();
    sim->clearTranscript();
    // Each call has its own handle variable, so the two threads share nothing but the driver and
    // the device.
    auto open = [] {
        int32_t handle = 0;
        return TLInitializeDevice(kCallerId, nullptr, &handle);
    };
    // The launch policy forces a thread for each opening; the default policy could put a call off
    // until its result is asked for. Which thread gets in first doesn't matter, as both orders
    // give the same transcript.
    auto first = std::async(std::launch::async, open);
    auto second = std::async(std::launch::async, open);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    // One start-up, then one re-initialisation of the started device: never two start-ups side by side.
    Lines expected = apitest::kStartUp;
    // No terminate stands between the two openings, so the second finds the first one's imprinter
    // and turns printing off before it starts the device up again. The full transcript is 7 + 1 +
    // 7 + 1 = 16 blocks.
    expected.push_back(apitest::kPrintModeOff);
    expected.insert(expected.end(), apitest::kStartUp.begin(), apitest::kStartUp.end());
    expected.push_back(apitest::kReinitialize);
    EXPECT_EQ(Commands(*sim), expected);
}

}  // namespace
