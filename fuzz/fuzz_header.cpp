// Arbitrary bytes in the XML area, then the offset walk and both edits.
//
// Input: 12 bytes of arguments (items, item size, sampling rate, little-
// endian s32), then the area's bytes; an area the input does not fill is
// zero. An input that fills all 8064 bytes leaves the area unterminated.
//
// Properties: nothing reads past the area or writes past the offset record
// (both are heap blocks of exactly their size, for AddressSanitizer); a
// failed edit leaves the area byte for byte; what an edit writes is
// terminated inside the area, parses again, and the same edit repeated on it
// succeeds and writes the same bytes; in a region header the edit writes the
// same text under an even generation, and its repetition writes nothing.
// The header's decoder, on a record made of the input's first bytes (in a
// heap block of exactly the bytes it needs), hands out items and a text
// that lie inside the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "regionlayout.h"
#include "sample_items.h"
#include "uxmlheader_document.h"

using namespace quorvel;

namespace {

int32_t argument(const uint8_t* data, size_t size, size_t index) {
    int32_t value = 0;
    if (size >= 4 * (index + 1)) std::memcpy(&value, data + 4 * index, sizeof value);
    return value;
}

void require(bool condition) {
    if (!condition) std::abort();
}

template <class Edit>
void check_edit(const std::vector<char>& original, Edit edit) {
    std::unique_ptr<char[]> area(new char[XML_AREA_SIZE]);
    std::memcpy(area.get(), original.data(), XML_AREA_SIZE);
    try {
        edit(area.get());
    } catch (const header_error&) {
        require(std::memcmp(area.get(), original.data(), XML_AREA_SIZE) == 0);
        return;
    }
    require(std::memchr(area.get(), 0, XML_AREA_SIZE) != nullptr);
    (void)parse_header(area.get());  // throws, and so aborts, if the text does not parse

    std::vector<char> once(area.get(), area.get() + XML_AREA_SIZE);
    edit(area.get());
    require(std::memcmp(area.get(), once.data(), XML_AREA_SIZE) == 0);

    // The same edit in a region header: the same bytes, the generation even
    // afterwards, and a repeated edit writes nothing at all.
    std::unique_ptr<TREGIONHEADER> region(new TREGIONHEADER{});
    std::memcpy(region->XML, original.data(), XML_AREA_SIZE);
    const header_area shared = header_area::in_region(region.get(), -1);
    edit(shared);
    require(std::memcmp(region->XML, once.data(), XML_AREA_SIZE) == 0);
    const uint32_t generation = region->RESERVED[HEADER_GENERATION_WORD];
    require(generation == 0 || generation == 2);
    edit(shared);
    require(region->RESERVED[HEADER_GENERATION_WORD] == generation);
}

// The decoder of the header in AREA on the input as a record of SIZE bytes.
void check_decoder(char* area, const uint8_t* data, size_t size) {
    const parsed_header header = parse_stream_header(area);
    const sample_decoder decoder = header.error_code == 0 ? sample_decoder(header.description) : sample_decoder();
    const uint32_t record_size = static_cast<uint32_t>(std::min<size_t>(size, sizeof(TSTREAMSAMPLE)));
    const size_t room = std::max<size_t>(record_size, decoder.bytes_needed());
    require(decoder.bytes_needed() <= sizeof(TSTREAMSAMPLE));
    std::unique_ptr<uint8_t[]> record(new uint8_t[room]());
    std::memcpy(record.get(), data, record_size);
    const sample_items items = decoder.decode(record.get(), record_size);
    require(items.count >= 0);
    require(items.data + size_t(items.count) * size_t(item_type_bytes(items.type)) <= record.get() + room);
    double sum = 0;
    for (int32_t i = 0; i < items.count; ++i) sum += items.value(i);
    (void)sum;
    const std::string_view text = items.text();
    require(text.empty() || (reinterpret_cast<const uint8_t*>(text.data()) >= record.get() &&
                             reinterpret_cast<const uint8_t*>(text.data() + text.size()) <= record.get() + room));
    require(utf8_valid(utf8_repaired(text)));
    (void)decoder.event_of(record.get(), record_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t items = argument(data, size, 0);
    const int32_t item_size = argument(data, size, 1);
    const int32_t rate = argument(data, size, 2);
    const size_t skip = size < 12 ? size : 12;
    std::vector<char> original(XML_AREA_SIZE, 0);
    std::memcpy(original.data(), data + skip, std::min<size_t>(size - skip, XML_AREA_SIZE));

    {
        std::unique_ptr<char[]> area(new char[XML_AREA_SIZE]);
        std::memcpy(area.get(), original.data(), XML_AREA_SIZE);
        std::unique_ptr<TQVOFFSETS> offsets(new TQVOFFSETS);
        std::memset(offsets.get(), 0x5A, sizeof *offsets);
        try {
            fill_offsets(area.get(), *offsets);
        } catch (const header_error&) {
        }
        require(std::memcmp(area.get(), original.data(), XML_AREA_SIZE) == 0);
        check_decoder(area.get(), data, size);
    }
    check_edit(original, [&](const header_area& area) { set_datasize(area, items, item_size); });
    check_edit(original, [&](const header_area& area) { set_samplerate(area, rate); });

    // A description, whole or not at all: once written, the header describes
    // exactly it, and the walk gives what it gave without it.
    stream_details details{item_format::unknown, "EEG", "src", {}};
    if (items > 0 && items <= 8) {
        details.format = item_size == 2 ? item_format::int16 : item_format::float32;
        for (int32_t i = 0; i < items; ++i) details.channels.push_back({"c" + std::to_string(i), "uV"});
    }
    const auto describe = [&](const header_area& area) {
        set_stream_header(area, items, details.format == item_format::int16 ? 2 : 4, rate, details);
    };
    check_edit(original, describe);
    std::unique_ptr<char[]> area(new char[XML_AREA_SIZE]);
    std::memcpy(area.get(), original.data(), XML_AREA_SIZE);
    try {
        describe(area.get());
    } catch (const header_error&) {
        return 0;
    }
    check_decoder(area.get(), data, size);
    const stream_description described = describe_stream(area.get());
    require(described.described && described.details == details);
    std::unique_ptr<char[]> plain(new char[XML_AREA_SIZE]);
    std::memcpy(plain.get(), area.get(), XML_AREA_SIZE);
    set_description(plain.get(), {});
    const stream_description without = describe_stream(plain.get());
    require(!without.described && without.offsets_code == described.offsets_code);
    require(described.offsets_code != 0 || described.offsets.OFFSET == without.offsets.OFFSET);
    return 0;
}
