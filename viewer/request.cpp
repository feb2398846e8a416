/*
 * Turns a page's JSON text into either a new request or a count of frames taken. The text is
 * bounded in size, parsed, and then told apart by its keys; a request is filled in field by field,
 * each value checked before it is stored. The first failed check throws bad_request with the text
 * of the rule broken, so a caller gets a complete message or none. No state is kept between calls.
 */
#include "request.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "frame_layout.h"

namespace quorvel::viewer {

namespace {

// The JSON type must be an unsigned integer, so -1, 5.0 and "5" are all refused, as is a missing
// key. MOST must fit in 32 bits, or the cast at the end would cut the value.
uint32_t whole_number(const nlohmann::json& object, const char* key, uint64_t least, uint64_t most) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() < least || it->get<uint64_t>() > most)
        throw bad_request(std::string("\"") + key + "\" must be a whole number from " + std::to_string(least) + " to " +
                          std::to_string(most));
    return static_cast<uint32_t>(it->get<uint64_t>());
}

}  // namespace

page_message parse_message(std::string_view text) {
    // Checked before parsing, so that the length of a message bounds the parser's work.
    if (text.size() > MAX_REQUEST_BYTES) throw bad_request("a message of more than 16384 bytes");
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw bad_request("a message that is no JSON text");
    }
    if (!message.is_object()) throw bad_request("a message that is no JSON object");
    // Only an object whose sole key is "taken" is a count: {"taken": 3} gives no request and 3.
    // With another key beside it, the message is read as a request and "taken" is ignored.
    if (message.size() == 1 && message.contains("taken"))
        return {std::nullopt, whole_number(message, "taken", 1, UINT32_MAX)};
    page_request request;
    request.number = whole_number(message, "request", 0, UINT32_MAX);
    request.window_ms = whole_number(message, "window_ms", MIN_WINDOW_MS, MAX_WINDOW_MS);
    request.columns = whole_number(message, "columns", MIN_COLUMNS, MAX_COLUMNS);
    // Optional, but window_ms is required even when a span is given.
    if (const auto span = message.find("span_ms"); span != message.end()) {
        const auto number = [](const nlohmann::json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
        if (!span->is_array() || span->size() != 2 || !number((*span)[0]) || !number((*span)[1]))
            throw bad_request("\"span_ms\" must be [from, to], two times in ms");
        const time_span s{(*span)[0].get<double>(), (*span)[1].get<double>()};
        // A reversed span has a negative length: [5000, 2000] gives -3000.
        if (s.from_ms < 0 || s.to_ms > MAX_SPAN_END_MS || !(s.to_ms - s.from_ms >= MIN_SPAN_MS) ||
            s.to_ms - s.from_ms > MAX_WINDOW_MS)
            throw bad_request("\"span_ms\" must span " + std::to_string(static_cast<int>(MIN_SPAN_MS)) + " to " +
                              std::to_string(MAX_WINDOW_MS) + " ms of the server's clock");
        request.span = s;
    }
    const auto streams = message.find("streams");
    // The list must be there but may be empty.
    if (streams == message.end() || !streams->is_array() || streams->size() > MAX_REQUEST_STREAMS)
        throw bad_request("\"streams\" must be a list of at most " + std::to_string(MAX_REQUEST_STREAMS) + " streams");
    for (const nlohmann::json& entry : *streams) {
        const auto name = entry.is_object() ? entry.find("name") : entry.end();
        const auto channels = entry.is_object() ? entry.find("channels") : entry.end();
        // is_object() comes first: for other entries the iterators above are mere placeholders and
        // must not be dereferenced.
        if (!entry.is_object() || name == entry.end() || !name->is_string() || channels == entry.end() ||
            !channels->is_array() || channels->size() > MAX_REQUEST_CHANNELS)
            throw bad_request("each stream must be {\"name\": text, \"channels\": a list of at most " +
                              std::to_string(MAX_REQUEST_CHANNELS) + " item indexes}");
        stream_request stream{name->get<std::string>(), {}, false};
        if (const auto spectrum = entry.find("spectrum"); spectrum != entry.end()) {
            if (!spectrum->is_boolean()) throw bad_request("\"spectrum\" must be true or false");
            stream.spectrum = spectrum->get<bool>();
        }
        for (const nlohmann::json& channel : *channels) {
            // Indexes are kept in the order sent, repeats included.
            if (!channel.is_number_unsigned() || channel.get<uint64_t>() >= 640)
                throw bad_request("a channel must be an item index from 0 to 639");
            stream.channels.push_back(static_cast<uint32_t>(channel.get<uint64_t>()));
        }
        request.streams.push_back(std::move(stream));
    }
    // A count is at least 1, so 0 here never stands for one.
    return {std::move(request), 0};
}

}  // namespace quorvel::viewer
