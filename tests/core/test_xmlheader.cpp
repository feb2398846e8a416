/*
 * Checks the XML header of a stream through its whole life: creation, edits, the walk that turns
 * element sizes into field offsets, the optional description of format, channels and event labels,
 * and the decoding of records under it. Most tests put a text into an Area, a buffer filled with
 * marker bytes, run an operation on it and compare the exact text, single attributes or the bytes
 * behind the text. Failures arrive as header_error, which error_code turns into a number, and a
 * refused operation must leave the area byte for byte as it was. The region tests also follow a
 * generation word that moves with each rewrite. The decoder tests pass the result of
 * describe_stream to a sample_decoder and feed it records built by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "regionlayout.h"
#include "sample_items.h"
#include "uxmlheader_document.h"

namespace quorvel {
namespace {

// Not zero, so an area filled with it has no terminator, and a record filled with it shows which
// of its fields an operation has written.
constexpr char MARKER = '\x5A';

// What CREATEXMLHEADER writes for "MarkerStream" at rate 50, 307 bytes. The stream's 16 bytes are
// its four 4-byte fields plus 0 bytes of data. The attributes stand in the order the serialiser
// gives them, shorter names first, so the comparison can be exact.
const std::string DEFAULT_TEXT =
    "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample>"
    "<stream name=\"MarkerStream\" bytes=\"16\" sampling_rate=\"50\"><timestamp bytes=\"4\"/>"
    "<event bytes=\"4\"/><data_items bytes=\"4\"/><item_size bytes=\"4\" value=\"0\"/>"
    "<data bytes=\"0\" items=\"0\"/></stream></sample></filesample></streamsample>";

// The default text after an item size of 4 and a rate of 256. It is one byte longer, 308, for the
// third digit of the rate; the data stays at 0 bytes because there are still 0 items.
const std::string MARKER_STREAM_TEXT =
    "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample>"
    "<stream name=\"MarkerStream\" bytes=\"16\" sampling_rate=\"256\"><timestamp bytes=\"4\"/>"
    "<event bytes=\"4\"/><data_items bytes=\"4\"/><item_size bytes=\"4\" value=\"4\"/>"
    "<data bytes=\"0\" items=\"0\"/></stream></sample></filesample></streamsample>";

// A table row: what goes in and what must come out.
struct TextCase {
    const char* input;
    const char* expected;
};

// The default header's text minus the 12 bytes of "MarkerStream".
constexpr size_t DEFAULT_TEXT_WITHOUT_NAME = 295;

// A header area with known contents. A fresh one is all marker bytes and therefore unterminated;
// copying and comparing it covers the whole area, which is how the tests show that a failed
// operation wrote nothing at all.
struct Area {
    Area() { bytes.fill(MARKER); }
    // TEXT and its zero byte, the rest of the area left as marker bytes.
    explicit Area(std::string_view text) : Area() {
        // TEXT must be shorter than the area, since its zero byte goes to index text.size(). A
        // test that needs a full area without a zero copies the bytes itself.
        std::copy(text.begin(), text.end(), bytes.begin());
        bytes[text.size()] = '\0';
    }
    char* data() { return bytes.data(); }
    // Stops at the first zero or, without one, at the end of the area, so an unterminated area
    // gives all its bytes.
    std::string text() const {
        const auto zero = std::find(bytes.begin(), bytes.end(), '\0');
        return std::string(bytes.begin(), zero);
    }
    // True when every byte from FROM to the end of the area is a marker byte.
    bool marker_from(size_t from) const {
        return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                           [](char c) { return c == MARKER; });
    }
    std::array<char, XML_AREA_SIZE> bytes;
};

Area default_area(const char* name = "MarkerStream", int32_t rate = 50) {
    Area area;
    CREATEXMLHEADER(rate, name, area.data());
    return area;
}

// Runs OPERATION and returns the code of the header_error it throws, or 0 when it throws nothing.
// Other exceptions pass through and fail the test, so a 0 does mean success.
int error_code(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const header_error& error) {
        return error.code;
    }
    return 0;
}

// Parses the area afresh and returns the attribute of the first element of that name, in document
// order, below the root. A missing element or attribute gives "", as pugixml's null handles do, so
// "" alone does not tell absent from empty. The value is copied into the string before the
// document goes away.
std::string attribute(char* area, const char* element, const char* name) {
    const pugi::xml_document doc = parse_header(area);
    return doc.document_element()
        .find_node([&](const pugi::xml_node& node) { return std::string_view(node.name()) == element; })
        .attribute(name)
        .value();
}

// Builds a header with one stream for each entry, named s0, s1 and so on, the entry being the
// "bytes" of its data element. The stream's own "bytes" stays at 16 whatever the data size: the
// offsets come from the inner elements, not from that sum.
std::string stream_header(const std::vector<std::string>& stream_data_bytes) {
    std::string text = "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample>";
    for (size_t i = 0; i < stream_data_bytes.size(); ++i) {
        text += "<stream name=\"s" + std::to_string(i) +
                "\" bytes=\"16\" sampling_rate=\"50\">"
                "<timestamp bytes=\"4\"/><event bytes=\"4\"/><data_items bytes=\"4\"/>"
                "<item_size bytes=\"4\" value=\"4\"/><data bytes=\"" +
                stream_data_bytes[i] + "\" items=\"2\"/></stream>";
    }
    return text + "</sample></filesample></streamsample>";
}

TQVOFFSETS filled_record() {
    TQVOFFSETS record;
    std::memset(&record, MARKER, sizeof record);
    return record;
}

// True when the entries from FROM to the last of the ten still hold marker bytes. FROM may be 0 to
// 10; with 10 there is nothing left to compare.
bool entries_untouched(const TQVOFFSETS& record, int from) {
    const TQVOFFSETS fresh = filled_record();
    return std::memcmp(&record._SAMPLE[from], &fresh._SAMPLE[from],
                       sizeof(TSAMPLEOFFSETS) * static_cast<size_t>(10 - from)) == 0;
}

// EXPECTED is in the order the fields lie in a sample: timestamp, event, data_items, item_size,
// data. The offset of item_size is kept in _ITEM_TYPE.
void expect_entry(const TSAMPLEOFFSETS& entry, std::array<int32_t, 5> expected) {
    EXPECT_EQ(entry._TIMESTAMP, expected[0]);
    EXPECT_EQ(entry._EVENT, expected[1]);
    EXPECT_EQ(entry._DATA_ITEMS, expected[2]);
    EXPECT_EQ(entry._ITEM_TYPE, expected[3]);
    EXPECT_EQ(entry._DATA, expected[4]);
}

// The 307 bytes of text take indices 0 to 306 and the zero takes 307, so the marker bytes must
// begin at 308: creation does not clear the rest of the area.
TEST(CreateHeader, DefaultTextIsExactAndNothingFollowsItsZero) {
    Area area = default_area();
    ASSERT_EQ(DEFAULT_TEXT.size(), 307u);
    EXPECT_EQ(area.text(), DEFAULT_TEXT);
    EXPECT_EQ(area.bytes[307], '\0');
    EXPECT_TRUE(area.marker_from(308));
}

TEST(CreateHeader, MarkerStreamEditsGiveExactText) {
    Area area = default_area();
    set_datasize(area.data(), 0, 4);
    set_samplerate(area.data(), 256);
    ASSERT_EQ(MARKER_STREAM_TEXT.size(), 308u);
    EXPECT_EQ(area.text(), MARKER_STREAM_TEXT);
    EXPECT_TRUE(area.marker_from(309));
}

// The 15 breaks are one before each of the 11 elements and one before each of the 4 end tags that
// stand on a line of their own: stream, sample, filesample and streamsample. The area holds the
// compact form, so compacting the serialised one must give the stored text back.
TEST(Serialise, DefaultHeaderHasFifteenLineBreaksAndCompactsToStoredText) {
    Area area = default_area();
    const std::string serialised = serialize_element(parse_header(area.data()).document_element());
    size_t line_breaks = 0;
    // Each search starts 2 bytes further on, past the pair just counted.
    for (size_t at = serialised.find("\r\n"); at != std::string::npos; at = serialised.find("\r\n", at + 2)) {
        ++line_breaks;
    }
    EXPECT_EQ(line_breaks, 15u);
    EXPECT_TRUE(serialised.starts_with("\r\n<streamsample>\r\n  <reserved bytes=\"24\"/>\r\n  <filesample>"));
    EXPECT_NE(serialised.find("\r\n        <item_size bytes=\"4\" value=\"0\"/>\r\n"), std::string::npos);
    EXPECT_TRUE(serialised.ends_with("</sample>\r\n  </filesample>\r\n</streamsample>"));

    Area copy;
    EXPECT_EQ(XMLTOSTR(serialised.c_str(), copy.data()), 307);
    EXPECT_EQ(copy.text(), DEFAULT_TEXT);
    EXPECT_TRUE(copy.marker_from(308));
}

// Shorter names come first and equal lengths go by byte value, so "B" (0x42) stands before "a"
// (0x61) and "bb" before "zz". The order does not depend on the order in a parsed text or on that
// of the insertions below.
TEST(Serialise, AttributesOrderedByLengthThenByteCode) {
    const TextCase cases[] = {
        {"<r zz=\"1\" b=\"2\" bb=\"3\" a=\"4\" B=\"5\"/>", "\r\n<r B=\"5\" a=\"4\" b=\"2\" bb=\"3\" zz=\"1\"/>"},
        {"<r><c sampling_rate=\"1\" bytes=\"2\" name=\"n\"/></r>",
         "\r\n<r>\r\n  <c name=\"n\" bytes=\"2\" sampling_rate=\"1\"/>\r\n</r>"},
    };
    for (const TextCase& c : cases) {
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(c.input));
        EXPECT_EQ(serialize_element(doc.document_element()), c.expected) << c.input;
    }

    pugi::xml_document doc;
    doc.append_child("r");
    // The empty element name addresses the root. Setting "bb" a second time replaces its value
    // rather than adding a second attribute, which would not be well-formed.
    for (const char* name : {"zz", "a", "bb", "B", "b"}) SETNODEATTRIBUTE(doc, "", name, name);
    SETNODEATTRIBUTE(doc, "", "bb", "changed");
    EXPECT_EQ(serialize_element(doc.document_element()), "\r\n<r B=\"B\" a=\"a\" b=\"b\" bb=\"changed\" zz=\"zz\"/>");
}

// Outside tags, blanks and line breaks go but a tab stays: " \tone two\r\n" becomes "\tonetwo".
// Between < and > everything stays, even a line break between attributes or a blank before the >.
// The result is the length without the zero byte.
TEST(Compaction, DropsBlanksOutsideTagsOnly) {
    const TextCase cases[] = {
        {"\r\n<a b=\"x y\">\r\n  <c d=\"1\"/>\r\n</a>", "<a b=\"x y\"><c d=\"1\"/></a>"},
        {" \tone two\r\n", "\tonetwo"},
        {"<a\r\nb=\"1\" >  </a>", "<a\r\nb=\"1\" ></a>"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        Area area;
        EXPECT_EQ(XMLTOSTR(c.input, area.data()), static_cast<int32_t>(std::strlen(c.expected)));
        EXPECT_EQ(area.text(), c.expected);
        EXPECT_TRUE(area.marker_from(std::strlen(c.expected) + 1));
    }
}

// One byte of the area is needed for the zero, so XML_AREA_SIZE - 1 characters are the most that
// fit, and one more gives ENOSPC with not a byte written.
TEST(Compaction, RefusesTextThatDoesNotFitAndWritesNothing) {
    struct Case {
        size_t length;
        int code;
    };
    for (const Case& c : {Case{XML_AREA_SIZE - 1, 0}, Case{XML_AREA_SIZE, ENOSPC}, Case{XML_AREA_SIZE + 500, ENOSPC}}) {
        const std::string text(c.length, 'x');
        Area area;
        int32_t length = -1;
        // The leading line break and blanks are dropped by the compaction. The first case passes
        // although its input is longer than the area, so the limit applies to the compacted length
        // and not to that of the input.
        EXPECT_EQ(error_code([&] { length = XMLTOSTR(("\r\n  " + text).c_str(), area.data()); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(length, static_cast<int32_t>(c.length));
            EXPECT_EQ(area.text(), text);
        } else {
            EXPECT_TRUE(area.marker_from(0));
        }
    }
}

// Tab, CR and LF are stored as character references because an XML parser turns raw ones in an
// attribute into blanks, and the name would come back changed.
TEST(CreateHeader, NameCharactersAreEscapedAndSurviveEdits) {
    const TextCase cases[] = {
        {"a&b", "a&amp;b"},
        {"a<b", "a&lt;b"},
        {"a\"b", "a&quot;b"},
        {"a>b c", "a&gt;b c"},
        {"a\tb", "a&#x9;b"},
        {"a\rb", "a&#xD;b"},
        {"a\nb", "a&#xA;b"},
        {" two  spaces ", " two  spaces "},
        {"", ""},
        {"&<>\"\t\r\n", "&amp;&lt;&gt;&quot;&#x9;&#xD;&#xA;"},
    };
    for (const TextCase& c : cases) {
        Area area = default_area(c.input);
        const std::string stored_name = std::string("name=\"") + c.expected + "\" bytes=\"16\"";
        EXPECT_NE(area.text().find(stored_name), std::string::npos) << area.text();
        // The text grows by the escaped length, not by that of the name: "a&b" is 3 bytes, is
        // stored as the 7 of "a&amp;b", and gives 295 + 7 = 302.
        EXPECT_EQ(area.text().size(), DEFAULT_TEXT_WITHOUT_NAME + std::strlen(c.expected));
        EXPECT_EQ(attribute(area.data(), "stream", "name"), c.input);

        set_samplerate(area.data(), 50);
        EXPECT_NE(area.text().find(stored_name), std::string::npos) << area.text();
        EXPECT_EQ(attribute(area.data(), "stream", "name"), c.input);
    }
}

// Well-formed UTF-8 is kept as it is. In the other cases each byte of the ill-formed sequence is
// taken as a Latin-1 character and encoded on its own: 0xE9 becomes C3 A9, and the overlong C0 AF
// becomes C3 80 C2 AF. The stored header is thus valid UTF-8 whatever bytes the name had.
TEST(CreateHeader, NarrowNameIsStoredAsUtf8) {
    const TextCase cases[] = {
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},                                                               // well-formed, kept
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // 3- and 4-byte forms kept
        {"caf\xE9", "caf\xC3\xA9"},                                          // Latin-1 byte
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                    // overlong '/'
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},                        // surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},            // above U+10FFFF
        {"\xE2\x82x", "\xC3\xA2\xC2\x82x"},                                  // cut-off sequence
        {"\xFF\x80", "\xC3\xBF\xC2\x80"},                                    // stray bytes
    };
    for (const TextCase& c : cases) {
        Area area = default_area(c.input);
        EXPECT_NE(area.text().find(std::string("name=\"") + c.expected + "\""), std::string::npos) << c.expected;
        EXPECT_EQ(attribute(area.data(), "stream", "name"), c.expected);
    }
}

// A name that does not fit is cut rather than refused, and the cut must fall between whole stored
// characters: half of a UTF-8 sequence or of "&quot;" would make the header unreadable. Every name
// here needs at least 9000 bytes once stored, more than the area has.
TEST(CreateHeader, HugeNameIsShortenedAtCharacterBoundaryToFillTheArea) {
    struct Case {
        std::string character;  // repeated to form the name
        std::string stored;     // its converted and escaped form in the text
        int count;
    };
    const Case cases[] = {
        {"\"", "&quot;", 9000},
        {"a", "a", 9000},
        {"\xC3\xA9", "\xC3\xA9", 5000},
        {"\xE9", "\xC3\xA9", 5000},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", 3000},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 3000},
    };
    for (const Case& c : cases) {
        std::string name;
        for (int i = 0; i < c.count; ++i) name += c.character;
        // The guard lies directly behind the area in the same struct, so a write past the end of
        // the area changes a guard byte instead of going unseen.
        struct {
            Area area;
            std::array<char, 256> guard;
        } region;
        region.guard.fill(MARKER);
        CREATEXMLHEADER(50, name.c_str(), region.area.data());

        EXPECT_TRUE(std::all_of(region.guard.begin(), region.guard.end(), [](char b) { return b == MARKER; }));
        const std::string text = region.area.text();
        ASSERT_LT(text.size(), XML_AREA_SIZE);
        // Together with the check above, this says that the text is as long as it can be: it fits
        // with its zero byte, and one more stored character would not.
        EXPECT_GT(text.size() + c.stored.size(), XML_AREA_SIZE - 1) << "one more character would still fit";
        const std::string kept = attribute(region.area.data(), "stream", "name");
        // The division rounds down, so the last check of the loop matters: the text size equals
        // 295 plus a whole number of stored characters only when none was cut. For the three-byte
        // euro sign the size must be 295 + 3k.
        const size_t kept_characters = (text.size() - DEFAULT_TEXT_WITHOUT_NAME) / c.stored.size();
        std::string expected;
        // Parsing turns "&quot;" back into one quote; the other characters come back in their
        // stored form, which for the byte 0xE9 is the converted C3 A9.
        for (size_t i = 0; i < kept_characters; ++i) expected += c.stored == "&quot;" ? "\"" : c.stored;
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(text.size(), DEFAULT_TEXT_WITHOUT_NAME + kept_characters * c.stored.size());
    }
}

// The data size is items times item size and the stream size is 16 more, both taken modulo 2^32
// and read as signed. 65536 x 65536 is 2^32, hence 0 and 16; INT32_MAX x 2 gives -2 and 14; and
// 2147483640 + 16 passes INT32_MAX and becomes -2147483640. None of this is an error for the edit.
TEST(EditHeader, DatasizeWrapsIn32Bits) {
    struct Case {
        int32_t items, item_size;
        const char *value, *data_items, *data_bytes, *stream_bytes;
    };
    const Case cases[] = {
        {3, 4, "4", "3", "12", "28"},
        {-1, 4, "4", "-1", "-4", "12"},
        {640, 4, "4", "640", "2560", "2576"},
        {65536, 65536, "65536", "65536", "0", "16"},
        {INT32_MAX, 2, "2", "2147483647", "-2", "14"},
        {1, INT32_MAX - 7, "2147483640", "1", "2147483640", "-2147483640"},
    };
    for (const Case& c : cases) {
        Area area = default_area();
        set_datasize(area.data(), c.items, c.item_size);
        EXPECT_EQ(attribute(area.data(), "item_size", "value"), c.value);
        EXPECT_EQ(attribute(area.data(), "item_size", "bytes"), "4");
        EXPECT_EQ(attribute(area.data(), "data", "items"), c.data_items);
        EXPECT_EQ(attribute(area.data(), "data", "bytes"), c.data_bytes);
        EXPECT_EQ(attribute(area.data(), "stream", "bytes"), c.stream_bytes);
        // The item count belongs to the "data" element alone; "data_items" describes the 4-byte
        // field of the sample and must not gain an attribute.
        EXPECT_EQ(attribute(area.data(), "data_items", "items"), "");
        EXPECT_NE(
            area.text().find(std::string("<data bytes=\"") + c.data_bytes + "\" items=\"" + c.data_items + "\"/>"),
            std::string::npos);
    }
}

// A negative rate is stored as given. Repeating the same two edits must leave the whole area
// equal, including the bytes behind the text.
TEST(EditHeader, SamplerateAndRepeatedEdits) {
    Area area = default_area();
    set_samplerate(area.data(), -5);
    EXPECT_NE(area.text().find("sampling_rate=\"-5\""), std::string::npos);

    set_datasize(area.data(), 3, 4);
    set_samplerate(area.data(), 1000);
    const Area once = area;
    set_datasize(area.data(), 3, 4);
    set_samplerate(area.data(), 1000);
    EXPECT_EQ(area.bytes, once.bytes);
}

// The walk adds up the "bytes" of the elements in order. 24 reserved bytes put the stream count at
// 24 and the first stream at 28; its fields follow at 32, 36 and 40 and its data at 44. OFFSET
// ends as the size of the whole sample: 44 without items, and 44 + 640 x 4 = 2604 for a full one.
TEST(Offsets, DefaultHeaderAndFullSample) {
    Area area = default_area();
    TQVOFFSETS record = filled_record();
    fill_offsets(area.data(), record);
    EXPECT_EQ(record.OFFSET, 44);
    EXPECT_EQ(record._RESERVED, 0);
    EXPECT_EQ(record._STREAM_COUNT, 24);
    expect_entry(record._SAMPLE[0], {28, 32, 36, 40, 44});
    EXPECT_TRUE(entries_untouched(record, 1));

    set_datasize(area.data(), 640, 4);
    record = filled_record();
    fill_offsets(area.data(), record);
    EXPECT_EQ(record.OFFSET, 2604);
    expect_entry(record._SAMPLE[0], {28, 32, 36, 40, 44});
    EXPECT_TRUE(entries_untouched(record, 1));
}

// The walk gives the same offsets for any spacing and attribute order and, being a reader, leaves
// the text alone.
TEST(Offsets, IndentedReorderedHeaderReadsLikeCompactAndIsWrittenBackCompact) {
    const std::string indented =
        "\r\n<streamsample>\r\n  <reserved bytes=\"24\"/>\n  <filesample>\n\t<stream_count bytes=\"4\" />\r\n"
        "    <sample>\r\n      <stream sampling_rate=\"50\"\r\n  bytes=\"16\" name=\"MarkerStream\">\r\n"
        "        <timestamp bytes=\"4\"/> <event bytes=\"4\"/> <data_items bytes=\"4\"/>\r\n"
        "        <item_size value=\"0\" bytes=\"4\"/>\r\n        <data items=\"0\" bytes=\"0\"></data>\r\n"
        "      </stream>\r\n    </sample>\r\n  </filesample>\r\n</streamsample>\r\n";
    Area area(indented);
    TQVOFFSETS record = filled_record();
    fill_offsets(area.data(), record);
    EXPECT_EQ(record.OFFSET, 44);
    EXPECT_EQ(record._STREAM_COUNT, 24);
    expect_entry(record._SAMPLE[0], {28, 32, 36, 40, 44});
    EXPECT_EQ(area.text(), indented);

    // These are the values the header already has, yet the text changes: the edit writes the
    // compact form with its own attribute order, and that differs from what was stored.
    set_datasize(area.data(), 0, 0);
    EXPECT_EQ(area.text(), DEFAULT_TEXT);
}

// The first stream takes 16 + 8 bytes from 28, so the second starts at 52 and has its data at 68,
// and the sample ends at 76. After the edits the first stream has 5 x 2 = 10 bytes of data and 26
// in all, while the text of the second must be unchanged.
TEST(Offsets, TwoStreamsAndEditsOfTheFirstOnly) {
    Area area(stream_header({"8", "8"}));
    TQVOFFSETS record = filled_record();
    fill_offsets(area.data(), record);
    expect_entry(record._SAMPLE[0], {28, 32, 36, 40, 44});
    expect_entry(record._SAMPLE[1], {52, 56, 60, 64, 68});
    EXPECT_EQ(record.OFFSET, 76);
    EXPECT_TRUE(entries_untouched(record, 2));

    set_datasize(area.data(), 5, 2);
    set_samplerate(area.data(), 99);
    const std::string second_stream =
        "<stream name=\"s1\" bytes=\"16\" sampling_rate=\"50\"><timestamp bytes=\"4\"/>"
        "<event bytes=\"4\"/><data_items bytes=\"4\"/><item_size bytes=\"4\" value=\"4\"/>"
        "<data bytes=\"8\" items=\"2\"/></stream>";
    const std::string first_stream =
        "<stream name=\"s0\" bytes=\"26\" sampling_rate=\"99\"><timestamp bytes=\"4\"/>"
        "<event bytes=\"4\"/><data_items bytes=\"4\"/><item_size bytes=\"4\" value=\"2\"/>"
        "<data bytes=\"10\" items=\"5\"/></stream>";
    EXPECT_NE(area.text().find(first_stream + second_stream), std::string::npos) << area.text();
}

// A record has room for ten entries. Two more streams still count towards the size, 28 + 12 x 16 =
// 220, but nothing may be written for them; the arrays on both sides of the record would show a
// store outside it.
TEST(Offsets, StreamsBeyondTheTenthAreCountedButNotStored) {
    struct {
        std::array<char, 64> before;
        TQVOFFSETS record;
        std::array<char, 64> after;
    } guarded;
    std::memset(&guarded, MARKER, sizeof guarded);
    Area area(stream_header(std::vector<std::string>(12, "0")));
    fill_offsets(area.data(), guarded.record);

    EXPECT_EQ(guarded.record.OFFSET, 28 + 12 * 16);
    for (int i = 0; i < 10; ++i) {
        const int32_t start = 28 + 16 * i;
        expect_entry(guarded.record._SAMPLE[i], {start, start + 4, start + 8, start + 12, start + 16});
    }
    auto is_marker = [](char b) { return b == MARKER; };
    EXPECT_TRUE(std::all_of(guarded.before.begin(), guarded.before.end(), is_marker));
    EXPECT_TRUE(std::all_of(guarded.after.begin(), guarded.after.end(), is_marker));

    std::string bad = stream_header(std::vector<std::string>(12, "0"));
    // rfind picks the data element of the twelfth stream. Its missing "bytes" must still fail the
    // walk, so streams that are not stored are checked all the same.
    bad.replace(bad.rfind("<data bytes=\"0\""), 15, "<data size=\"0\"");
    Area bad_area(bad);
    EXPECT_EQ(error_code([&] { fill_offsets(bad_area.data(), guarded.record); }), EBADMSG);
}

// The number must be plain decimal with an optional minus and fit in 32 bits; leading zeros are
// fine. The sums wrap: -8 gives -8 + 4 + 16 = 12, and 2147483647 + 20 ends at INT32_MIN + 19.
TEST(Offsets, BytesMustBeDecimal32BitIntegers) {
    struct Case {
        const char* reserved;  // the whole attribute list of "reserved"
        int code;
        int32_t offset;  // OFFSET after the walk (or where it stopped)
    };
    const Case cases[] = {
        {"bytes=\"+4\"", EBADMSG, 0},
        {"bytes=\" 4\"", EBADMSG, 0},
        {"bytes=\"4 \"", EBADMSG, 0},
        {"bytes=\"\"", EBADMSG, 0},
        {"bytes=\"-\"", EBADMSG, 0},
        {"bytes=\"0x10\"", EBADMSG, 0},
        {"bytes=\"4.0\"", EBADMSG, 0},
        {"bytes=\"2147483648\"", EBADMSG, 0},
        {"bytes=\"-2147483649\"", EBADMSG, 0},
        {"size=\"24\"", EBADMSG, 0},
        {"bytes=\"-8\"", 0, 12},
        {"bytes=\"0024\"", 0, 44},
        {"bytes=\"2147483647\"", 0, INT32_MIN + 19},
    };
    for (const Case& c : cases) {
        std::string text = DEFAULT_TEXT;
        text.replace(text.find("bytes=\"24\""), 10, c.reserved);
        Area area(text);
        TQVOFFSETS record = filled_record();
        EXPECT_EQ(error_code([&] { fill_offsets(area.data(), record); }), c.code) << c.reserved;
        // The walk has already set OFFSET and _RESERVED to 0 when it reads the first size, so
        // these two are written even in the failing cases, while the fields after them keep their
        // marker bytes.
        EXPECT_EQ(record.OFFSET, c.offset) << c.reserved;
        EXPECT_EQ(record._RESERVED, 0);
        if (c.code != 0) {
            const TQVOFFSETS fresh = filled_record();
            EXPECT_EQ(record._STREAM_COUNT, fresh._STREAM_COUNT) << "written after the failure";
            EXPECT_TRUE(entries_untouched(record, 0));
        }
    }
}

// An empty area has a code of its own, EINVAL, apart from the EBADMSG of a text that cannot be
// read. The failure comes before the walk starts, so here OFFSET keeps its marker bytes too.
TEST(Failures, EmptyAreaFailsEverywhereAndChangesNothing) {
    Area area("");
    const Area before = area;
    TQVOFFSETS record = filled_record();
    EXPECT_EQ(error_code([&] { set_datasize(area.data(), 1, 4); }), EINVAL);
    EXPECT_EQ(error_code([&] { set_samplerate(area.data(), 10); }), EINVAL);
    EXPECT_EQ(error_code([&] { fill_offsets(area.data(), record); }), EINVAL);
    EXPECT_EQ(area.bytes, before.bytes);
    EXPECT_TRUE(entries_untouched(record, 0));
    EXPECT_EQ(record.OFFSET, filled_record().OFFSET);
}

TEST(Failures, BadHeadersLeaveTheAreaByteForByte) {
    // The three texts made here rename one element and stay well-formed, so the operations that do
    // not look for that name still succeed.
    std::string without_data = DEFAULT_TEXT;
    without_data.replace(without_data.find("<data "), 6, "<datum ");
    std::string without_stream = DEFAULT_TEXT;
    without_stream.replace(without_stream.find("<stream "), 8, "<Stream ");
    without_stream.replace(without_stream.find("</stream>"), 9, "</Stream>");
    std::string without_item_size = DEFAULT_TEXT;
    without_item_size.replace(without_item_size.find("<item_size"), 10, "<item_sizes");
    // The stream has the two elements that set_datasize changes, so both edits work, but its first
    // child has no "bytes" and the walk fails there.
    const std::string without_timestamp =
        "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/>"
        "<sample><stream><item_size/><data/></stream></sample></filesample></streamsample>";

    // The edits look elements up by name, the walk takes them by position.
    struct Case {
        std::string text;
        // The error code expected from each operation, 0 for success.
        int datasize, samplerate, walk;
    };
    const Case cases[] = {
        {DEFAULT_TEXT.substr(0, 200), EBADMSG, EBADMSG, EBADMSG},
        {"just text", EBADMSG, EBADMSG, EBADMSG},
        {"<streamsample><reserved bytes=\"24\"></streamsample>", EBADMSG, EBADMSG, EBADMSG},
        {"<streamsample><reserved bytes=\"24\"/></streamsample>", EBADMSG, EBADMSG, EBADMSG},
        {"<a/><b/>", EBADMSG, EBADMSG, EBADMSG},
        {std::string(XML_AREA_SIZE, '<'), EBADMSG, EBADMSG, EBADMSG},  // no zero byte at all
        {without_data, EBADMSG, 0, 0},
        {without_item_size, EBADMSG, 0, 0},
        {without_stream, EBADMSG, EBADMSG, 0},
        {without_timestamp, 0, 0, EBADMSG},
    };
    for (const Case& c : cases) {
        Area before;
        // Copied by hand because one text is as long as the area: it gets no zero byte, and the
        // Area constructor would write one past the end.
        std::copy(c.text.begin(), c.text.end(), before.bytes.begin());
        if (c.text.size() < XML_AREA_SIZE) before.bytes[c.text.size()] = '\0';
        const std::pair<int, std::function<void(char*)>> operations[] = {
            {c.datasize, [](char* area) { set_datasize(area, 1, 4); }},
            {c.samplerate, [](char* area) { set_samplerate(area, 10); }},
            {c.walk,
             [](char* area) {
                 TQVOFFSETS record = filled_record();
                 fill_offsets(area, record);
             }},
        };
        for (const auto& [code, operation] : operations) {
            Area area = before;
            EXPECT_EQ(error_code([&] { operation(area.data()); }), code) << c.text.substr(0, 100);
            // An edit that succeeds is meant to change the area, so it is compared only after a
            // failure.
            if (code != 0) {
                EXPECT_EQ(area.bytes, before.bytes) << c.text.substr(0, 100);
            }
        }
    }
}

// The item_size and data elements exist here, but the stream does not. The edit must find all it
// needs before it changes the first of them, or the document would be left half edited.
TEST(Failures, MissingStreamLeavesTheDocumentUnchanged) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<r><item_size value=\"9\"/><data items=\"9\"/></r>"));
    const std::string before = serialize_element(doc.document_element());
    EXPECT_EQ(error_code([&] { SETHEADERDATASIZE(doc, 1, 4); }), EBADMSG);
    EXPECT_EQ(error_code([&] { SETNODEATTRIBUTE(doc, "stream", "bytes", "1"); }), EBADMSG);
    EXPECT_EQ(serialize_element(doc.document_element()), before);
}

// The long name is cut so that the text fills the area to its last usable byte. Going from 50 to
// 123456 needs 4 more bytes and is refused; 12 has as many digits as 50 and still fits.
TEST(Failures, EditThatOverflowsTheAreaIsRefused) {
    Area area = default_area(std::string(9000, 'a').c_str());
    ASSERT_EQ(area.text().size(), XML_AREA_SIZE - 1);
    const Area before = area;
    EXPECT_EQ(error_code([&] { set_samplerate(area.data(), 123456); }), ENOSPC);
    EXPECT_EQ(error_code([&] { set_datasize(area.data(), 1000, 1000); }), ENOSPC);
    EXPECT_EQ(area.bytes, before.bytes);

    set_samplerate(area.data(), 12);  // same length still fits
    EXPECT_EQ(area.text().size(), XML_AREA_SIZE - 1);
}

// The compaction drops blanks and line breaks outside tags, and a CDATA section may hold raw < and
// >. The rewrite must therefore store such content in a form that survives both. The content comes
// back as one text, its CR LF read as a single LF as XML prescribes.
TEST(HostileHeader, CharacterDataIsWrittenSoTheTextParsesAgain) {
    std::string text = DEFAULT_TEXT;
    text.replace(text.find("<reserved bytes=\"24\"/>"), 22,
                 "<reserved bytes=\"24\">a b&amp;&gt;\r\n<![CDATA[<x> y]]></reserved>");
    Area area(text);
    set_samplerate(area.data(), 7);
    const pugi::xml_document doc = parse_header(area.data());
    EXPECT_STREQ(doc.document_element().child("reserved").child_value(), "a b&>\n<x> y");
    TQVOFFSETS record = filled_record();
    fill_offsets(area.data(), record);
    EXPECT_EQ(record.OFFSET, 44);
}

// The default text with its first occurrence of FROM replaced by TO.
std::string default_with(const std::string& from, const std::string& to) {
    std::string text = DEFAULT_TEXT;
    const size_t at = text.find(from);
    // A FROM that does not occur is a mistake in the test itself, so it stops the run.
    if (at == std::string::npos) std::abort();
    return text.replace(at, from.size(), to);
}

// Texts that are not well-formed XML 1.0 although every element the three
// operations need is in place: all three fail with EBADMSG, the area stays
// byte for byte and the caller's record is untouched.
TEST(Failures, NotWellFormedTextFailsEveryOperationAndChangesNothing) {
    // Left open after the name so that the replacement keeps the other attributes of the tag.
    const std::string stream_tag = "<stream name=\"MarkerStream\"";
    struct Case {
        const char* what;
        std::string text;
    };
    // Each case spoils one thing and leaves the rest of the header usable, so a failure can only
    // come from the check of the text. A document type declaration is refused as such, even when
    // it declares the entity that the text uses.
    const Case cases[] = {
        {"duplicate attribute", default_with("<reserved bytes=\"24\"", "<reserved bytes=\"24\" bytes=\"24\"")},
        {"second root", DEFAULT_TEXT + "<streamsample/>"},
        {"text after the root", DEFAULT_TEXT + "tail"},
        {"undefined entity", default_with(stream_tag, "<stream name=\"&nope;\"")},
        {"raw < in an attribute", default_with(stream_tag, "<stream name=\"a<b\"")},
        {"raw & in an attribute", default_with(stream_tag, "<stream name=\"a&b\"")},
        {"byte that is not UTF-8", default_with(stream_tag, "<stream name=\"caf\xE9\"")},
        {"overlong UTF-8", default_with(stream_tag, "<stream name=\"\xC0\xAF\"")},
        {"UTF-8 surrogate", default_with(stream_tag, "<stream name=\"\xED\xA0\x80\"")},
        {"reference to U+0000", default_with(stream_tag, "<stream name=\"&#0;\"")},
        {"reference to a surrogate", default_with(stream_tag, "<stream name=\"&#xD800;\"")},
        {"reference to U+0001", default_with(stream_tag, "<stream name=\"&#x1;\"")},
        {"reference beyond U+10FFFF", default_with(stream_tag, "<stream name=\"&#x110000;\"")},
        {"raw control character", default_with(stream_tag,
                                               "<stream name=\"a\x01"
                                               "b\"")},
        {"U+FFFE as UTF-8", default_with(stream_tag, "<stream name=\"\xEF\xBF\xBE\"")},
        {"unquoted attribute", default_with("<reserved bytes=\"24\"", "<reserved bytes=24")},
        {"mismatched end tag", default_with("</sample>", "</samples>")},
        {"attribute without a value", default_with("<filesample>", "<filesample checked>")},
        {"]]> in character data", default_with("<filesample>", "<filesample>]]>")},
        {"declaration after the start", default_with("<filesample>", "<filesample><?xml version=\"1.0\"?>")},
        {"comment with --", default_with("<filesample>", "<filesample><!-- a -- b -->")},
        {"document type declaration",
         "<!DOCTYPE streamsample [<!ATTLIST reserved bytes CDATA \"24\">]>" + DEFAULT_TEXT},
        {"entity declared in the document type",
         default_with(stream_tag, "<stream name=\"&e;\"").insert(0, "<!DOCTYPE streamsample [<!ENTITY e \"x\">]>")},
    };
    for (const Case& c : cases) {
        const Area before(c.text);
        Area area = before;
        EXPECT_EQ(error_code([&] { set_datasize(area.data(), 1, 4); }), EBADMSG) << c.what;
        EXPECT_EQ(error_code([&] { set_samplerate(area.data(), 10); }), EBADMSG) << c.what;
        TQVOFFSETS record = filled_record();
        EXPECT_EQ(error_code([&] { fill_offsets(area.data(), record); }), EBADMSG) << c.what;
        EXPECT_EQ(area.bytes, before.bytes) << c.what;
        const TQVOFFSETS fresh = filled_record();
        // The whole record is compared, OFFSET included: a text that is not well-formed is refused
        // before the walk begins, unlike a bad "bytes" value, which stops it on the way.
        EXPECT_EQ(std::memcmp(&record, &fresh, sizeof record), 0) << c.what;
        // parse_stream_header does not throw for such a text: it reports the code in its result
        // and still hands over the text as stored.
        const parsed_header header = parse_stream_header(area.data());
        EXPECT_EQ(header.error_code, EBADMSG) << c.what;
        EXPECT_EQ(header.text, c.text) << c.what;
    }
}

// What a conforming parser accepts is still accepted: references, an XML
// declaration, comments and processing instructions, blanks around the root.
TEST(Offsets, WellFormedVariantsStillWalk) {
    // None of these additions is an element, so the walk does not count them and the sample size
    // stays 44. The edit must also be able to write such a text back so that it parses again.
    const std::string variants[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + DEFAULT_TEXT,
        "<!-- a stream -->\r\n" + DEFAULT_TEXT + "\r\n<?done?>\n",
        default_with("name=\"MarkerStream\"", "name=\"&#x4D;&#10;&amp;&lt;&gt;&quot;&apos;\xF0\x9F\x98\x80\""),
        default_with("<filesample>", "<filesample ><!--x-->"),
    };
    for (const std::string& text : variants) {
        Area area(text);
        TQVOFFSETS record = filled_record();
        fill_offsets(area.data(), record);
        EXPECT_EQ(record.OFFSET, 44) << text;
        set_samplerate(area.data(), 9);
        EXPECT_EQ(attribute(area.data(), "stream", "sampling_rate"), "9") << text;
    }
}

// Stream names may hold any byte but zero. Those XML 1.0 cannot carry, not
// even as references, are stored as their control pictures (U+2401 ...) and
// U+FFFE, U+FFFF as U+FFFD; the stored header stays well-formed.
TEST(CreateHeader, ControlCharactersInTheNameKeepTheHeaderWellFormed) {
    // The bytes 1 to 255 in one name; zero is left out because it ends a C string.
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    // A control code c is stored as U+2400 + c, so 0x01 becomes U+2401, E2 90 81 in UTF-8, and
    // 0x1F becomes U+241F. XML allows 0x7F, which is kept, and tab, LF and CR can be carried as
    // references, so they come back unchanged.
    const TextCase cases[] = {
        {"a\x01z", "a\xE2\x90\x81z"},
        {"\x1F\x7F", "\xE2\x90\x9F\x7F"},
        {"\x08\x0B\x0C", "\xE2\x90\x88\xE2\x90\x8B\xE2\x90\x8C"},
        {"\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBF\xBD", "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
        {"\t\n\r", "\t\n\r"},
    };
    for (const TextCase& c : cases) {
        Area area = default_area(c.input);
        EXPECT_EQ(parse_stream_header(area.data()).error_code, 0) << area.text();
        EXPECT_EQ(attribute(area.data(), "stream", "name"), c.expected);
        set_samplerate(area.data(), 7);
        EXPECT_EQ(attribute(area.data(), "stream", "name"), c.expected);
    }
    Area area = default_area(every_byte.c_str());
    const parsed_header header = parse_stream_header(area.data());
    ASSERT_EQ(header.error_code, 0) << header.error;
    TQVOFFSETS record = filled_record();
    // The walk here takes the header that has already been parsed instead of the area.
    fill_offsets(header, record);
    EXPECT_EQ(record.OFFSET, 44);
}

// The generation word lets a reader notice a rewrite: it is odd while an edit writes and even
// again afterwards, so a finished edit moves it by 2. An edit whose resulting text equals the
// stored one must leave it alone, or readers would be told of a change that did not happen.
TEST(EditHeader, AnEditThatChangesNothingWritesNothing) {
    // A region header in memory; the generation word shows whether an edit
    // wrote (a write of the same text would not show in the text).
    TREGIONHEADER region{};
    CREATEXMLHEADER(50, "MarkerStream", region.XML);
    const header_area area = header_area::in_region(&region, -1);
    ASSERT_EQ(area.text, region.XML);
    // A reference into the region, so the checks below see what the edits do to the word itself.
    uint32_t& generation = region.RESERVED[HEADER_GENERATION_WORD];
    ASSERT_EQ(area.generation, &generation);

    set_samplerate(area, 50);
    set_datasize(area, 0, 0);
    EXPECT_EQ(generation, 0u) << "nothing written";
    EXPECT_EQ(std::string(region.XML), DEFAULT_TEXT);
    set_samplerate(area, 51);
    EXPECT_EQ(generation, 2u) << "one rewrite: odd while writing, even after";
    set_samplerate(area, 51);
    EXPECT_EQ(generation, 2u);

    // An editor that died in the middle leaves the word odd: readers take the
    // text as it stands, and the next edit makes the word even again.
    generation = 5;
    EXPECT_EQ(parse_stream_header(area).error_code, 0);
    set_samplerate(area, 52);
    // From the odd 5 the edit ends at 6, the next even number. Adding 2 as after a clean state
    // would give 7, and the header would look as if it were still being written.
    EXPECT_EQ(generation, 6u);
    EXPECT_EQ(attribute(area.text, "stream", "sampling_rate"), "52");
}

// The description covers the first stream, hence the name "s0", while stream_count counts all
// three. An empty area gives EINVAL in the result rather than as an exception.
TEST(ParsedHeader, GivesTheTextTheDocumentAndTheStreamCount) {
    Area area(stream_header({"8", "8", "0"}));
    const parsed_header header = parse_stream_header(area.data());
    EXPECT_EQ(header.error_code, 0);
    EXPECT_TRUE(header.terminated);
    EXPECT_EQ(header.text, area.text());
    EXPECT_EQ(header.description.stream_count, 3);
    EXPECT_EQ(header.description.name, "s0");

    Area empty("");
    EXPECT_EQ(parse_stream_header(empty.data()).error_code, EINVAL);
    // Marker bytes throughout: there is no zero to end the text, so it is taken as the whole area,
    // marked as not terminated, and then fails as XML.
    Area unterminated;
    const parsed_header endless = parse_stream_header(unterminated.data());
    EXPECT_FALSE(endless.terminated);
    EXPECT_EQ(endless.text.size(), XML_AREA_SIZE);
    EXPECT_EQ(endless.error_code, EBADMSG);
    EXPECT_EQ(endless.description.stream_count, 0);
}

// The description gives what it can read and leaves the rest empty: a value that is missing or not
// a decimal integer does not spoil the others, and a walk that fails still leaves the name, the
// rate and the items.
TEST(ParsedHeader, DescribesTheFirstStreamAndTheWalk) {
    struct Case {
        std::string text;
        bool has_stream;
        std::string name;
        // The attribute as stored, kept even when it is no integer: "2.5" stays here while rate
        // has no value.
        std::optional<std::string> rate_text;
        std::optional<int64_t> rate;
        std::optional<int32_t> items, item_size;
        int stream_count;
        // The size of the whole sample over all streams: for the data sizes 8, 8 and 0 it is 28 +
        // 3 x 16 + 16 = 92.
        std::optional<int32_t> sample_size;  // none: the walk fails
    };
    std::string no_rate = DEFAULT_TEXT;
    no_rate.erase(no_rate.find(" sampling_rate=\"50\""), 19);
    std::string odd_values = MARKER_STREAM_TEXT;
    odd_values.replace(odd_values.find("sampling_rate=\"256\""), 19, "sampling_rate=\"2.5\"");
    odd_values.replace(odd_values.find("items=\"0\""), 9, "items=\"x\"");
    std::string broken_walk = DEFAULT_TEXT;
    broken_walk.replace(broken_walk.find("<event bytes=\"4\"/>"), 19, "<event/>");
    const Case cases[] = {
        {DEFAULT_TEXT, true, "MarkerStream", "50", 50, 0, 0, 1, 44},
        {MARKER_STREAM_TEXT, true, "MarkerStream", "256", 256, 0, 4, 1, 44},
        {stream_header({"8", "8", "0"}), true, "s0", "50", 50, 2, 4, 3, 28 + 16 * 3 + 16},
        {no_rate, true, "MarkerStream", std::nullopt, std::nullopt, 0, 0, 1, 44},
        {odd_values, true, "MarkerStream", "2.5", std::nullopt, std::nullopt, 4, 1, 44},
        {broken_walk, true, "MarkerStream", "50", 50, 0, 0, 1, std::nullopt},
        {"<streamsample/>", false, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        Area area(c.text);
        const stream_description d = describe_stream(area.data());
        EXPECT_EQ(d.has_stream, c.has_stream) << c.text;
        EXPECT_EQ(d.name, c.name) << c.text;
        EXPECT_EQ(d.sampling_rate, c.rate_text) << c.text;
        EXPECT_EQ(d.rate(), c.rate) << c.text;
        EXPECT_EQ(d.items, c.items) << c.text;
        EXPECT_EQ(d.item_size, c.item_size) << c.text;
        EXPECT_EQ(d.stream_count, c.stream_count) << c.text;
        EXPECT_EQ(d.sample_size(), c.sample_size) << c.text;
        EXPECT_EQ(d.offsets_code != 0, !c.sample_size) << c.text;
        // The description's offsets are what the walk stores into a record.
        TQVOFFSETS record{};
        // One case makes the walk fail part of the way and one has no stream. The exception is
        // dropped because what counts is the record it leaves behind, which must match the
        // description's offsets even then.
        try {
            fill_offsets(area.data(), record);
        } catch (const header_error&) {
        }
        EXPECT_EQ(std::memcmp(&record, &d.offsets, sizeof record), 0) << c.text;
    }
    // A text that cannot be parsed has nothing to describe, so this throws, unlike a walk that
    // fails, which is reported in offsets_code.
    EXPECT_EQ(error_code([] { describe_stream(Area("<open>").data()); }), EBADMSG);
}

// A float32 description with labels Ch1, Ch2 and so on. set_stream_header accepts it only for
// 4-byte items and as many items as there are channels.
stream_details eeg_details(size_t channels) {
    stream_details details{item_format::float32, "EEG", "amp-7", {}};
    for (size_t i = 0; i < channels; ++i) details.channels.push_back({"Ch" + std::to_string(i + 1), "uV"});
    return details;
}

// The header a writer of 8 float32 channels declares, as one text.
std::string described_text(const std::string& item_size = "4", const std::string& items = "8",
                           const std::string& data_bytes = "32", const std::string& stream_bytes = "48") {
    // The arguments must agree with each other, as nothing is computed here: data_bytes is items
    // times item_size and stream_bytes is 16 more, 8 x 4 = 32 and 48 by default. In each channel
    // "unit" stands before "label" because the shorter name goes first.
    std::string channels;
    for (int i = 1; i <= 8; ++i) channels += "<channel unit=\"uV\" label=\"Ch" + std::to_string(i) + "\"/>";
    return "<streamsample><reserved bytes=\"24\"/><filesample><stream_count bytes=\"4\"/><sample>"
           "<stream name=\"MarkerStream\" bytes=\"" +
           stream_bytes +
           "\" sampling_rate=\"500\"><timestamp bytes=\"4\"/>"
           "<event bytes=\"4\"/><data_items bytes=\"4\"/><item_size bytes=\"4\" value=\"" +
           item_size +
           "\"/>"
           "<data bytes=\"" +
           data_bytes + "\" items=\"" + items +
           "\"/></stream></sample></filesample>"
           "<description type=\"EEG\" format=\"float32\" source_id=\"amp-7\">" +
           channels + "</description></streamsample>";
}

// The description is a sibling of filesample, behind the layout, so that a reader which knows only
// the layout computes the same offsets with or without it: 44 + 32 = 76 here.
TEST(Description, WrittenAfterTheLayoutWhichTheWalkAndTheEditsLeaveAsItIs) {
    Area area = default_area();
    set_stream_header(area.data(), 8, 4, 500, eeg_details(8));
    EXPECT_EQ(area.text(), described_text());
    stream_description d = describe_stream(area.data());
    EXPECT_TRUE(d.described);
    EXPECT_EQ(d.details, eeg_details(8));
    EXPECT_EQ(d.format(), item_format::float32);
    EXPECT_TRUE(d.channels_match());
    EXPECT_EQ(d.sample_size(), 44 + 32) << "the walk does not see the description";
    EXPECT_EQ(d.stream_count, 1);

    // The Parts' edits keep it: the rate, and an item count and size as a C
    // writer sets them (ds_XMLSetDatasize) after the description.
    set_samplerate(area.data(), 500);
    EXPECT_EQ(area.text(), described_text());
    // This edit changes the layout alone: 4 x 2 = 8 bytes of data and 24 for the stream. The
    // description then contradicts it, with a 4-byte format for 2-byte items and 8 channels for 4
    // items. The text is kept, while format() and channels_match() tell the reader not to rely on
    // it.
    set_datasize(area.data(), 4, 2);
    EXPECT_EQ(area.text(), described_text("2", "4", "8", "24"));
    d = describe_stream(area.data());
    EXPECT_EQ(d.format_text, "float32");
    EXPECT_EQ(d.format(), item_format::unknown) << "2-byte items are no float32: read by their size";
    EXPECT_FALSE(d.channels_match());
    EXPECT_EQ(d.details.channels.size(), 8u) << "as stored";
    EXPECT_EQ(d.sample_size(), 44 + 8);

    // Removing it gives back the text of a header that never had one.
    set_stream_header(area.data(), 0, 4, 256, {});
    EXPECT_EQ(area.text(), MARKER_STREAM_TEXT);
}

// A header without a description is an ordinary case, not an error: it reads as undescribed with
// an unknown format, and setting empty details on it must not even touch the bytes behind the
// text.
TEST(Description, HeadersWithoutOneReadAndEditAsBefore) {
    for (const std::string& text : {DEFAULT_TEXT, MARKER_STREAM_TEXT, stream_header({"8", "8"})}) {
        Area area(text);
        const Area before = area;
        const stream_description d = describe_stream(area.data());
        EXPECT_FALSE(d.described);
        EXPECT_EQ(d.format(), item_format::unknown);
        EXPECT_TRUE(d.details.empty());
        set_description(area.data(), {});
        EXPECT_EQ(area.bytes, before.bytes) << "an empty description writes nothing";
    }
}

// Fields that this code does not know are neither an error nor lost. The unknown filters element
// stands between the first and the second channel, so reading must go on past it to find all 8.
TEST(Description, AFutureVersionsFieldsAreReadWhereKnownAndKept) {
    std::string text = described_text();
    // The added attributes stand where the serialiser's order puts them, "version" between
    // "format" and "source_id" and "scale" after "label". Otherwise the edit would move them and
    // the exact comparison at the end would fail.
    text.replace(text.find("format=\"float32\""), 16, "format=\"float64\" version=\"2\"");
    text.replace(text.find("<channel unit=\"uV\" label=\"Ch1\"/>"), 32,
                 "<channel unit=\"uV\" label=\"Ch1\" scale=\"0.1\"/><filters><highpass hz=\"0.5\"/></filters>");
    Area area(text);
    stream_description d = describe_stream(area.data());
    EXPECT_TRUE(d.described);
    EXPECT_EQ(d.format_text, "float64");
    EXPECT_EQ(d.format(), item_format::unknown);
    EXPECT_EQ(d.details.type, "EEG");
    ASSERT_EQ(d.details.channels.size(), 8u);
    EXPECT_EQ(d.details.channels[0], (channel_description{"Ch1", "uV"}));
    set_samplerate(area.data(), 250);
    std::string edited = text;
    edited.replace(edited.find("sampling_rate=\"500\""), 19, "sampling_rate=\"250\"");
    EXPECT_EQ(area.text(), edited) << "every unknown field kept";
}

TEST(Description, RefusedWhenItDoesNotFitOrDoesNotMatchTheLayout) {
    // Labelled channels "Ch1" .. with unit "uV": how many fit with the default header.
    size_t fit = 0;
    // Adds one channel at a time until the text no longer fits, so fit ends as the largest count
    // that was accepted. The refused call must leave even the item count and the rate unwritten:
    // layout and description go in together or not at all.
    for (size_t channels = 1; channels <= 640; ++channels) {
        Area area = default_area();
        try {
            set_stream_header(area.data(), static_cast<int32_t>(channels), 4, 500, eeg_details(channels));
        } catch (const header_error& e) {
            EXPECT_EQ(e.code, ENOSPC);
            // The message has to name the channel count, so that the caller can see what was too
            // much.
            EXPECT_NE(std::string(e.what()).find(std::to_string(channels) + " channels"), std::string::npos)
                << e.what();
            EXPECT_EQ(area.text(), DEFAULT_TEXT) << "nothing written";
            EXPECT_TRUE(area.marker_from(DEFAULT_TEXT.size() + 1));
            break;
        }
        fit = channels;
        EXPECT_EQ(describe_stream(area.data()).details.channels.size(), channels);
    }
    std::printf("%zu channels labelled Ch1.. with unit uV fit beside the default header\n", fit);
    EXPECT_GT(fit, 200u);
    EXPECT_LT(fit, 640u);

    struct Case {
        int32_t items, item_size;
        stream_details details;
    };
    // Stream names with such bytes are converted and stored; in a description they are refused
    // with EINVAL. The control character, the cut-off UTF-8 sequence, the event code 0 and a code
    // given twice each spoil one otherwise valid set of details.
    stream_details bad_label = eeg_details(2);
    bad_label.channels[1].label = "a\x01";
    stream_details bad_utf8 = eeg_details(2);
    bad_utf8.source_id = "\xC3";
    stream_details code_zero = eeg_details(2);
    code_zero.events = {{0, "nothing"}};
    stream_details code_twice = eeg_details(2);
    code_twice.events = {{3, "go"}, {4, "stop"}, {3, "again"}};
    stream_details bad_event_label = eeg_details(2);
    bad_event_label.events = {{3, "g\x02o"}};
    // The first two rows have sound details that do not match the layout given with them; the
    // others match it and fail for their contents alone.
    const Case refused[] = {
        {8, 2, eeg_details(8)},  // float32 needs 4-byte items
        {4, 4, eeg_details(8)},  // 8 channels for 4 items
        {2, 4, bad_label},      {2, 4, bad_utf8}, {2, 4, code_zero}, {2, 4, code_twice}, {2, 4, bad_event_label},
    };
    for (const Case& c : refused) {
        Area area = default_area();
        EXPECT_EQ(error_code([&] { set_stream_header(area.data(), c.items, c.item_size, 500, c.details); }), EINVAL);
        EXPECT_EQ(area.text(), DEFAULT_TEXT);
    }
}

// Unset parts are left out of the text: an unknown format and an empty source_id give no
// attribute. Codes may be negative, and the labels are escaped like any other attribute, so the
// details read back equal.
TEST(Description, EventLabelsAfterTheChannelsEachCodeOnce) {
    Area area = default_area();
    stream_details details{item_format::unknown, "Markers", "", {}, {{-2, "rest"}, {1, "go & <cue>"}, {255, "stop"}}};
    set_stream_header(area.data(), 0, 4, 0, details);
    EXPECT_NE(area.text().find("<description type=\"Markers\"><event code=\"-2\" label=\"rest\"/>"
                               "<event code=\"1\" label=\"go &amp; &lt;cue&gt;\"/><event code=\"255\" label=\"stop\"/>"
                               "</description>"),
              std::string::npos)
        << area.text();
    EXPECT_EQ(describe_stream(area.data()).details, details);
    // One whose code is no decimal 32-bit integer is no label of any code.
    std::string text = area.text();
    text.replace(text.find("code=\"255\""), 10, "code=\"0xff\"");
    // 4294967294 has the same 32 bits as -2 but is out of range as a signed number. It must be
    // skipped rather than wrapped, and so must the hexadecimal code, which leaves one label of the
    // three.
    text.replace(text.find("code=\"-2\""), 9, "code=\"4294967294\"");
    Area other(text);
    EXPECT_EQ(describe_stream(other.data()).details.events, (std::vector<event_label>{{1, "go & <cue>"}}));
}

// set_stream_header changes the count, the size, the rate and the description, yet the word moves
// by 2 and not by 2 for each: it is one rewrite, so a reader cannot meet the new layout with the
// old description.
TEST(Description, AnEditInARegionMovesTheGenerationOnce) {
    TREGIONHEADER region{};
    uint32_t& generation = region.RESERVED[HEADER_GENERATION_WORD];
    CREATEXMLHEADER(50, "MarkerStream", region.XML);
    header_area area(region.XML);
    area.generation = &generation;
    const uint32_t before = header_generation(area);
    set_stream_header(area, 8, 4, 500, eeg_details(8));
    EXPECT_EQ(header_generation(area), before + 2);
    const parsed_header parsed = parse_stream_header(area);
    // The parsed header keeps the generation it was read under, so it can later be compared with
    // the word in the region.
    EXPECT_EQ(parsed.generation, before + 2);
    EXPECT_EQ(parsed.text, described_text());
    set_description(area, eeg_details(8));
    EXPECT_EQ(header_generation(area), before + 2) << "the same description writes nothing";
}

// A record carries its own item count and size, which may differ from those of the header. The
// decoder compares the two and says through the layout which of them it went by, or that the
// record's values cannot be right for the bytes it has.
TEST(Decoder, ARecordsOwnItemsAgainstTheHeaderItIsReadUnder) {
    Area area = default_area();
    set_stream_header(area.data(), 8, 4, 500, eeg_details(8));
    const sample_decoder decoder(describe_stream(area.data()));
    EXPECT_EQ(decoder.type(), item_type::float32);
    struct Case {
        int32_t items, item_size;
        uint32_t size;  // bytes the sample has
        record_layout layout;
        int32_t count;
        item_type type;
    };
    using enum record_layout;
    // The data starts at byte 44, so 76 bytes leave 32: room for 8 x 4 or 16 x 2, but not for 16 x
    // 4. In the last row, 38 bytes end inside the count field at 36 to 39, so the record's own
    // values cannot be used and the header decides.
    const Case cases[] = {
        {8, 4, 76, header, 8, item_type::float32},       // as declared
        {8, 4, 2604, header, 8, item_type::float32},     // a whole record
        {4, 4, 60, other, 4, item_type::float32},        // fewer items: by its own count, still float32
        {16, 2, 76, other, 16, item_type::int16},        // another size that fits: by its size
        {16, 4, 76, unreadable, 0, item_type::float32},  // more than the sample holds
        {8, 3, 76, unreadable, 0, item_type::float32},   // no item size of ours
        {-1, 4, 76, unreadable, 0, item_type::float32},
        {0, 0, 44, other, 0, item_type::int32},     // no items: an empty sample, said so
        {1, 4, 48, other, 1, item_type::float32},   // a marker record is no marker here: items declared
        {8, 4, 38, header, 8, item_type::float32},  // too short to hold its count and size: says nothing
    };
    for (const Case& c : cases) {
        TSTREAMSAMPLE record{};
        record.NITEMS = c.items;
        record.BUF.ITEM_SIZE = c.item_size;
        const sample_items r = decoder.decode(&record, c.size);
        EXPECT_EQ(r.layout, c.layout) << c.items << " x " << c.item_size << " in " << c.size;
        EXPECT_EQ(r.count, c.count) << c.items << " x " << c.item_size << " in " << c.size;
        EXPECT_EQ(r.type, c.type) << c.items << " x " << c.item_size << " in " << c.size;
        // The data pointer is the same in every case, also for an unreadable record; it is the
        // count of 0 that keeps a caller from reading there.
        EXPECT_EQ(r.data, reinterpret_cast<const uint8_t*>(&record) + 44);
    }
}

// Without a format the size decides: 1 byte is uint8, 2 is int16 and 4 is int32. A format of the
// same size refines that, and any other size is read as single bytes, so 3 items of 3 bytes give
// 9.
TEST(Decoder, ItemsOfEveryFormatAndTheRuleWithoutOne) {
    struct Case {
        int32_t items, item_size;
        item_format format;
        item_type type;
        int32_t count;
        std::vector<double> values;  // of the data bytes 0xFF 0x01 0x80 0x3F 0x00 0x00 0xC0 0x3F
    };
    // The same 8 bytes are read little-endian in each row. The first four are 0x3F8001FF, which as
    // a float is 1 + 511/2^23, and as two int16 values 0x01FF and 0x3F80.
    const Case cases[] = {
        {4, 1, item_format::unknown, item_type::uint8, 4, {255, 1, 128, 63}},
        {4, 1, item_format::int8, item_type::int8, 4, {-1, 1, -128, 63}},
        {2, 2, item_format::unknown, item_type::int16, 2, {0x01FF, 0x3F80}},
        {2, 4, item_format::unknown, item_type::int32, 2, {0x3F8001FF, 0x3FC00000}},
        {2, 4, item_format::float32, item_type::float32, 2, {1.0 + 511.0 / 8388608.0, 1.5}},
        {2, 4, item_format::int16, item_type::int32, 2, {0x3F8001FF, 0x3FC00000}},  // a format of another size: by size
        {1000, 4, item_format::unknown, item_type::int32, 640, {}},  // more than a record holds: what it holds
        {3, 3, item_format::unknown, item_type::uint8, 9, {255, 1, 128, 63}},  // no size of ours: the bytes
    };
    for (const Case& c : cases) {
        Area area = default_area();
        stream_details details;
        details.format = c.format;
        // set_stream_header refuses a format that does not match the item size. Such rows, and
        // those without a format, get the count and size alone, and the type then follows from the
        // size.
        if (c.format != item_format::unknown && format_bytes(c.format) == c.item_size)
            set_stream_header(area.data(), c.items, c.item_size, std::nullopt, details);
        else
            set_datasize(area.data(), c.items, c.item_size);
        const sample_decoder decoder(describe_stream(area.data()));
        EXPECT_EQ(decoder.type(), c.type) << c.items << " x " << c.item_size;
        EXPECT_EQ(decoder.count(), c.count) << c.items << " x " << c.item_size;
        TSTREAMSAMPLE record{};
        // Kept to the 640 items of 4 bytes that a record can hold, the count the decoder also
        // gives for a header that declares 1000. The record thus agrees with the header and is
        // decoded as one of its own.
        record.NITEMS = c.item_size == 3 ? 3 : std::min(c.items, 640);
        record.BUF.ITEM_SIZE = c.item_size;
        const uint8_t bytes[] = {0xFF, 0x01, 0x80, 0x3F, 0x00, 0x00, 0xC0, 0x3F};
        std::memcpy(record.BUF.BUFC, bytes, sizeof bytes);
        const sample_items items = decoder.decode(&record, sizeof record);
        EXPECT_EQ(items.layout, record_layout::header) << c.items << " x " << c.item_size;
        // Goes by the values listed, not by the count: a row may list none, or just the first
        // four.
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(items.value(static_cast<int32_t>(i)), c.values[i])
                << c.items << " x " << c.item_size << " item " << i;
    }
}

// A stream that declares no items may still carry a record with one 4-byte item. While that item
// is zero it is a marker whose meaning lies in EVENT; once it has a value it is data, and the
// record counts as one of another layout.
TEST(Decoder, TheMarkerRecordInAStreamWithoutItemsAndTexts) {
    Area area = default_area();
    const sample_decoder markers(describe_stream(area.data()));
    TSTREAMSAMPLE marker{};
    marker.NITEMS = 1;
    marker.BUF.ITEM_SIZE = 4;
    marker.EVENT = 42;
    EXPECT_EQ(markers.decode(&marker, sizeof marker).layout, record_layout::marker);
    EXPECT_EQ(markers.event_of(&marker, sizeof marker), 42);
    marker.BUF.BUFL[0] = 7;
    EXPECT_EQ(markers.decode(&marker, sizeof marker).layout, record_layout::other) << "an item that carries a value";

    stream_details text;
    text.format = item_format::string;
    set_stream_header(area.data(), 16, 1, std::nullopt, text);
    const sample_decoder texts(describe_stream(area.data()));
    EXPECT_EQ(texts.type(), item_type::text);
    TSTREAMSAMPLE record{};
    record.NITEMS = 16;
    record.BUF.ITEM_SIZE = 1;
    // 14 bytes: the 8 of the text, its zero, and 5 left over from an earlier text, which must not
    // show.
    std::memcpy(record.BUF.BUFC, "cue/left\0stale", 14);
    EXPECT_EQ(texts.decode(&record, sizeof record).text(), "cue/left") << "the text ends at its NUL";
    // 20 characters without a zero, more than the 16 items the record declares: the text must stop
    // at 16 rather than run on to the next zero.
    std::memset(record.BUF.BUFC, 'x', 20);
    EXPECT_EQ(texts.decode(&record, sizeof record).text(), std::string(16, 'x')) << "or at the item count";
}

// Here ill-formed bytes are replaced by U+FFFD, EF BF BD, and not read as Latin-1 as in stream
// names. A sequence that is merely cut short gives one replacement, while in an overlong form, a
// surrogate or a value past U+10FFFF each byte gives its own.
TEST(Decoder, IllFormedUtf8IsFoundAndReplaced) {
    const struct {
        std::string text, repaired;
    } cases[] = {
        {"cue/left", "cue/left"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x9C\x93 \xF0\x9F\x99\x82",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x9C\x93 \xF0\x9F\x99\x82"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xE2\x9C", "\xEF\xBF\xBD"},                                              // cut short: one maximal subpart
        {"\xF0\x9F\x99x", "\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        // A text is valid exactly when the repair leaves it unchanged, so the expected result
        // follows from the table.
        EXPECT_EQ(utf8_valid(c.text), c.text == c.repaired) << c.text;
        EXPECT_EQ(utf8_repaired(c.text), c.repaired) << c.text;
    }
}

}  // namespace
}  // namespace quorvel
