/*
 * Turns a stream's header text into the byte offsets and item layout by which records are read.
 * read_layout parses the header area once, copies what the description says, then takes the field
 * offsets from the same parsed header, so both come from one generation of the text. Whatever
 * cannot be used ends in a header_error, so a caller gets a fully checked layout or none.
 */
#include "stream_layout.h"

#include <cerrno>

#include "dataformat.h"

namespace quorvel::python {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw header_error(EBADMSG, "stream header: " + why); }

int32_t int32_field(const std::optional<int32_t>& value, const char* element_name, const char* attribute) {
    if (!value) refuse(std::string("\"") + element_name + "\"/\"" + attribute + "\" is not a 32-bit integer");
    return *value;
}

}  // namespace

// The fields may lie in any order, so the furthest end counts: data at 40 with 8 items of 4 bytes
// ends at 72, but a word at 80 raises the result to 84.
uint32_t stream_layout::bytes_needed() const {
    uint32_t needed = data + data_bytes();
    for (uint32_t word : {receive_time, origin_time, event, data_items, item_type}) needed = std::max(needed, word + 4);
    return needed;
}

stream_layout read_layout(const header_area& area) {
    const parsed_header header = parse_stream_header(area);
    // A parse failure keeps the parser's own error code; the refusals below carry EBADMSG.
    if (header.error_code != 0) throw header_error(header.error_code, header.error);
    const stream_description& description = header.description;
    stream_layout layout;
    layout.text = header.text;
    layout.generation = header.generation;
    if (!description.has_stream) refuse("no \"stream\" element");
    layout.stream_name = description.name;
    layout.sampling_rate = description.rate();
    layout.items = int32_field(description.items, "data", "items");
    layout.item_size = int32_field(description.item_size, "item_size", "value");
    // A stream without items (the default header says 0 items of 0 bytes)
    // has no item size to speak of.
    if (layout.items != 0 && layout.item_size != 1 && layout.item_size != 2 && layout.item_size != 4)
        refuse("item size " + std::to_string(layout.item_size) + " is none of 1, 2 and 4");
    if (layout.items < 0) refuse("negative item count " + std::to_string(layout.items));
    layout.format = description.format();
    layout.decoder = sample_decoder(description);
    layout.type = description.details.type;
    layout.source_id = description.details.source_id;
    if (description.channels_match()) {
        for (const channel_description& channel : description.details.channels) {
            layout.labels.push_back(channel.label);
            layout.units.push_back(channel.unit);
        }
    }

    TQVOFFSETS offsets{};
    fill_offsets(header, offsets);
    const TSAMPLEOFFSETS& first = offsets._SAMPLE[0];
    const int32_t fields[] = {offsets.OFFSET,    offsets._RESERVED, first._TIMESTAMP, first._EVENT,
                              first._DATA_ITEMS, first._ITEM_TYPE,  first._DATA};
    // Must precede the casts to unsigned, where a negative offset would become a huge one and word
    // + 4 could wrap. An offset of 2604 passes here; for a 4-byte word bytes_needed then gives
    // 2608, which is refused below.
    for (int32_t field : fields)
        if (field < 0 || field > static_cast<int32_t>(sizeof(TSTREAMSAMPLE)))
            refuse("an offset lies outside the record");
    layout.sample_size = static_cast<uint32_t>(offsets.OFFSET);
    layout.receive_time = static_cast<uint32_t>(offsets._RESERVED);
    layout.origin_time = static_cast<uint32_t>(first._TIMESTAMP);
    layout.event = static_cast<uint32_t>(first._EVENT);
    layout.data_items = static_cast<uint32_t>(first._DATA_ITEMS);
    layout.item_type = static_cast<uint32_t>(first._ITEM_TYPE);
    layout.data = static_cast<uint32_t>(first._DATA);
    // The 64-bit product is tested first because data_bytes multiplies in 32 bits: 1073741825
    // items of 4 bytes would wrap to 4 there and seem to fit.
    if (static_cast<uint64_t>(layout.items) * static_cast<uint64_t>(layout.item_size) > sizeof(TSTREAMSAMPLE) ||
        layout.bytes_needed() > sizeof(TSTREAMSAMPLE))
        refuse("the samples it declares do not fit in a record of 2604 bytes");
    return layout;
}

}  // namespace quorvel::python
