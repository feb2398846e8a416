#include "uxmlheader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "regionlayout.h"

namespace quorvel {

namespace {

constexpr int STREAM_FIELDS = 5;  // timestamp, event, data_items, item_size, data

[[noreturn]] void fail(int code, const std::string& what) { throw header_error(code, "stream header: " + what); }

int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_multiply(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The stored attribute order: shorter name first, equal lengths by unsigned
// byte code.
bool attribute_name_before(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// '>' is escaped too: compaction would otherwise take it for the end of the
// tag and drop the blanks between the attributes after it.
std::string_view attribute_escape(char c) {
    switch (c) {
        case '"': return "&quot;";
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\t': return "&#x9;";
        case '\n': return "&#xA;";
        case '\r': return "&#xD;";
        default: return {};
    }
}

// Character data sits outside tags, where compaction drops blanks and line
// breaks; writing those as references keeps the text as it was parsed.
std::string_view text_escape(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case ' ': return "&#x20;";
        case '\n': return "&#xA;";
        case '\r': return "&#xD;";
        default: return {};
    }
}

template <typename Escape>
void append_escaped(std::string& out, std::string_view value, Escape escape) {
    for (char c : value) {
        std::string_view replacement = escape(c);
        if (replacement.empty()) {
            out += c;
        } else {
            out += replacement;
        }
    }
}

// Length of the well-formed UTF-8 sequence at the start of S, or 0 when it
// does not start with one (overlong forms, surrogates and code points above
// U+10FFFF are not well formed).
size_t utf8_sequence_length(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto in = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && byte(i) >= lo && byte(i) <= hi; };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Narrow text as UTF-8: well-formed UTF-8 stays as it is, every other byte is
// taken as the Latin-1 character of its code.
std::string narrow_to_utf8(std::string_view narrow) {
    std::string utf8;
    utf8.reserve(narrow.size());
    size_t i = 0;
    while (i < narrow.size()) {
        const size_t length = utf8_sequence_length(narrow.substr(i));
        if (length > 0) {
            utf8.append(narrow, i, length);
            i += length;
        } else {
            const auto code = static_cast<unsigned char>(narrow[i]);
            utf8 += static_cast<char>(0xC0 | (code >> 6));
            utf8 += static_cast<char>(0x80 | (code & 0x3F));
            ++i;
        }
    }
    return utf8;
}

size_t escaped_attribute_length(std::string_view value) {
    size_t length = 0;
    for (char c : value) length += std::max<size_t>(1, attribute_escape(c).size());
    return length;
}

// The longest prefix of the UTF-8 text VALUE that ends at a character boundary
// and whose escaped form takes at most BUDGET bytes.
size_t prefix_within(std::string_view value, size_t budget) {
    size_t used = 0;
    size_t boundary = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) boundary = i;
        used += std::max<size_t>(1, attribute_escape(value[i]).size());
        if (used > budget) return boundary;
    }
    return value.size();
}

std::string compact(std::string_view serialised) {
    std::string out;
    out.reserve(serialised.size());
    bool outside = true;
    for (char c : serialised) {
        if (c == '<') outside = false;
        if (c == '>') outside = true;
        if (outside && (c == '\r' || c == '\n' || c == ' ')) continue;
        out += c;
    }
    return out;
}

void set_attribute(pugi::xml_node element, std::string_view name, std::string_view value) {
    const std::string name_text(name);
    pugi::xml_attribute attribute = element.attribute(name_text.c_str());
    if (!attribute) {
        pugi::xml_attribute after = element.first_attribute();
        while (after && !attribute_name_before(name, after.name())) after = after.next_attribute();
        attribute = after ? element.insert_attribute_before(name_text.c_str(), after)
                          : element.append_attribute(name_text.c_str());
    }
    attribute.set_value(value.data(), value.size());
}

pugi::xml_node find_element(const pugi::xml_document& doc, std::string_view name) {
    return doc.document_element().find_node([&](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::string_view(node.name()) == name;
    });
}

pugi::xml_node append_element(pugi::xml_node parent, const char* name, const char* bytes = nullptr) {
    pugi::xml_node element = parent.append_child(name);
    if (bytes != nullptr) set_attribute(element, "bytes", bytes);
    return element;
}

void write_indented_line(std::string& out, int level) {
    out += "\r\n";
    out.append(static_cast<size_t>(level) * 2, ' ');
}

void write_node(std::string& out, const pugi::xml_node& node, int level) {
    write_indented_line(out, level);
    if (node.type() != pugi::node_element) {
        append_escaped(out, node.value(), text_escape);
        return;
    }
    std::vector<pugi::xml_attribute> attributes(node.attributes_begin(), node.attributes_end());
    std::stable_sort(attributes.begin(), attributes.end(),
                     [](const pugi::xml_attribute& a, const pugi::xml_attribute& b) {
                         return attribute_name_before(a.name(), b.name());
                     });
    out += '<';
    out += node.name();
    for (const pugi::xml_attribute& attribute : attributes) {
        out += ' ';
        out += attribute.name();
        out += "=\"";
        append_escaped(out, attribute.value(), attribute_escape);
        out += '"';
    }
    if (!node.first_child()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const pugi::xml_node& child : node.children()) write_node(out, child, level + 1);
    write_indented_line(out, level);
    out += "</";
    out += node.name();
    out += '>';
}

// Child POSITION of NODE, counting every child node the parser kept.
pugi::xml_node child_at(const pugi::xml_node& node, int position) {
    pugi::xml_node child = node.first_child();
    for (int i = 0; child && i < position; ++i) child = child.next_sibling();
    if (!child) fail(EBADMSG, "no child " + std::to_string(position) + " under <" + node.name() + ">");
    return child;
}

int32_t bytes_of(const pugi::xml_node& node) {
    const pugi::xml_attribute attribute = node.attribute("bytes");
    if (!attribute) fail(EBADMSG, std::string("<") + node.name() + "> has no \"bytes\"");
    const std::string_view text = attribute.value();
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        fail(EBADMSG, std::string("<") + node.name() + "> bytes=\"" + std::string(text) +
                          "\" is not a decimal 32-bit integer");
    }
    return value;
}

void write_back(const pugi::xml_document& doc, char* area) {
    XMLTOSTR(serialize_element(doc.document_element()).c_str(), area);
}

}  // namespace

void CREATEXMLHEADER(int32_t SR, const char* NAME, char* TOSTR) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("streamsample");
    append_element(root, "reserved", "24");
    pugi::xml_node filesample = append_element(root, "filesample");
    append_element(filesample, "stream_count", "4");
    pugi::xml_node sample = append_element(filesample, "sample");
    pugi::xml_node stream = append_element(sample, "stream");
    std::string name = narrow_to_utf8(NAME != nullptr ? NAME : "");
    set_attribute(stream, "name", name);
    set_attribute(stream, "sampling_rate", std::to_string(SR));
    for (const char* field : {"timestamp", "event", "data_items"}) append_element(stream, field, "4");
    set_attribute(append_element(stream, "item_size", "4"), "value", "4");
    append_element(stream, "data");
    SETHEADERDATASIZE(doc, 0, 0);

    std::string serialised = serialize_element(root);
    // Compaction keeps every byte of the escaped name (it lies inside a tag),
    // so the rest of the text has a fixed length and the name gets what is left.
    const size_t length = compact(serialised).size();
    if (length >= XML_AREA_SIZE) {
        const size_t fixed = length - escaped_attribute_length(name);
        const size_t budget = XML_AREA_SIZE - 1 > fixed ? XML_AREA_SIZE - 1 - fixed : 0;
        name.resize(prefix_within(name, budget));
        set_attribute(stream, "name", name);
        serialised = serialize_element(root);
    }
    XMLTOSTR(serialised.c_str(), TOSTR);
}

void SETNODEATTRIBUTE(pugi::xml_document& DOC, std::string_view SNODE, std::string_view SATTR,
                      std::string_view VAL) {
    const pugi::xml_node element = SNODE.empty() ? DOC.document_element() : find_element(DOC, SNODE);
    if (!element) fail(EBADMSG, "no element <" + std::string(SNODE) + ">");
    set_attribute(element, SATTR, VAL);
}

void SETHEADERDATASIZE(pugi::xml_document& DOC, int32_t ITEMS, int32_t ITEM_SIZE) {
    // All three must exist before the first change, so a failure leaves DOC as it was.
    for (const char* name : {"item_size", "data", "stream"}) {
        if (!find_element(DOC, name)) fail(EBADMSG, std::string("no element <") + name + ">");
    }
    const int32_t data_bytes = wrapping_multiply(ITEMS, ITEM_SIZE);
    SETNODEATTRIBUTE(DOC, "item_size", "value", std::to_string(ITEM_SIZE));
    SETNODEATTRIBUTE(DOC, "data", "items", std::to_string(ITEMS));
    SETNODEATTRIBUTE(DOC, "data", "bytes", std::to_string(data_bytes));
    SETNODEATTRIBUTE(DOC, "stream", "bytes", std::to_string(wrapping_add(data_bytes, SZSTREAM)));
}

std::string serialize_element(const pugi::xml_node& ROOT) {
    std::string out;
    write_node(out, ROOT, 0);
    return out;
}

int32_t XMLTOSTR(const char* SX, char* SX0) {
    const std::string text = compact(SX);
    if (text.size() + 1 > XML_AREA_SIZE) {
        fail(ENOSPC, std::to_string(text.size()) + " bytes do not fit in the XML area");
    }
    std::memcpy(SX0, text.c_str(), text.size() + 1);
    return static_cast<int32_t>(text.size());
}

pugi::xml_document parse_header(const char* area) {
    // A hostile area may hold no zero byte: the text ends with the area.
    const void* zero = std::memchr(area, 0, XML_AREA_SIZE);
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - area) : XML_AREA_SIZE;
    if (length == 0) fail(EINVAL, "the XML area is empty");
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(area, length, pugi::parse_default, pugi::encoding_utf8);
    if (!result) fail(EBADMSG, std::string("not well-formed XML: ") + result.description());
    if (!doc.document_element()) fail(EBADMSG, "no root element");
    return doc;
}

void set_datasize(char* area, int32_t items, int32_t item_size) {
    pugi::xml_document doc = parse_header(area);
    SETHEADERDATASIZE(doc, items, item_size);
    write_back(doc, area);
}

void set_samplerate(char* area, int32_t rate) {
    pugi::xml_document doc = parse_header(area);
    SETNODEATTRIBUTE(doc, "stream", "sampling_rate", std::to_string(rate));
    write_back(doc, area);
}

void fill_offsets(const char* area, TQVOFFSETS& offsets) {
    const pugi::xml_document doc = parse_header(area);
    const pugi::xml_node root = doc.document_element();
    offsets.OFFSET = 0;
    offsets._RESERVED = offsets.OFFSET;
    offsets.OFFSET = wrapping_add(offsets.OFFSET, bytes_of(child_at(root, RESERVED)));
    offsets._STREAM_COUNT = offsets.OFFSET;
    const pugi::xml_node filesample = child_at(root, FILESAMPLE);
    offsets.OFFSET = wrapping_add(offsets.OFFSET, bytes_of(child_at(filesample, STREAM_COUNT)));

    // Streams past the record's ten entries are walked into a scratch entry,
    // so OFFSET still counts them and their fields are still checked.
    TSAMPLEOFFSETS beyond_record{};
    int index = 0;
    for (const pugi::xml_node& stream : child_at(filesample, SAMPLE).children()) {
        TSAMPLEOFFSETS& entry = index < MAX_STREAMS_IN_OFFSETS ? offsets._SAMPLE[index] : beyond_record;
        int32_t* const fields[STREAM_FIELDS] = {&entry._TIMESTAMP, &entry._EVENT, &entry._DATA_ITEMS,
                                                &entry._ITEM_TYPE, &entry._DATA};
        for (int field = 0; field < STREAM_FIELDS; ++field) {
            *fields[field] = offsets.OFFSET;
            offsets.OFFSET = wrapping_add(offsets.OFFSET, bytes_of(child_at(stream, field)));
        }
        ++index;
    }
}

}  // namespace quorvel
