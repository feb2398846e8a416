/*
 * Turns one sample record into one line of aligned text, CSV or JSON. A caller looks the format up
 * in the name map, prints the heading first and then calls print_sample for each record; nothing
 * is kept between calls, so that order is the caller's to hold. Text and CSV both flatten the
 * items through values_text and differ in how they protect a text stream's content: a JSON string
 * for the one, CSV quoting for the other. JSON lines skip the flattening for numbers and keep them
 * as an array.
 */
#include "sample_format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>

#include <nlohmann/json.hpp>

#include "json_output.h"

namespace quorvel::tool {

namespace {

// Item I as text: integers exactly, a float32 as the shortest text that
// reads back as it.
std::string value_text(const sample_items& items, int32_t i) {
    // Room to spare: the longest int64_t takes 20 characters and a shortest-form float fewer, so
    // the error code of to_chars is not looked at.
    char text[32];
    const double value = items.value(i);
    const auto end = items.type == item_type::float32
                         ? std::to_chars(text, text + sizeof text, static_cast<float>(value)).ptr
                         : std::to_chars(text, text + sizeof text, static_cast<int64_t>(value)).ptr;
    // to_chars writes no terminating zero, so the string is built from the range up to the
    // returned end.
    return std::string(text, end);
}

std::string values_text(const sample_items& items) {
    if (items.type == item_type::text) return utf8_repaired(items.text());
    std::string all;
    // The separator goes in before every item but the first, so items 3, 4 and 5 give "3 4 5", and
    // a count of 0 gives an empty string.
    for (int32_t i = 0; i < items.count; ++i) (all += i ? " " : "") += value_text(items, i);
    return all;
}

// RFC 4180: a field with a comma, quote or line break goes in quotes, its
// quotes doubled.
std::string csv_field(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    // Each character is copied and a quote gets a second one after it: a"b leaves here as "a""b".
    for (char c : field) (quoted += c) += c == '"' ? "\"" : "";
    return quoted + "\"";
}

// Whatever is neither unreadable nor other comes out as "header", so a value added to
// record_layout needs its own case here.
const char* layout_name(record_layout layout) {
    return layout == record_layout::unreadable ? "unreadable" : layout == record_layout::other ? "other" : "header";
}

}  // namespace

const std::map<std::string, sample_format>& sample_format_names() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::map<std::string, sample_format> names = {
        {"text", sample_format::text}, {"csv", sample_format::csv}, {"jsonl", sample_format::jsonl}};
    return names;
}

void print_sample_heading(std::FILE* out, sample_format format) {
    switch (format) {
        case sample_format::text:
            // The column widths repeat those of the text case in print_sample; change both
            // together or the columns drift apart.
            std::fprintf(out, "%10s  %11s  %6s  %5s  %s\n", "receive_ms", "event", "items", "bytes", "values");
            break;
        case sample_format::csv: std::fprintf(out, "receive_ms,event,items,bytes,values\n"); break;
        case sample_format::jsonl: break;
    }
}

void print_sample(std::FILE* out, sample_format format, const TSTREAMSAMPLE& record, const sample_facts& facts,
                  const sample_items& items) {
    const uint32_t bytes = facts.bytes;
    // The receive timestamp is the clock's unsigned bit pattern.
    const auto received = static_cast<uint32_t>(record.TIMESTAMPRECV);
    const bool text = items.type == item_type::text;
    switch (format) {
        case sample_format::text: {
            const std::string values = text ? json_text(values_text(items)) : values_text(items);
            std::fprintf(out, "%10" PRIu32 "  %11" PRId32 "  %6" PRId32 "  %5" PRIu32 "  %s%s\n", received,
                         record.EVENT, record.NITEMS, bytes, values.c_str(),
                         items.of_stream() ? "" : "  (another layout)");
            break;
        }
        case sample_format::csv:
            std::fprintf(out, "%" PRIu32 ",%" PRId32 ",%" PRId32 ",%" PRIu32 ",%s\n", received, record.EVENT,
                         record.NITEMS, bytes, csv_field(values_text(items)).c_str());
            break;
        case sample_format::jsonl: {
            // ordered_json keeps the keys in the order they are inserted, so each line starts with
            // the same fields.
            nlohmann::ordered_json line = {{"receive_ms", received}, {"event", record.EVENT},  {"items", record.NITEMS},
                                           {"bytes", bytes},         {"number", facts.number}, {"lost", facts.lost}};
            if (text) {
                line["text"] = values_text(items);
            } else {
                nlohmann::ordered_json values = nlohmann::ordered_json::array();
                for (int32_t i = 0; i < items.count; ++i) {
                    const double v = items.value(i);
                    // JSON has no NaN or infinity. In text and csv, to_chars spells such a float
                    // out, as in "nan" or "inf".
                    if (!std::isfinite(v))
                        values.push_back(nullptr);
                    else if (items.type == item_type::float32)
                        values.push_back(static_cast<float>(v));
                    else
                        values.push_back(static_cast<int64_t>(v));
                }
                line["values"] = std::move(values);
            }
            if (!items.of_stream()) line["layout"] = layout_name(items.layout);
            std::fprintf(out, "%s\n", json_text(line).c_str());
            break;
        }
    }
}

}  // namespace quorvel::tool
