// The scan job on the device side: the window, the feeder, and image reads serving the sheet in the
// order the duplex transfer mode gives, with the end sense and the sheet's events.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/Bytes.h"
#include "sim/Device.h"
#include "sim/Jpeg.h"

namespace scansim::detail {

namespace {

// Holds the scan window and the queue of sheets, and turns a sheet into image bytes when the host
// reads. A window must be set first; the first read then takes a sheet off the feeder, and
// imagesFor builds its images or finds them in the entry's cache. Later reads go through
// serveImage, which keeps a position and an ended flag for each image in CurrentSheet and raises
// the image's end sense when its bytes run out. Events planned for a sheet are marked in its fired
// flags as they are raised, so each comes at most once per queued copy.
constexpr std::size_t kMaxBuiltWindows = 4;
// Bounds of one side image the device makes from a window: a window beyond them is refused at the read.
constexpr uint64_t kMaxSideLines = 1u << 20;
constexpr uint64_t kMaxSideBytes = 1ull << 30;
constexpr std::size_t kMaxWindowBytes = 4096;  // a longer descriptor's bytes are not kept

using ImageBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The bytes are shared and constant, so cached sets and replies can hold them without copying. The
// restart interval stays 0 unless the strip encoder sets it.
struct SideImage {
    ImageBytes bytes;
    uint32_t lines = 0;
    uint16_t restartInterval = 0;
};

// Bytes given with the sheet are used as they are, whatever the window's line size; the line count
// still comes from the window. Without them a pattern is made from the sheet number and side.
SideImage makeSide(const Window& w, const Sheet& sheet, Side side, const SheetSide& spec, uint32_t bytesPerLine)
{
    const uint32_t lines = w.sideLines(sheet, spec);
    if (spec.bytes)
        return {std::make_shared<const std::vector<uint8_t>>(*spec.bytes), lines};
    return {std::make_shared<const std::vector<uint8_t>>(patternImage(sheet.number, side, lines, bytesPerLine)),
            lines};
}

// A one-sided sheet still passes the rear sensor: it sees blank paper as long as the front.
SideImage blankSide(uint64_t size, uint32_t lines)
{
    return {std::make_shared<const std::vector<uint8_t>>(size, 0xFF), lines};
}

// Copies the end sense and fills in the image's measures, so that the read that ends the image can
// report them with no further lookup. The size is capped at the 32-bit maximum.
SheetImage imageOf(const Window& w, const SideImage& s, Side side, uint32_t bytesPerLine, const Sense& end,
                   bool pageEnd)
{
    SheetImage image;
    image.bytes = s.bytes;
    image.side = side;
    image.pageEnd = pageEnd;
    image.end = end;
    image.end.image.width = w.pixelNum;
    image.end.image.height = s.lines;
    image.end.image.size = static_cast<uint32_t>(std::min<uint64_t>(s.bytes->size(), UINT32_MAX));
    image.end.image.jpegRestartInterval = s.restartInterval;
    image.end.image.bytesPerLine = bytesPerLine;
    image.end.image.scanMode = w.scanMode();
    return image;
}

// Duplex modes 1 to 3: blocks of `block` bytes, front then rear. Mode 1 sends whole block pairs (a
// short last pair is filled up); mode 2 sends a short last pair as e front bytes directly followed
// by e rear bytes; mode 3 starts the rear part of that pair a whole block after the front part.
SheetImage interleave(const Window& w, const SideImage& front, const SideImage& rear, uint64_t block, uint8_t mode,
                      const Sense& end)
{
    const std::vector<uint8_t>& f = *front.bytes;
    const std::vector<uint8_t>& r = *rear.bytes;
    const uint64_t longest = std::max(f.size(), r.size());
    auto out = std::make_shared<std::vector<uint8_t>>();
    out->reserve(2 * longest + 2 * block);
    SheetImage image;
    // Appends exactly count bytes, with zeros where the side has run out, so front and rear keep
    // matching offsets even when their lengths differ, as two JPEG sides may.
    auto put = [&out](const std::vector<uint8_t>& side, uint64_t from, uint64_t count) {
        const uint64_t have = from < side.size() ? std::min<uint64_t>(count, side.size() - from) : 0;
        out->insert(out->end(), side.begin() + static_cast<std::ptrdiff_t>(from),
                    side.begin() + static_cast<std::ptrdiff_t>(from + have));
        out->insert(out->end(), count - have, 0);
    };
    // The block must not be 0 or the loop would not end; the caller raises it to at least 1. With
    // 250 bytes a side and blocks of 100, the last pair has e = 50: mode 1 yields 600 bytes in
    // all, mode 2 yields 500 and mode 3 yields 550.
    for (uint64_t off = 0; off < longest; off += block) {
        const uint64_t e = std::min(block, longest - off);
        if (e == block || mode == 1) {
            put(f, off, block);
            put(r, off, block);
        } else {
            put(f, off, e);
            if (mode == 3) {
                // The filler is recorded so that serveImage can leave it out of the valid byte
                // count. In the 250-byte example the gap starts at 450 and is 50 long.
                image.gapAt = out->size();
                image.gapLength = block - e;
                out->insert(out->end(), block - e, 0);
            }
            put(r, off, e);
        }
    }
    SideImage both{out, std::max(front.lines, rear.lines)};
    // imageOf starts from a fresh SheetImage, so the gap has to be carried over afterwards.
    SheetImage result = imageOf(w, both, Side::Front, w.bytesPerLine, end, true);
    result.gapAt = image.gapAt;
    result.gapLength = image.gapLength;
    return result;
}

Sense withInfo(Sense s, uint32_t info)
{
    s.info = info;
    return s;
}

Sense eventSense(EventKind kind)
{
    switch (kind) {
    case EventKind::MultiFeed:
        return sense::multiFeed();
    case EventKind::Skew:
        return sense::skew();
    case EventKind::Cancel:
        return sense::cancelButton();
    case EventKind::Blank:
        break;
    }
    return sense::blankSheet();
}

}  // namespace

// A blank sheet counts as finished although none of its images was read, which lets the next read
// go on to the following sheet.
bool CurrentSheet::finished() const
{
    return blank || std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
}

// True when at least one image has ended and the next has not been started. With two images, ended
// {true, false} and position 0 for the second gives true; one byte read from the second makes it
// false. The other read orders run both sides side by side, so they have no such pause.
bool CurrentSheet::betweenImages() const
{
    if (finished() || images->order != ReadOrder::Sequential)
        return false;
    std::size_t next = 0;
    while (next < ended.size() && ended[next])
        ++next;
    return next > 0 && next < ended.size() && position[next] == 0;
}

// The copies share one entry, and with it the cache of built images, but each has its own fired
// flags, so a planned event comes up again for each copy.
void Device::queueSheet(const Sheet& sheet, unsigned copies)
{
    auto entry = std::make_shared<SheetEntry>();
    entry->sheet = sheet;
    for (unsigned i = 0; i < copies; ++i)
        job_.feeder.push_back(QueuedSheet{entry, std::vector<bool>(sheet.events.size(), false)});
    // From here on paperInFeeder goes by the queue and no longer by paperPresent_.
    job_.sheetsQueued = true;
}

// sheetsQueued is left set, so after a clear the feeder reports empty instead of falling back to
// paperPresent_.
void Device::clearSheets()
{
    job_.feeder.clear();
    job_.current.reset();
}

bool Device::paperInFeeder() const
{
    if (!job_.sheetsQueued)
        return paperPresent_;
    // A sheet waiting between its images still counts as paper, because the host has another image
    // of it to fetch.
    return !job_.feeder.empty() || (job_.current && job_.current->betweenImages());
}

// Looks at the unfinished current sheet first, then at the front of the feeder, as the flags
// allow, and marks the event it returns as fired. Blank events are passed over here; readImage
// raises them itself.
std::optional<Sense> Device::takeEvent(EventCommand on, bool feederFront, bool current)
{
    auto fire = [on](const Sheet& sheet, std::vector<bool>& fired) -> std::optional<Sense> {
        for (std::size_t i = 0; i < sheet.events.size(); ++i) {
            if (fired[i] || sheet.events[i].on != on || sheet.events[i].kind == EventKind::Blank)
                continue;
            fired[i] = true;
            return eventSense(sheet.events[i].kind);
        }
        return std::nullopt;
    };
    if (current && job_.current && !job_.current->finished())
        if (auto s = fire(job_.current->entry->sheet, job_.current->fired))
            return s;
    if (feederFront && !job_.feeder.empty())
        return fire(job_.feeder.front().entry->sheet, job_.feeder.front().fired);
    return std::nullopt;
}

void Device::setWindow(const Framing& framing)
{
    if (framing.length < kWindowSize) {
        ex_.check = sense::lengthError();
        return;
    }
    // Lengths from kWindowSize to 4096 are taken; the descriptor itself is parsed in
    // completeSetWindow once the data has arrived.
    if (framing.length <= kMaxWindowBytes) {
        ex_.outAction = OutAction::SetWindow;
        outData_.reserve(static_cast<std::size_t>(framing.length));
    } else {
        ex_.check = sense::lengthError();
    }
}

void Device::completeSetWindow()
{
    std::optional<Window> w = parseWindow(outData_);
    if (!w) {
        ex_.check = sense::invalidField();
        return;
    }
    // The old window stays in force when parsing fails. A new one restarts the background count,
    // so a duplex job's next background read is the front again.
    job_.window = *w;
    job_.backgroundReads = 0;
}

// Returns the sheet's images for the current window and settings from a small cache, building them
// on a miss. The window must be set. Images beyond the bounds throw, and readImage turns that into
// a refused read.
std::shared_ptr<const SheetImages> Device::imagesFor(SheetEntry& entry) const
{
    const Window& w = *job_.window;
    std::vector<uint8_t> key;
    key.reserve(kWindowSize + 3 + 128);
    // The key starts at byte 2, so windows that differ only in their first two bytes share a set.
    // A new setting that alters the images must join the key, or an outdated set would be
    // returned.
    for (std::size_t i = 2; i < kWindowSize; ++i)
        key.push_back(w.bytes[i]);
    key.push_back(jobSettings_.duplexMode);
    key.push_back(static_cast<uint8_t>(jobSettings_.duplexBlockLines >> 8));
    key.push_back(static_cast<uint8_t>(jobSettings_.duplexBlockLines));
    // The tables count only for a JPEG window, so changing them does not rebuild raw images.
    // Tables sent by the host take precedence over those in the settings.
    if (job_.window->jpeg()) {
        const std::array<uint8_t, 128>& t = job_.hostJpegTables ? *job_.hostJpegTables : jobSettings_.jpegTables;
        for (uint8_t v : t)
            key.push_back(v);
    }
    for (const SheetEntry::Built& b : entry.built)
        if (b.key == key)
            return b.images;

    const Sheet& sheet = entry.sheet;
    auto images = std::make_shared<SheetImages>();
    const uint32_t type = w.imageType();
    const bool threeBytePixels = type == 6 || type == 7;
    const Sense lastEnd = sheet.endOfScan ? sense::endOfScan() : sense::endOfPage();
    // Asks for a second capture of the same side, added as an image of its own after the first; it
    // is used only for one-sided scan methods.
    const bool captureAfter = !threeBytePixels && ((w.colorCode >> 24) & 0x03) != 0;
    const uint64_t lineBytes = threeBytePixels ? 3ull * w.pixelNum : w.bytesPerLine;
    // Runs before any image is allocated. The line limit is tested first, so the product is formed
    // only for at most 1048576 lines and cannot wrap. At that limit 1024 bytes a line is exactly 1
    // GiB and passes, while 1025 is refused. Bytes given with the sheet are exempt.
    auto refuseBeyondBounds = [&](const SheetSide& side, uint64_t bytesPerLine) {
        const uint64_t lines = w.sideLines(sheet, side);
        if (!side.bytes && (lines > kMaxSideLines || lines * bytesPerLine > kMaxSideBytes))
            throw std::length_error("scansim: the window asks for a larger image than the scanner makes");
    };
    for (const SheetSide* side : {&sheet.front, sheet.rear ? &*sheet.rear : &sheet.front}) {
        refuseBeyondBounds(*side, lineBytes);
        // The second capture has three bytes a pixel, so it can break the bounds where the first
        // image does not.
        if (captureAfter)
            refuseBeyondBounds(*side, 3ull * w.pixelNum);
    }
    const auto bpl = static_cast<uint32_t>(lineBytes);

    // Device JPEG: each side compressed with the job's tables, as whole files when the model's JPEG
    // form (inquiry byte 96 bits 0-1) is 01, else as headerless 16-line strips.
    const std::array<uint8_t, 128>& tables = job_.hostJpegTables ? *job_.hostJpegTables : jobSettings_.jpegTables;
    const auto page0 = inquiryPages_.find(0);
    const bool wholeFiles = page0 != inquiryPages_.end() && page0->second.size() > 96 && (page0->second[96] & 0x03) == 1;
    // Bytes given with the sheet pass through unchanged, as does an image with no width or no
    // lines, so neither reaches the encoder.
    auto compress = [&](SideImage raw, bool given) -> SideImage {
        if (!w.jpeg() || given)
            return raw;
        JpegPage page;
        page.pixels = raw.bytes->data();
        page.components = type == 4 ? 3 : 1;
        // The width is held to what a row can contain: 1000 pixels in three components with 2400
        // bytes a line gives min(1000, 800) = 800.
        page.width = static_cast<uint32_t>(std::min<uint64_t>(w.pixelNum, bpl / static_cast<unsigned>(page.components)));
        page.height = raw.lines;
        static constexpr int kSampling[] = {0, 3, 1, 0, 0};
        // Sub-forms above 4 use entry 0, which keeps the index inside the table.
        page.sampling = kSampling[w.transferSubForm <= 4 ? w.transferSubForm : 0];
        page.xRes = w.xRes;
        page.yRes = w.yRes;
        page.tables = &tables;
        if (page.width == 0 || page.height == 0)
            return raw;
        SideImage out;
        out.lines = raw.lines;
        if (wholeFiles)
            out.bytes = std::make_shared<const std::vector<uint8_t>>(encodeJpegFile(page));
        else
            out.bytes = std::make_shared<const std::vector<uint8_t>>(encodeJpegStrips(page, out.restartInterval));
        return out;
    };
    auto sideOf = [&](Side side) -> SideImage {
        if (side == Side::Front || sheet.rear) {
            const SheetSide& spec = side == Side::Front ? sheet.front : *sheet.rear;
            return compress(makeSide(w, sheet, side, spec, bpl), spec.bytes.has_value());
        }
        // The front is made here only to learn the size and line count for the blank rear, which
        // is then compressed like any other side.
        const SideImage f = makeSide(w, sheet, Side::Front, sheet.front, bpl);
        return compress(blankSide(f.bytes->size(), f.lines), false);
    };

    // Scan method 4 takes both sides and 5 the rear alone; other values take the front.
    if (w.scanMethod != 4) {
        const Side side = w.scanMethod == 5 ? Side::Rear : Side::Front;
        const SideImage s = sideOf(side);
        if (captureAfter) {
            images->images.push_back(imageOf(w, s, side, bpl, sense::endOfPage(), true));
            const SheetSide& spec = side == Side::Front || !sheet.rear ? sheet.front : *sheet.rear;
            // The copy drops any given bytes, so the second capture is always the generated
            // pattern at three bytes a pixel.
            SheetSide plain = spec;
            plain.bytes.reset();
            const SideImage ir = makeSide(w, sheet, side, plain, 3 * w.pixelNum);
            images->images.push_back(imageOf(w, ir, side, 3 * w.pixelNum, lastEnd, true));
        } else {
            images->images.push_back(imageOf(w, s, side, bpl, lastEnd, true));
        }
    } else {
        const SideImage f = sideOf(Side::Front);
        const SideImage r = sideOf(Side::Rear);
        switch (jobSettings_.duplexMode) {
        case 1:
        case 2:
        case 3: {
            // A block is at least one line, even with a setting of 0: 16 lines of 2400 bytes make
            // 38400. The second clamp, to one byte, covers a line size of 0.
            const uint64_t block = std::max<uint64_t>(1, uint64_t{jobSettings_.duplexBlockLines}) * bpl;
            images->images.push_back(interleave(w, f, r, std::max<uint64_t>(block, 1), jobSettings_.duplexMode, lastEnd));
            break;
        }
        case 4:
        case 5:
            // The front closes with its own end of page; only the rear carries the sheet's last
            // sense, which may be end of scan.
            images->images.push_back(imageOf(w, f, Side::Front, bpl, sense::endOfPage(), true));
            images->images.push_back(imageOf(w, r, Side::Rear, bpl, lastEnd, true));
            break;
        case 6:
            // In mode 6 both images belong to one page, so the front ends with an end of image and
            // is not a page end.
            images->images.push_back(imageOf(w, f, Side::Front, bpl, sense::endOfImage(), false));
            images->images.push_back(imageOf(w, r, Side::Rear, bpl, lastEnd, true));
            break;
        case 7:
            // Both sides carry the last sense here because either can be the one to finish last.
            images->order = ReadOrder::AlternateBlocks;
            images->images.push_back(imageOf(w, f, Side::Front, bpl, lastEnd, true));
            images->images.push_back(imageOf(w, r, Side::Rear, bpl, lastEnd, true));
            break;
        default:
            images->order = ReadOrder::PairedReads;
            images->images.push_back(imageOf(w, f, Side::Front, bpl, lastEnd, true));
            images->images.push_back(imageOf(w, r, Side::Rear, bpl, lastEnd, true));
            break;
        }
    }
    // The set built earliest goes first, even if it was used recently. A sheet being read keeps
    // its own shared pointer, so dropping the set here does not pull it away.
    if (entry.built.size() == kMaxBuiltWindows)
        entry.built.erase(entry.built.begin());
    entry.built.push_back(SheetEntry::Built{std::move(key), images});
    return images;
}

void Device::readImage(const Framing& framing)
{
    if (!job_.window) {
        ex_.check = sense::sequenceError();
        return;
    }
    // A finished sheet stays current until this point so that a release before the next read can
    // still raise its events.
    if (job_.current && job_.current->finished())
        job_.current.reset();
    if (!job_.current) {
        if (job_.feeder.empty()) {
            ex_.check = sense::noPaper();
            return;
        }
        // The sheet leaves the feeder at its first read.
        QueuedSheet next = std::move(job_.feeder.front());
        job_.feeder.pop_front();
        CurrentSheet c;
        c.entry = next.entry;
        try {
            c.images = imagesFor(*next.entry);
        } catch (const std::exception&) {
            // A window the scanner cannot make an image of (too large, or beyond what the JPEG form
            // holds): the read is refused and the sheet stays in the feeder.
            job_.feeder.push_front(std::move(next));
            ex_.check = sense::invalidField();
            return;
        }
        c.position.assign(c.images->images.size(), 0);
        c.ended.assign(c.images->images.size(), false);
        // The flags are moved only after the images were made; a refused sheet therefore goes back
        // to the feeder with its flags intact.
        c.fired = std::move(next.fired);
        job_.current = std::move(c);
    }
    CurrentSheet& c = *job_.current;
    const Sheet& sheet = c.entry->sheet;
    std::optional<EventKind> atRead;
    // Events are looked at on the sheet's first read only. A cancel returns no data, but the read
    // has been counted, so the next one goes straight to the image.
    if (c.reads++ == 0) {
        for (std::size_t i = 0; i < sheet.events.size(); ++i) {
            const SheetEvent& e = sheet.events[i];
            // Other events planned for the end of page are raised at the first read too; a
            // multi-feed waits until the page ends.
            const bool here = e.on == EventCommand::Read || (e.on == EventCommand::EndOfPage && e.kind != EventKind::MultiFeed);
            if (c.fired[i] || !here)
                continue;
            c.fired[i] = true;
            if (e.kind == EventKind::Blank) {
                c.blank = true;
                ex_.check = sense::blankSheet();
                return;
            }
            if (e.kind == EventKind::Cancel) {
                ex_.check = sense::cancelButton();
                return;
            }
            // The remaining kinds do not stop the read: the data is served and the sense is added
            // afterwards.
            atRead = e.kind;
            break;
        }
    }
    serveImage(framing.length);
    if (ex_.check) {
        // The read ended an image: a multi-feed of the sheet rides on its end of page.
        if (ex_.check->asc == 0x80 && ex_.check->ascq == 0x04) {
            bool multi = atRead == EventKind::MultiFeed;
            // If this read has already met a multi-feed, a second one planned for the end of page
            // is left unfired.
            for (std::size_t i = 0; !multi && i < sheet.events.size(); ++i) {
                const SheetEvent& e = sheet.events[i];
                if (!c.fired[i] && e.on == EventCommand::EndOfPage && e.kind == EventKind::MultiFeed) {
                    c.fired[i] = true;
                    multi = true;
                }
            }
            if (multi) {
                // The replacement sense brings none of the image's details, so the valid byte
                // count and the measures are copied from the one it displaces.
                const Sense end = *ex_.check;
                ex_.check = sense::endOfPageMultiFeed();
                ex_.check->info = end.info;
                ex_.check->image = end.image;
            }
        }
        // Kept for the error status read, which reports these measures after the sense is gone.
        job_.lastImage = ex_.check->image;
    } else if (atRead) {
        // The image did not end, so the whole requested length was filled with valid bytes and is
        // what the sense reports.
        ex_.check = withInfo(eventSense(*atRead), static_cast<uint32_t>(std::min<uint64_t>(framing.length, UINT32_MAX)));
    }
}

// Picks the image by read order, sends its next piece and sets ex_.check only when that image has
// reached its end. Needs a current sheet with at least one image, and two for the orders that
// switch sides.
void Device::serveImage(uint64_t length)
{
    CurrentSheet& c = *job_.current;
    const std::vector<SheetImage>& images = c.images->images;
    std::size_t index = 0;
    switch (c.images->order) {
    case ReadOrder::Sequential:
        while (c.image < images.size() && c.ended[c.image])
            ++c.image;
        index = std::min(c.image, images.size() - 1);
        break;
    case ReadOrder::PairedReads:
        // Paired reads switch sides strictly; a side that has already ended answers with zeros and
        // a valid count of 0.
        index = c.rearNext ? 1 : 0;
        c.rearNext = !c.rearNext;
        break;
    case ReadOrder::AlternateBlocks:
        index = c.rearNext ? 1 : 0;
        // Once one side has ended, the reads keep going to the other.
        if (c.ended[index])
            index = 1 - index;
        break;
    }
    const SheetImage& image = images[index];
    const std::vector<uint8_t>& bytes = *image.bytes;
    const uint64_t from = std::min<uint64_t>(c.position[index], bytes.size());
    const uint64_t n = std::min<uint64_t>(bytes.size() - from, length);
    dataIn_.keepAlive(image.bytes);
    dataIn_.addBytes(bytes.data() + from, n);
    c.position[index] = from + n;
    const bool wasEnded = c.ended[index];
    // With 1000 bytes and reads of 600, the first read returns here without a sense. The second
    // takes 400 bytes, adds 200 zeros and reports 400. A read that stops exactly at the last byte
    // counts as reaching the end.
    if (from + n < bytes.size() && !wasEnded) {
        if (c.images->order == ReadOrder::AlternateBlocks && !c.ended[1 - index])
            c.rearNext = index == 0;
        return;
    }
    // The read that reaches the end fills the rest of the length and says how much of it is valid.
    dataIn_.addZeros(length - n);
    const uint64_t gapEnd = image.gapAt + image.gapLength;
    // Works out how much of the mode 3 filler lies in this read; testing for no overlap first
    // keeps the unsigned subtraction from wrapping. With a gap from 450 to 500, a read from 400 to
    // 550 has n = 150 and an overlap of 50, so it reports 100.
    const uint64_t overlap = image.gapLength == 0 || from + n <= image.gapAt || from >= gapEnd
                                 ? 0
                                 : std::min(from + n, gapEnd) - std::max(from, image.gapAt);
    Sense end = image.end;
    end.info = wasEnded ? 0 : static_cast<uint32_t>(std::min<uint64_t>(n - overlap, UINT32_MAX));
    ex_.check = end;
    c.ended[index] = true;
    if (c.images->order == ReadOrder::AlternateBlocks)
        c.rearNext = index == 0;
}

void Device::endSheetOnRelease(uint8_t link)
{
    if (!job_.current)
        return;
    // Between the images of a sheet (the rear pass of modes 4 and 5, an IR capture) the sheet stays
    // in the scanner; a cancel (link 1) or the job's end (link 2) ejects it.
    if ((link == 0 || link == 3) && job_.current->betweenImages())
        return;
    // At most one release event is reported, the first one not yet fired; the sheet is then
    // dropped even if parts of it were not read.
    CurrentSheet& c = *job_.current;
    const Sheet& sheet = c.entry->sheet;
    for (std::size_t i = 0; i < sheet.events.size(); ++i) {
        const SheetEvent& e = sheet.events[i];
        if (c.fired[i] || e.on != EventCommand::Release || e.kind == EventKind::Blank)
            continue;
        c.fired[i] = true;
        ex_.check = eventSense(e.kind);
        break;
    }
    job_.current.reset();
}

}  // namespace scansim::detail
