#include "uxmlheader_document.h"

#include <expat.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <thread>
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

// UTF-8 text with every character that XML 1.0 cannot carry, not even as a
// character reference, replaced: a C0 control other than TAB, LF and CR by
// its control picture (U+2401 to U+241F, "\xE2\x90\x81" for U+0001), and the
// non-characters U+FFFE and U+FFFF by U+FFFD. TAB, LF and CR stay; the writer
// stores them as references.
std::string xml_characters(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + byte);
        } else if (byte == 0xEF && utf8.substr(i, 2) == "\xEF\xBF" && i + 2 < utf8.size() &&
                   (utf8[i + 2] == '\xBE' || utf8[i + 2] == '\xBF')) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += utf8[i];
        }
    }
    return out;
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

// Child POSITION of NODE, counting every child node the parser kept; an
// empty node when there is none.
pugi::xml_node child_or_none(const pugi::xml_node& node, int position) {
    pugi::xml_node child = node.first_child();
    for (int i = 0; child && i < position; ++i) child = child.next_sibling();
    return child;
}

// As child_or_none, failing when there is no such child.
pugi::xml_node child_at(const pugi::xml_node& node, int position) {
    const pugi::xml_node child = child_or_none(node, position);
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
        fail(EBADMSG,
             std::string("<") + node.name() + "> bytes=\"" + std::string(text) + "\" is not a decimal 32-bit integer");
    }
    return value;
}

// The compacted form of SERIALISED; throws header_error (ENOSPC) when it and
// its zero byte would not fit in the XML area.
std::string compact_fitting(std::string_view serialised) {
    std::string text = compact(serialised);
    if (text.size() + 1 > XML_AREA_SIZE) {
        fail(ENOSPC, std::to_string(text.size()) + " bytes do not fit in the XML area");
    }
    return text;
}

// Well-formedness is decided by a conforming XML 1.0 parser (expat), taking
// the text as UTF-8 whatever it declares. A document type declaration is
// refused as well: it could declare defaults and entities that change what the
// document means, and no stream header has one.
void check_well_formed(std::string_view text) {
    struct state {
        XML_Parser parser;
        bool doctype = false;
    };
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    state seen{parser.get()};
    XML_SetUserData(parser.get(), &seen);
    XML_SetStartDoctypeDeclHandler(parser.get(),
                                   [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
                                       auto* s = static_cast<state*>(data);
                                       s->doctype = true;
                                       XML_StopParser(s->parser, XML_FALSE);
                                   });
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK) return;
    if (seen.doctype) fail(EBADMSG, "a document type declaration is no part of a stream header");
    fail(EBADMSG, "not well-formed XML (line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1) +
                      "): " + XML_ErrorString(XML_GetErrorCode(parser.get())));
}

// The stored text: up to its zero byte, or the whole area when a hostile
// writer left none.
struct stored_text {
    std::string text;
    bool terminated = false;
    uint32_t generation = 0;  // the generation the copy belongs to
};

// A copy of the area as it stands. In a region another process may store
// into it meanwhile, so each byte is loaded atomically; the generation word
// tells whether the copy is whole.
stored_text copy_text(const char* area, bool shared) {
    stored_text copy;
    if (!shared) {
        const void* zero = std::memchr(area, 0, XML_AREA_SIZE);
        copy.terminated = zero != nullptr;
        copy.text.assign(area,
                         zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - area) : XML_AREA_SIZE);
        return copy;
    }
    copy.text.reserve(512);
    for (size_t i = 0; i < XML_AREA_SIZE; ++i) {
        // Relaxed: the generation loads around the copy order it.
        const char c = std::atomic_ref<char>(const_cast<char&>(area[i])).load(std::memory_order_relaxed);
        if (c == 0) {
            copy.terminated = true;
            break;
        }
        copy.text += c;
    }
    return copy;
}

// The editor lock: an open-file-description lock of the generation word's
// first byte in the backing file. The kernel drops it however its holder
// ends, so an odd generation with nobody holding the lock is an editor that
// died mid-write.
struct flock generation_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = HEADER_GENERATION;
    lock.l_len = 1;
    return lock;
}

constexpr std::chrono::seconds EDIT_PATIENCE{1};

// Waits a little longer each round, while another editor finishes.
void back_off(unsigned round) {
    if (round < 64) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

bool editor_at_work(int file) {
    if (file < 0) return false;
    struct flock lock = generation_lock(F_WRLCK);
    // A failed query says nothing: take the editor for alive and wait.
    if (::fcntl(file, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

class editor_lock {
public:
    explicit editor_lock(int file) : file_(file) {
        if (file_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + EDIT_PATIENCE;
        for (unsigned round = 0;; ++round) {
            struct flock lock = generation_lock(F_WRLCK);
            if (::fcntl(file_, F_OFD_SETLK, &lock) == 0) return;
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                fail(errno, std::string("cannot lock the header for editing: ") + std::strerror(errno));
            }
            if (std::chrono::steady_clock::now() > deadline) fail(EAGAIN, "another editor holds the header");
            back_off(round);
        }
    }
    ~editor_lock() {
        if (file_ < 0) return;
        struct flock lock = generation_lock(F_UNLCK);
        ::fcntl(file_, F_OFD_SETLK, &lock);
    }
    editor_lock(const editor_lock&) = delete;
    editor_lock& operator=(const editor_lock&) = delete;

private:
    int file_;
};

std::atomic_ref<uint32_t> generation_of(const header_area& area) { return std::atomic_ref<uint32_t>(*area.generation); }

// A copy of the whole text of one generation: the generation was even and
// the same before and after the copy. An odd generation whose editor is gone
// is taken as it stands (the text may be torn; the next edit mends it).
stored_text read_text(const header_area& area) {
    if (area.generation == nullptr) return copy_text(area.text, false);
    const auto deadline = std::chrono::steady_clock::now() + EDIT_PATIENCE;
    for (unsigned round = 0;; ++round) {
        // [HEADER_PUBLISH] pairs with the release store that ends an edit
        // in store_text, so the text of that generation is visible.
        const uint32_t before = generation_of(area).load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            stored_text copy = copy_text(area.text, true);
            // [HEADER_BEGIN] pairs with the release fence after the odd
            // store in store_text: a byte of a later edit seen in the copy
            // makes the generation below differ.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (generation_of(area).load(std::memory_order_relaxed) == before) {
                copy.generation = before;
                return copy;
            }
        } else if (!editor_at_work(area.file)) {
            // The editor we saw may only have finished, and the next one may
            // begin while we copy: the copy counts only if the word stayed and
            // still nobody holds the lock after it (an editor locks before
            // its first store and unlocks after its last).
            stored_text copy = copy_text(area.text, true);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (generation_of(area).load(std::memory_order_relaxed) == before && !editor_at_work(area.file)) {
                copy.generation = before;
                return copy;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) fail(EAGAIN, "the header stayed under edit");
        back_off(round);
    }
}

// Stores TEXT (compacted, known to fit) and its zero byte. In a region, the
// caller holds the editor lock.
void store_text(const header_area& area, const std::string& text) {
    if (area.generation == nullptr) {
        std::memcpy(area.text, text.c_str(), text.size() + 1);
        return;
    }
    auto generation = generation_of(area);
    // Only editors store the word, and we are the one: a relaxed load. An odd
    // value left by an editor that died stays odd until this edit ends.
    const uint32_t writing = generation.load(std::memory_order_relaxed) | 1u;
    generation.store(writing, std::memory_order_relaxed);
    // [HEADER_BEGIN] the odd word is visible before any byte below.
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i <= text.size(); ++i) {
        std::atomic_ref<char>(area.text[i]).store(i < text.size() ? text[i] : '\0', std::memory_order_relaxed);
    }
    // [HEADER_PUBLISH] the whole text, then the even word.
    generation.store(writing + 1, std::memory_order_release);
}

void parse_text(const stored_text& stored, pugi::xml_document& doc) {
    if (stored.text.empty()) fail(EINVAL, "the XML area is empty");
    check_well_formed(stored.text);
    const pugi::xml_parse_result result =
        doc.load_buffer(stored.text.data(), stored.text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) fail(EBADMSG, std::string("not well-formed XML: ") + result.description());
    if (!doc.document_element()) fail(EBADMSG, "no root element");
}

// Reads the header, applies CHANGE to its document and stores the result,
// unless it is the text already stored. Holds the editor lock throughout, so
// no other editor's change is lost between the read and the store.
template <class Change>
void edit(const header_area& area, Change change) {
    const editor_lock lock(area.file);
    const stored_text current = read_text(area);
    pugi::xml_document doc;
    parse_text(current, doc);
    change(doc);
    const std::string next = compact_fitting(serialize_element(doc.document_element()));
    if (current.terminated && next == current.text) return;
    store_text(area, next);
}

template <class Integer>
std::optional<Integer> decimal(std::string_view text) {
    Integer value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<int32_t> int32_attribute(const pugi::xml_node& element, const char* name) {
    const pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) return std::nullopt;
    return decimal<int32_t>(attribute.value());
}

constexpr const char* DESCRIPTION = "description";
constexpr const char* CHANNEL = "channel";
constexpr const char* EVENT = "event";

// The description element: the first child of the root of that name.
pugi::xml_node description_element(const pugi::xml_document& doc) { return doc.document_element().child(DESCRIPTION); }

void read_description(const pugi::xml_document& doc, stream_description& d) {
    const pugi::xml_node element = description_element(doc);
    if (!element) return;
    d.described = true;
    d.format_text = element.attribute("format").value();
    d.details.format = format_named(d.format_text).value_or(item_format::unknown);
    d.details.type = element.attribute("type").value();
    d.details.source_id = element.attribute("source_id").value();
    for (const pugi::xml_node& channel : element.children(CHANNEL))
        d.details.channels.push_back({channel.attribute("label").value(), channel.attribute("unit").value()});
    for (const pugi::xml_node& event : element.children(EVENT)) {
        if (const std::optional<int32_t> code = int32_attribute(event, "code"))
            d.details.events.push_back({*code, event.attribute("label").value()});
    }
}

// A field of a description as given: UTF-8 that XML 1.0 carries as it is.
void check_field(std::string_view value, const char* what) {
    for (size_t i = 0; i < value.size();) {
        const size_t length = utf8_sequence_length(value.substr(i));
        if (length == 0) fail(EINVAL, std::string(what) + " is not valid UTF-8");
        i += length;
    }
    if (xml_characters(value) != value) fail(EINVAL, std::string(what) + " holds a character a header cannot carry");
}

void check_details(const pugi::xml_document& doc, const stream_details& details) {
    const pugi::xml_node stream = first_stream(doc);
    const std::optional<int32_t> items = int32_attribute(stream.child("data"), "items");
    const std::optional<int32_t> item_size = int32_attribute(stream.child("item_size"), "value");
    if (details.format != item_format::unknown && item_size != format_bytes(details.format)) {
        fail(EINVAL, std::string("items of format ") + format_name(details.format) + " take " +
                         std::to_string(format_bytes(details.format)) + " bytes; the header says " +
                         (item_size ? std::to_string(*item_size) : std::string("none")));
    }
    if (!details.channels.empty() && items != static_cast<int32_t>(details.channels.size())) {
        fail(EINVAL, std::to_string(details.channels.size()) + " channels described; the header says " +
                         (items ? std::to_string(*items) : std::string("no number of")) + " items");
    }
    check_field(details.type, "the stream type");
    check_field(details.source_id, "the source id");
    for (const channel_description& channel : details.channels) {
        check_field(channel.label, "a channel label");
        check_field(channel.unit, "a channel unit");
    }
    std::set<int32_t> codes;
    for (const event_label& event : details.events) {
        if (event.code == 0) fail(EINVAL, "event code 0 marks nothing and takes no label");
        if (!codes.insert(event.code).second)
            fail(EINVAL, "event code " + std::to_string(event.code) + " is labelled twice");
        check_field(event.label, "an event label");
    }
}

// Replaces DOC's description by DETAILS (none when empty), after the
// elements the walk reads.
void write_description(pugi::xml_document& doc, const stream_details& details) {
    check_details(doc, details);
    pugi::xml_node root = doc.document_element();
    while (const pugi::xml_node old = root.child(DESCRIPTION)) root.remove_child(old);
    if (details.empty()) return;
    pugi::xml_node element = root.append_child(DESCRIPTION);
    if (details.format != item_format::unknown) set_attribute(element, "format", format_name(details.format));
    if (!details.type.empty()) set_attribute(element, "type", details.type);
    if (!details.source_id.empty()) set_attribute(element, "source_id", details.source_id);
    for (const channel_description& channel : details.channels) {
        pugi::xml_node c = element.append_child(CHANNEL);
        set_attribute(c, "label", channel.label);
        set_attribute(c, "unit", channel.unit);
    }
    for (const event_label& event : details.events) {
        pugi::xml_node e = element.append_child(EVENT);
        set_attribute(e, "code", std::to_string(event.code));
        set_attribute(e, "label", event.label);
    }
}

// The offset walk over DOC into D's record. It takes elements by position,
// never by name: the reserved block and the file sample under the root, the
// stream count and the sample under the file sample, and the first five
// children of each stream under the sample. A failure is kept in D, with the
// words stored before it.
void walk_offsets(const pugi::xml_document& doc, stream_description& d) {
    TQVOFFSETS& offsets = d.offsets;
    int32_t* const words = &offsets.OFFSET;
    static_assert(sizeof(TQVOFFSETS) == (3 + STREAM_FIELDS * MAX_STREAMS_IN_OFFSETS) * sizeof(int32_t));
    // Word W of the record := VALUE; the words stored form a prefix of the record.
    auto store = [&](int32_t* word, int32_t value) {
        *word = value;
        d.offsets_filled = std::max(d.offsets_filled, static_cast<int>(word - words) + 1);
    };
    try {
        const pugi::xml_node root = doc.document_element();
        store(&offsets.OFFSET, 0);
        store(&offsets._RESERVED, offsets.OFFSET);
        store(&offsets.OFFSET, wrapping_add(offsets.OFFSET, bytes_of(child_at(root, RESERVED))));
        store(&offsets._STREAM_COUNT, offsets.OFFSET);
        const pugi::xml_node filesample = child_at(root, FILESAMPLE);
        store(&offsets.OFFSET, wrapping_add(offsets.OFFSET, bytes_of(child_at(filesample, STREAM_COUNT))));

        // Streams past the record's ten entries are walked into a scratch
        // entry, so OFFSET still counts them and their fields are still checked.
        int32_t beyond_record[STREAM_FIELDS] = {};
        int index = 0;
        for (const pugi::xml_node& stream : child_at(filesample, SAMPLE).children()) {
            int32_t* const entry = index < MAX_STREAMS_IN_OFFSETS ? &offsets._SAMPLE[index]._TIMESTAMP : beyond_record;
            for (int field = 0; field < STREAM_FIELDS; ++field) {
                if (entry == beyond_record) {
                    entry[field] = offsets.OFFSET;
                } else {
                    store(entry + field, offsets.OFFSET);
                }
                store(&offsets.OFFSET, wrapping_add(offsets.OFFSET, bytes_of(child_at(stream, field))));
            }
            ++index;
        }
    } catch (const header_error& e) {
        d.offsets_code = e.code;
        d.offsets_error = e.what();
    }
}

stream_description description_of(const pugi::xml_document& doc) {
    stream_description d;
    const pugi::xml_node sample = child_or_none(child_or_none(doc.document_element(), FILESAMPLE), SAMPLE);
    d.stream_count = static_cast<int>(std::distance(sample.children().begin(), sample.children().end()));
    walk_offsets(doc, d);
    const pugi::xml_node stream = first_stream(doc);
    if (!stream) return d;
    d.has_stream = true;
    d.name = stream.attribute("name").value();
    if (const pugi::xml_attribute rate = stream.attribute("sampling_rate")) d.sampling_rate = rate.value();
    d.items = int32_attribute(stream.child("data"), "items");
    d.item_size = int32_attribute(stream.child("item_size"), "value");
    read_description(doc, d);
    return d;
}

}  // namespace

header_area header_area::in_region(void* region, int file) {
    auto* bytes = static_cast<uint8_t*>(region);
    header_area area(reinterpret_cast<char*>(bytes + offsetof(TREGIONHEADER, XML)));
    area.generation = reinterpret_cast<uint32_t*>(bytes + HEADER_GENERATION);
    area.file = file;
    return area;
}

pugi::xml_node first_stream(const pugi::xml_document& doc) { return find_element(doc, "stream"); }

namespace {

// The default header, serialised (not yet compacted).
std::string default_header(int32_t rate, const char* base_name) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("streamsample");
    append_element(root, "reserved", "24");
    pugi::xml_node filesample = append_element(root, "filesample");
    append_element(filesample, "stream_count", "4");
    pugi::xml_node sample = append_element(filesample, "sample");
    pugi::xml_node stream = append_element(sample, "stream");
    std::string name = xml_characters(narrow_to_utf8(base_name != nullptr ? base_name : ""));
    set_attribute(stream, "name", name);
    set_attribute(stream, "sampling_rate", std::to_string(rate));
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
    return serialised;
}

}  // namespace

void CREATEXMLHEADER(int32_t SR, const char* NAME, char* TOSTR) { XMLTOSTR(default_header(SR, NAME).c_str(), TOSTR); }

bool create_default_header(const header_area& area, int32_t rate, const char* base_name) {
    const std::string text = compact_fitting(default_header(rate, base_name));
    const editor_lock lock(area.file);
    // Another opener may have written it while we waited for the lock.
    if (std::atomic_ref<char>(area.text[0]).load(std::memory_order_relaxed) != 0) return false;
    store_text(area, text);
    return true;
}

void SETNODEATTRIBUTE(pugi::xml_document& DOC, std::string_view SNODE, std::string_view SATTR, std::string_view VAL) {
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

std::string serialize_element(const pugi::xml_node& root) {
    std::string out;
    write_node(out, root, 0);
    return out;
}

int32_t XMLTOSTR(const char* SX, char* SX0) {
    const std::string text = compact_fitting(SX);
    std::memcpy(SX0, text.c_str(), text.size() + 1);
    return static_cast<int32_t>(text.size());
}

parsed_header parse_stream_header(const header_area& area) {
    parsed_header header;
    try {
        stored_text stored = read_text(area);
        header.terminated = stored.terminated;
        header.generation = stored.generation;
        header.text = std::move(stored.text);
        pugi::xml_document doc;
        parse_text({header.text, header.terminated, 0}, doc);
        header.description = description_of(doc);
    } catch (const header_error& e) {
        header.error_code = e.code;
        header.error = e.what();
    }
    return header;
}

stream_description describe_stream(const header_area& area) {
    parsed_header header = parse_stream_header(area);
    if (header.error_code != 0) throw header_error(header.error_code, header.error);
    return std::move(header.description);
}

pugi::xml_document parse_header(const header_area& area) {
    pugi::xml_document doc;
    parse_text(read_text(area), doc);
    return doc;
}

void set_datasize(const header_area& area, int32_t items, int32_t item_size) {
    edit(area, [&](pugi::xml_document& doc) { SETHEADERDATASIZE(doc, items, item_size); });
}

void set_samplerate(const header_area& area, int32_t rate) {
    edit(area,
         [&](pugi::xml_document& doc) { SETNODEATTRIBUTE(doc, "stream", "sampling_rate", std::to_string(rate)); });
}

void fill_offsets(const header_area& area, TQVOFFSETS& offsets) { fill_offsets(parse_stream_header(area), offsets); }

void replace_header(const header_area& area, std::string_view text) {
    const stored_text next{std::string(text), true, 0};
    pugi::xml_document doc;
    parse_text(next, doc);
    if (next.text.size() + 1 > XML_AREA_SIZE)
        fail(ENOSPC, std::to_string(text.size()) + " bytes do not fit in the XML area");
    const editor_lock lock(area.file);
    const stored_text current = read_text(area);
    if (current.terminated && current.text == next.text) return;
    store_text(area, next.text);
}

void fill_offsets(const parsed_header& header, TQVOFFSETS& offsets) {
    if (header.error_code != 0) throw header_error(header.error_code, header.error);
    const stream_description& d = header.description;
    // The walk stores into the record word by word and stops at its
    // failure: the words it had not reached keep what the caller had.
    std::memcpy(&offsets, &d.offsets, static_cast<size_t>(d.offsets_filled) * sizeof(int32_t));
    if (d.offsets_code != 0) throw header_error(d.offsets_code, d.offsets_error);
}

std::optional<int64_t> stream_description::rate() const {
    if (!sampling_rate) return std::nullopt;
    return decimal<int64_t>(*sampling_rate);
}

std::optional<int32_t> stream_description::sample_size() const {
    if (offsets_code != 0) return std::nullopt;
    return offsets.OFFSET;
}

const char* format_name(item_format format) {
    switch (format) {
        case item_format::int8: return "int8";
        case item_format::int16: return "int16";
        case item_format::int32: return "int32";
        case item_format::float32: return "float32";
        case item_format::string: return "string";
        case item_format::unknown: break;
    }
    return "";
}

std::optional<item_format> format_named(std::string_view name) {
    for (item_format f :
         {item_format::int8, item_format::int16, item_format::int32, item_format::float32, item_format::string})
        if (name == format_name(f)) return f;
    return std::nullopt;
}

int32_t format_bytes(item_format format) {
    switch (format) {
        case item_format::int8:
        case item_format::string: return 1;
        case item_format::int16: return 2;
        case item_format::int32:
        case item_format::float32: return 4;
        case item_format::unknown: break;
    }
    return 0;
}

item_format stream_description::format() const {
    if (details.format == item_format::unknown || item_size != format_bytes(details.format))
        return item_format::unknown;
    return details.format;
}

bool stream_description::channels_match() const {
    return !details.channels.empty() && items == static_cast<int32_t>(details.channels.size());
}

uint32_t header_generation(const header_area& area) {
    if (area.generation == nullptr) return 0;
    // [HEADER_PUBLISH] pairs with the release store that ends an edit.
    return std::atomic_ref<uint32_t>(*area.generation).load(std::memory_order_acquire);
}

namespace {

// An edit that writes a description: a result too long for the area is
// refused saying how many channels it carried.
template <class Change>
void edit_described(const header_area& area, const stream_details& details, Change change) {
    try {
        edit(area, change);
    } catch (const header_error& e) {
        if (e.code != ENOSPC) throw;
        fail(ENOSPC, "a description of " + std::to_string(details.channels.size()) + " channels and " +
                         std::to_string(details.events.size()) + " event labels does not fit in the XML area (" +
                         std::to_string(XML_AREA_SIZE - 1) + " bytes of text); nothing was written: " + e.what());
    }
}

}  // namespace

void set_description(const header_area& area, const stream_details& details) {
    edit_described(area, details, [&](pugi::xml_document& doc) { write_description(doc, details); });
}

void set_stream_header(const header_area& area, int32_t items, int32_t item_size, std::optional<int32_t> rate,
                       const stream_details& details) {
    edit_described(area, details, [&](pugi::xml_document& doc) {
        SETHEADERDATASIZE(doc, items, item_size);
        if (rate) SETNODEATTRIBUTE(doc, "stream", "sampling_rate", std::to_string(*rate));
        write_description(doc, details);
    });
}

}  // namespace quorvel
