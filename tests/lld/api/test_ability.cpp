// Device ability: the record from the simulated inquiry through the export, every inquiry bit of
// the three capability words, the capability rules, refills and exhausted memory.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lld/api/DeviceListRecords.h"
#include "lld/device/DeviceContext.h"
#include "test_device_open_sim.h"
#include "tests/lld/device/test_io_script.h"
#include "tests/lld/device/test_scanner_model.h"

namespace {

using apitest::kCallerId;
using apitest::LimitedBlocks;
using devtest::InquiryPage;
using devtest::TestScanner;

// Tests on this fixture go through the exported calls and a simulated device. The AbilityBits
// tests below call BuildDeviceAbility directly on a context they assemble themselves.
class Ability : public apitest::SimDriver {};

TEST_F(Ability, FromTheSimulatedInquiry)
{
    scansim::ScannerModel model = apitest::OpenModel();
    model.flatbedMax = {2000, 3000};
    model.minimum = {100, 200};
    model.longPages = {{1, 2, 0x1234}};
    model.channels = scansim::channel::kInfrared;
    model.maxFlatbedYResolution = 1200;
    model.halftones = {7, 9, 11};
    model.pixelBounds = {16, 2, 4, 8, 32, 4};
    model.ultrasonicSensors = 3;
    model.minimumResolution = 100;
    model.background = {scansim::Rgb{250, 251, 252}, scansim::Rgb{240, 241, 242}, scansim::Rgb{230, 231, 232}};
    model.abilities.set(scansim::ability::kYcc422)
        .set(scansim::abilityBit(88, 7))
        .set(scansim::abilityBit(90, 4))
        .set(scansim::abilityBit(98, 6))
        .set(scansim::abilityBit(98, 7))
        .set(scansim::abilityBit(97, 4))
        .set(scansim::abilityBit(102, 3))
        .set(scansim::ability::kTrayList);
    std::vector<uint8_t> page = scansim::buildInquiryPage(model);
    // Bytes the model has no setting for.
    const uint8_t words[12] = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66};
    // These twelve bytes become the six InquiryWords. Both bytes of a word are equal, so byte
    // order is tested by the words at 121 and 123 instead.
    std::memcpy(&page[36], words, sizeof words);
    // Bytes 64 and 65 are a big-endian offset, not a value: they lead to byte 230, whose 0x5C is
    // expected in IndexedByte.
    page[64] = 0;
    page[65] = 230;
    page[230] = 0x5C;
    page[68] = 0;
    // This offset leads to a list made of a count byte and its entries. The count of 10 must be
    // cut to the 8 places of SecondList, so the entry 9 written at byte 249 must not appear.
    page[69] = 240;
    page[240] = 10;  // a count above 8
    for (uint8_t i = 1; i <= 9; ++i)
        page[240 + i] = i;
    page[76] = 0x4C;
    page[121] = 0x12;
    page[122] = 0x34;
    page[123] = 0x56;
    page[124] = 0x78;

    scansim::Config config = apitest::SimConfig("APISIM01", model);
    // The patched page replaces the one made from the model. This has to happen before Attach,
    // which hands the configuration to the simulated device.
    config.inquiryPages[0] = page;
    Attach(config);
    StartDriver();
    int32_t handle = Open();
    DeviceAbility* a = nullptr;
    ASSERT_EQ(TLGetDeviceAbility(kCallerId, &handle, &a), 0);
    ASSERT_NE(a, nullptr);

    EXPECT_EQ(a->Version, 200);
    EXPECT_EQ(a->Size, sizeof(DeviceAbility));
    EXPECT_STREQ(a->VendorName, "QuorData");
    EXPECT_STREQ(a->ModelName, "QM-870");
    EXPECT_STREQ(a->FWVersion, "1.00");
    EXPECT_STREQ(a->PortType, "USB");
    EXPECT_STREQ(a->PortAddress, "USB");
    EXPECT_EQ(a->BaseRes, 300);
    EXPECT_EQ(a->FlatbedMaxWidth, 2000u);
    EXPECT_EQ(a->FlatbedMaxLength, 3000u);
    EXPECT_EQ(a->ADFMaxWidth, 2550u);
    EXPECT_EQ(a->ADFMaxLength, 4200u);
    EXPECT_EQ(a->MinimumWidth, 100u);
    EXPECT_EQ(a->MinimumLength, 200u);
    const uint16_t expectedWords[6] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(a->InquiryWords[i], expectedWords[i]) << i;
    EXPECT_EQ(a->LongPageLengthIndex, 1) << "the count byte of the long-page table";
    // The value has bits 0 to 3, 7, 11, 12 and 16 set. Bits 12 and 16 are the JPEG types, which
    // capability 65 removes in the CapabilityRules test.
    EXPECT_EQ(a->ImageType, 0x1188Fu) << "lineart, halftone, error diffusion, gray, colour, dynamic, JPEG colour and gray";
    EXPECT_EQ(a->DeviceType, 0x44u);
    EXPECT_EQ(a->ScanMethod, 0x1000u);
    EXPECT_EQ(a->OpticalRes, 600);
    EXPECT_EQ(a->MaxADFYRes, 600);
    EXPECT_EQ(a->MaxFlatbedYRes, 1200);
    EXPECT_EQ(a->IndexedByte, 0x5C);
    EXPECT_EQ(a->HalftoneCount, 3);
    EXPECT_EQ(std::vector<uint8_t>(a->HalftoneList, a->HalftoneList + 8), (std::vector<uint8_t>{7, 9, 11, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a->SecondListCount, 8) << "at most 8";
    EXPECT_EQ(std::vector<uint8_t>(a->SecondList, a->SecondList + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::vector<uint8_t>(a->PixelBoundary, a->PixelBoundary + 6), (std::vector<uint8_t>{16, 2, 4, 8, 32, 4}));
    EXPECT_EQ(a->Inquiry76, 0x4C);
    EXPECT_EQ(a->UltrasonicSensorCount, 3);
    EXPECT_EQ(a->YCbCrCapability, 0x48) << "JPEG (bit 3) and YCC 4:2:2 (bit 6)";
    EXPECT_EQ(a->MinimumRes, 100);
    EXPECT_EQ(std::vector<uint8_t>(a->BackgroundBytes, a->BackgroundBytes + 9),
              (std::vector<uint8_t>{250, 251, 252, 240, 241, 242, 230, 231, 232}));
    EXPECT_EQ(a->Inquiry97Bit4, 1);
    EXPECT_EQ(a->ScannerCapability0, 0x0Au) << "90.4 gives bit 1; 98.6 with 98.7 gives bit 3, not 2";
    // This test sets only 88.7 of these bits itself. The four bits of byte 89, like 97.2 in the
    // next word, are already in the page built from the base model.
    EXPECT_EQ(a->ScannerCapability1, 0x781u) << "88.7 bit 0; the NVM bits 89.3, 89.4, 89.1, 89.2 bits 7 to 10";
    EXPECT_EQ(a->ExtendedCapability, 0x412000u) << "imprinter 97.2 bit 13, tray 120.3 bit 16, 102.3 bit 22";
    EXPECT_EQ(a->Inquiry121, 0x1234);
    EXPECT_EQ(a->Inquiry123, 0x5678);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(a);
    // Only the first byte of each reserved field is examined.
    for (size_t reserved : {offsetof(DeviceAbility, wReserved), offsetof(DeviceAbility, abyReserved1),
                            offsetof(DeviceAbility, abyReserved2), offsetof(DeviceAbility, abyReserved3),
                            offsetof(DeviceAbility, abyReserved4), offsetof(DeviceAbility, abyReserved5)})
        EXPECT_EQ(bytes[reserved], 0) << "reserved byte at " << reserved;
    EXPECT_EQ(Records(), 6u) << "the record and its five texts";
}

TEST_F(Ability, RefusalsAndRefill)
{
    Attach("APISIM01");
    StartDriver();
    int32_t handle = Open();
    DeviceAbility* a = nullptr;
    int32_t unknown = 3;
    EXPECT_EQ(TLGetDeviceAbility(kCallerId, &unknown, &a), -2019);
    EXPECT_EQ(TLGetDeviceAbility(kCallerId, nullptr, &a), -2005);
    EXPECT_EQ(TLGetDeviceAbility(kCallerId, &handle, nullptr), -2005);
    // The refused calls must not touch the output pointer, so it is still null from its
    // declaration.
    EXPECT_EQ(a, nullptr);

    ASSERT_EQ(TLGetDeviceAbility(kCallerId, &handle, &a), 0);
    DeviceAbility* first = a;
    char* vendor = a->VendorName;
    // The record is spoiled on purpose: a second call that only returned the stored record would
    // leave "x" and 1 in place, so the checks below prove that every call fills it again.
    std::strcpy(a->VendorName, "x");
    a->BaseRes = 1;
    const size_t before = Records();
    ASSERT_EQ(TLGetDeviceAbility(kCallerId, &handle, &a), 0);
    EXPECT_EQ(a, first) << "the same record";
    EXPECT_EQ(a->VendorName, vendor) << "the same text block";
    EXPECT_STREQ(a->VendorName, "QuorData");
    EXPECT_EQ(a->BaseRes, 300);
    EXPECT_EQ(Records(), before) << "a refill allocates nothing";
}

// The device's texts grow between two openings: the re-initialisation re-reads the inquiry page,
// and the refill must stay inside the text blocks the first call made.
TEST_F(Ability, RefillAfterTheTextsGrew)
{
    std::shared_ptr<scansim::ScanSim> sim = Attach("APISIM01");
    StartDriver();
    int32_t handle = Open();
    DeviceAbility* a = nullptr;
    ASSERT_EQ(TLGetDeviceAbility(kCallerId, &handle, &a), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_STREQ(a->VendorName, "QuorData");
    // These blocks were made while the vendor text had 8 characters, and the refill has to fit 23
    // into the same one. They must therefore be sized for the longest possible text, not for the
    // current one.
    char* blocks[3] = {a->VendorName, a->ModelName, a->FWVersion};

    scansim::ScannerModel longer = apitest::OpenModel();
    longer.vendor = "QuorData Imaging Sys 23";              // 23 characters, the longest the page holds
    longer.model = "QM-870 Duplex Document Scanner1";      // 31
    longer.firmware = "1.00.0042-build";                   // 15
    // The page is exchanged before the device is initialised again, because the model keeps the
    // page it has read. Without that second initialisation the ability call would still see the
    // short texts.
    sim->setInquiryPage(0, scansim::buildInquiryPage(longer));
    int32_t again = 0;
    ASSERT_EQ(TLInitializeDevice(kCallerId, nullptr, &again), 0);
    // The handle must stay the same, as the record and its text blocks are expected to be found
    // again through it.
    ASSERT_EQ(again, handle);

    const size_t before = Records();
    ASSERT_EQ(TLGetDeviceAbility(kCallerId, &handle, &a), 0);
    EXPECT_EQ(a->VendorName, blocks[0]);
    EXPECT_EQ(a->ModelName, blocks[1]);
    EXPECT_EQ(a->FWVersion, blocks[2]);
    EXPECT_STREQ(a->VendorName, longer.vendor.c_str());
    EXPECT_STREQ(a->ModelName, longer.model.c_str());
    EXPECT_STREQ(a->FWVersion, longer.firmware.c_str());
    EXPECT_EQ(Records(), before) << "a refill allocates nothing";
}

// A device context over a scripted transport with a model of the test's capabilities.
struct AbilityDevice {
    // The constructor uses EXPECT_TRUE because the ASSERT macros return from the function, which a
    // constructor does not allow. The raw transport pointer is taken before the move and is only
    // borrowed: the context owns the object, so the pointer is valid as long as the context keeps
    // it.
    explicit AbilityDevice(std::initializer_list<uint8_t> capabilities, const InquiryPage& page)
    {
        auto scanner = std::make_unique<TestScanner>(capabilities);
        EXPECT_TRUE(devtest::Load(*scanner, page));
        context.pScanner = std::move(scanner);
        auto io = std::make_unique<devtest::ScriptTransport>();
        transport = io.get();
        context.pIoObject = std::move(io);
    }
    // The object that supplies the record's memory is local, so no pointer into it may leave: the
    // texts are copied into strings and the five text pointers of the returned copy are cleared.
    // Each call replaces the texts of the one before.
    DeviceAbility Build()
    {
        LimitedBlocks blocks(16);
        DeviceAbility* a = nullptr;
        EXPECT_EQ(BuildDeviceAbility(context, &blocks, &a), 0);
        DeviceAbility copy = *a;
        copy.VendorName = copy.ModelName = copy.FWVersion = nullptr;
        // Tests read this list by index: 0 is the vendor, 1 the model, 2 the firmware version, 3
        // the port type and 4 the port address.
        texts = {a->VendorName, a->ModelName, a->FWVersion, a->PortType, a->PortAddress};
        copy.PortType = copy.PortAddress = nullptr;
        return copy;
    }
    DeviceContext context;
    devtest::ScriptTransport* transport = nullptr;
    std::vector<std::string> texts;
};

// A position in the inquiry page, written 98.6 in the messages for byte 98, bit 6, where bit 0 is
// the lowest.
struct Bit {
    uint8_t byte;
    uint8_t bit;
};

// Many bits come in pairs where the second only refines the first: 98.6 alone gives bit 2, with
// 98.7 it gives bit 3 instead, and 98.7 alone gives nothing. 91.6 takes precedence over 91.5.
// 100.0 refines two different bits, 100.1 in word 0 and 101.1 in word 2. The rows for 97.4 and
// 89.5 show that these bits reach none of the three words.
TEST(AbilityBits, EveryInquiryBitOfTheCapabilityWords)
{
    // Written out from the bit tables: the inquiry bits set, and the one bit each word then shows
    // (word 0 ScannerCapability0, 1 ScannerCapability1, 2 ExtendedCapability; -1 none at all).
    struct Case {
        std::vector<Bit> bits;
        // With -1 no word index matches in the loop below, so all three words must be 0 and the
        // bit number is not used.
        int word;
        int bit;
    } cases[] = {
        {{{89, 0}}, 0, 0},
        {{{90, 4}}, 0, 1},
        {{{98, 6}}, 0, 2},
        {{{98, 6}, {98, 7}}, 0, 3},
        {{{98, 7}}, -1, 0},
        {{{98, 5}}, 0, 4},
        {{{98, 4}}, 0, 5},
        {{{98, 3}}, 0, 6},
        {{{98, 3}, {98, 2}}, 0, 7},
        {{{98, 2}}, -1, 0},
        {{{98, 1}}, 0, 8},
        {{{98, 1}, {98, 0}}, 0, 9},
        {{{99, 7}}, 0, 10},
        {{{99, 7}, {99, 6}}, 0, 11},
        {{{99, 5}}, 0, 12},
        {{{99, 5}, {99, 4}}, 0, 13},
        {{{99, 3}}, 0, 14},
        {{{99, 3}, {99, 2}}, 0, 15},
        {{{99, 1}}, 0, 16},
        {{{99, 1}, {99, 0}}, 0, 17},
        {{{100, 7}}, 0, 18},
        {{{100, 7}, {100, 6}}, 0, 19},
        {{{100, 5}}, 0, 20},
        {{{100, 5}, {100, 4}}, 0, 21},
        {{{101, 7}}, 0, 22},
        {{{101, 7}, {101, 6}}, 0, 23},
        {{{100, 3}}, 0, 24},
        {{{100, 3}, {100, 2}}, 0, 25},
        {{{100, 1}}, 0, 26},
        {{{100, 1}, {100, 0}}, 0, 27},
        {{{101, 5}}, 0, 28},
        {{{101, 5}, {101, 4}}, 0, 29},
        {{{101, 3}}, 0, 30},
        {{{101, 3}, {101, 2}}, 0, 31},
        {{{88, 7}}, 1, 0},
        {{{88, 6}}, 1, 1},
        {{{88, 5}}, 1, 2},
        {{{88, 2}}, 1, 3},
        {{{88, 1}}, 1, 4},
        {{{89, 7}}, 1, 5},
        {{{89, 6}}, 1, 6},
        {{{89, 3}}, 1, 7},
        {{{89, 4}}, 1, 8},
        {{{89, 1}}, 1, 9},
        {{{89, 2}}, 1, 10},
        {{{90, 5}}, 1, 11},
        {{{90, 3}}, 1, 12},
        {{{96, 4}}, 1, 13},
        {{{91, 6}}, 1, 15},
        {{{91, 6}, {91, 5}}, 1, 15},
        {{{91, 5}}, 1, 16},
        {{{96, 3}}, 1, 17},
        {{{96, 2}}, 1, 18},
        {{{91, 1}}, 1, 19},
        {{{91, 0}}, 1, 20},
        {{{92, 7}}, 1, 21},
        {{{92, 6}}, 1, 22},
        {{{92, 0}}, 1, 23},
        {{{92, 1}}, 1, 24},
        {{{92, 2}}, 1, 25},
        {{{92, 3}}, 1, 26},
        {{{92, 4}}, 1, 27},
        {{{92, 5}}, 1, 28},
        {{{97, 7}}, 1, 29},
        {{{97, 6}}, 1, 30},
        {{{97, 5}}, 1, 31},
        {{{90, 0}}, 2, 0},
        {{{90, 1}}, 2, 1},
        {{{90, 2}}, 2, 2},
        {{{91, 2}}, 2, 4},
        {{{91, 3}}, 2, 5},
        {{{91, 4}}, 2, 6},
        {{{102, 4}}, 2, 8},
        {{{102, 5}}, 2, 9},
        {{{102, 6}}, 2, 10},
        {{{102, 7}}, 2, 11},
        {{{97, 3}}, 2, 12},
        {{{97, 2}}, 2, 13},
        {{{97, 1}}, 2, 14},
        {{{97, 0}}, 2, 15},
        {{{120, 3}}, 2, 16},
        {{{120, 2}}, 2, 17},
        {{{120, 0}}, 2, 18},
        {{{101, 1}}, 2, 19},
        {{{101, 1}, {100, 0}}, 2, 20},
        {{{100, 0}}, -1, 0},
        {{{120, 1}}, 2, 21},
        {{{102, 3}}, 2, 22},
        {{{102, 3}, {102, 2}}, 2, 23},
        {{{102, 1}}, 2, 24},
        {{{102, 1}, {102, 0}}, 2, 25},
        {{{97, 4}}, -1, 0},
        {{{89, 5}}, -1, 0},
    };
    for (const Case& c : cases) {
        InquiryPage page;
        std::string what;
        for (const Bit& b : c.bits) {
            // The new bit is combined with the byte's present value, since both bits of a pair may
            // share a byte: 98.6 makes it 0x40 and 98.7 then makes it 0xC0.
            page.Set(b.byte, static_cast<uint8_t>(page.Bytes()[b.byte] | 1u << b.bit));
            what += std::to_string(b.byte) + "." + std::to_string(b.bit) + " ";
        }
        AbilityDevice device({}, page);
        const DeviceAbility a = device.Build();
        const uint32_t words[3] = {a.ScannerCapability0, a.ScannerCapability1, a.ExtendedCapability};
        // All three words are compared in full, so a stray bit in any of them fails the case. For
        // 101.1 with 100.0 the expected words are 0, 0 and 1 << 20, which is 0x100000. The
        // constant is unsigned because the bit number goes up to 31.
        for (int w = 0; w < 3; ++w)
            EXPECT_EQ(words[w], w == c.word ? 1u << c.bit : 0u) << "inquiry bits " << what << "word " << w;
    }
}

// All cases share one page and differ only in the model's capabilities, so a changed field is the
// effect of the capability alone. The first case is the reference for the others.
TEST(AbilityBits, CapabilityRules)
{
    InquiryPage page;
    // The three bytes are read as one number with the highest first, 0x0110FF. Capability 65
    // clears bits 12 and 16 from it and leaves 0x0000FF.
    page.Set(51, 0x01).Set(52, 0x10).Set(53, 0xFF);  // image types with bits 12 and 16
    // Capability 67 must give 0 for the indexed byte although this offset is valid and leads to
    // 0x77. It also replaces the 150 set below with 75.
    page.Set16(64, 200).Set(200, 0x77);
    page.Set16(94, 150);
    // These values all differ from the fixed bounds 8, 1, 1, 8, 8, 2, so a case shows clearly
    // which of the two sources was used.
    page.SetBytes(70, {3, 5, 7, 9, 11, 13});
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> capabilities;
        uint32_t imageType;
        uint8_t indexed;
        uint16_t minimumRes;
        std::vector<uint8_t> bounds;
    } cases[] = {
        {"none", {}, 0x0110FFu, 0x77, 150, {3, 5, 7, 9, 11, 13}},
        {"65: no JPEG image types", {65}, 0x0000FFu, 0x77, 150, {3, 5, 7, 9, 11, 13}},
        {"67: minimum 75 and no indexed byte", {67}, 0x0110FFu, 0, 75, {3, 5, 7, 9, 11, 13}},
        {"28: the fixed pixel bounds", {28}, 0x0110FFu, 0x77, 150, {8, 1, 1, 8, 8, 2}},
    };
    for (const Case& c : cases) {
        AbilityDevice device(c.capabilities, page);
        const DeviceAbility a = device.Build();
        EXPECT_EQ(a.ImageType, c.imageType) << c.what;
        EXPECT_EQ(a.IndexedByte, c.indexed) << c.what;
        EXPECT_EQ(a.MinimumRes, c.minimumRes) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(a.PixelBoundary, a.PixelBoundary + 6), c.bounds) << c.what;
    }
}

// With capability 35 a port type that begins with usb, in either case, is reported as USB, and one
// that begins with Virtual as virtual. Both then get the address USB in place of the transport's
// own. Other types, and models without the capability, pass both texts through unchanged.
TEST(AbilityBits, PortTexts)
{
    struct Case {
        const char* what;
        bool capability35;
        const char* portType;
        const char* portAddress;
        const char* type;
        const char* address;
    } cases[] = {
        {"usb with 35", true, "usb2.0", "bus 3", "USB", "USB"},
        {"USB in any case with 35", true, "USB Unlink", "x", "USB", "USB"},
        {"virtual with 35", true, "Virtual-1", "vaddr", "virtual", "USB"},
        {"without 35 the transport's texts", false, "usb2.0", "bus 3", "usb2.0", "bus 3"},
        {"another port with 35", true, "scsi", "id 4", "scsi", "id 4"},
        {"us is not usb", true, "us", "a", "us", "a"},
    };
    for (const Case& c : cases) {
        // Both operands name their type because a bare braced list cannot be an operand of the
        // conditional operator.
        AbilityDevice device(c.capability35 ? std::initializer_list<uint8_t>{35} : std::initializer_list<uint8_t>{},
                             InquiryPage());
        // The texts are set through the borrowed pointer before Build, which reads them from the
        // transport at that moment.
        SetFieldText(device.transport->szPortType, c.portType);
        SetFieldText(device.transport->szPortAddress, c.portAddress);
        device.Build();
        EXPECT_EQ(device.texts[3], c.type) << c.what;
        EXPECT_EQ(device.texts[4], c.address) << c.what;
    }
}

// The inquiry data ends after byte 264: the five letters at 260 fill it to the last byte. An
// offset or a count from the device may lead past that point, and the build must then stop or read
// zeros.
TEST(AbilityBits, TextsAndListsStayInsideTheInquiry)
{
    struct Case {
        const char* what;
        uint16_t vendorAt;
        std::string expected;
    } cases[] = {
        {"a text that runs to the end of the data", 260, "ABCDE"},
        {"a text beyond the data", 300, ""},
        {"a pointer of 0 points at the page's first bytes", 0, ""},
    };
    for (const Case& c : cases) {
        InquiryPage page;
        // No zero follows the letters, so it is the end of the data that has to end the text.
        page.Set16(8, c.vendorAt).SetBytes(260, {'A', 'B', 'C', 'D', 'E'});
        AbilityDevice device({}, page);
        device.Build();
        EXPECT_EQ(device.texts[0], c.expected) << c.what;
    }

    InquiryPage lists;
    // The count is byte 262 and its two entries are bytes 263 and 264. The count is still reported
    // as 8, while the six entries from 265 on are filled with 0.
    lists.Set16(66, 262).SetBytes(262, {8, 1, 2});  // 8 entries announced, 2 in the data
    lists.Set16(48, 250).Set(250, 9);
    AbilityDevice device({}, lists);
    const DeviceAbility a = device.Build();
    EXPECT_EQ(a.HalftoneCount, 8);
    EXPECT_EQ(std::vector<uint8_t>(a.HalftoneList, a.HalftoneList + 8), (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 0}))
        << "bytes beyond the data read 0";
    EXPECT_EQ(a.LongPageLengthIndex, 9);
    EXPECT_EQ(a.SecondListCount, 0) << "an offset of 0 gives no list";
}

TEST(AbilityBits, RefillWithTheLongestTexts)
{
    AbilityDevice device({}, InquiryPage().Set16(8, 200).SetBytes(200, {'V', 0}));
    // The same blocks serve both builds. The second call gets the record of the first in a, which
    // makes it a refill.
    LimitedBlocks blocks(16);
    DeviceAbility* a = nullptr;
    ASSERT_EQ(BuildDeviceAbility(device.context, &blocks, &a), 0);
    ASSERT_STREQ(a->VendorName, "V");
    const size_t made = blocks.Live();

    // Every text as long as its source can make it: the inquiry texts run to the end of the page,
    // the port texts fill the transport's fields.
    InquiryPage page;
    // The three offsets stand in bytes 8 to 13, and the filling starts at 14 so that it does not
    // overwrite them.
    page.Set16(8, 14).Set16(10, 20).Set16(12, 30);
    // The letters run from A to Z and contain no zero, so each text ends only with the page. They
    // also turn the list offsets into nonsense: bytes 64 and 65 become M and N, which is offset
    // 0x4D4E or 19790, far beyond the data.
    for (size_t i = 14; i < page.Size(); ++i)
        page.Set(i, static_cast<uint8_t>('A' + i % 26));
    ASSERT_TRUE(devtest::Load(*device.context.pScanner, page));
    // One place less than the field's size leaves room for the terminating zero.
    const std::string type(sizeof device.transport->szPortType - 1, 't');
    const std::string address(sizeof device.transport->szPortAddress - 1, 'a');
    SetFieldText(device.transport->szPortType, type.c_str());
    SetFieldText(device.transport->szPortAddress, address.c_str());
    ASSERT_EQ(BuildDeviceAbility(device.context, &blocks, &a), 0);
    EXPECT_EQ(blocks.Live(), made) << "a refill allocates nothing";
    EXPECT_EQ(std::strlen(a->VendorName), page.Size() - 14);
    EXPECT_EQ(std::strlen(a->ModelName), page.Size() - 20);
    EXPECT_EQ(std::strlen(a->FWVersion), page.Size() - 30);
    EXPECT_EQ(std::string(a->PortType), type);
    EXPECT_EQ(std::string(a->PortAddress), address);
}

TEST(AbilityBits, ExhaustedMemory)
{
    AbilityDevice device({}, InquiryPage().Set16(8, 200).SetBytes(200, {'V', 0}));
    // A complete build needs six blocks, the record and five texts, so each limit from 0 to 5
    // makes a different allocation fail. With 3 allowed, the record and two texts exist when the
    // fourth request fails, and all three must be freed again.
    for (size_t allowed = 0; allowed < 6; ++allowed) {
        LimitedBlocks blocks(allowed);
        DeviceAbility* a = nullptr;
        EXPECT_EQ(BuildDeviceAbility(device.context, &blocks, &a), -2006) << allowed;
        EXPECT_EQ(a, nullptr) << allowed << ": the caller's pointer is not changed";
        EXPECT_EQ(blocks.Live(), 0u) << allowed << ": what the call made is freed";
    }
    EXPECT_EQ([&] {
        DeviceAbility* a = nullptr;
        return BuildDeviceAbility(device.context, nullptr, &a);
    }(),
              -2006)
        << "no caller memory (driver not started)";

    // Here the caller brings its own record with one text block already in place. The build has to
    // use both and make only the four missing texts. The text "V" and its zero fit easily into the
    // 8 bytes.
    DeviceAbility own{};
    char vendor[8] = {};
    own.VendorName = vendor;
    DeviceAbility* mine = &own;
    // The first missing text gets the only block and the second fails. The call must free what it
    // made but leave the caller's record and vendor block alone.
    LimitedBlocks one(1);
    EXPECT_EQ(BuildDeviceAbility(device.context, &one, &mine), -2006) << "four texts to make, room for one";
    EXPECT_EQ(mine, &own) << "a record passed in is kept";
    EXPECT_EQ(one.Live(), 0u);
    LimitedBlocks four(4);
    EXPECT_EQ(BuildDeviceAbility(device.context, &four, &mine), 0) << "the missing text blocks are made";
    EXPECT_STREQ(own.VendorName, "V");
    EXPECT_EQ(own.VendorName, vendor);
    // Four live blocks also show that the failed call before left no pointer to its freed block in
    // the record. Such a pointer would pass for an existing text, and only three blocks would be
    // made.
    EXPECT_EQ(four.Live(), 4u);
}

}  // namespace
