// The stream header: the XML document in a region's XML area that tells
// readers the stream's name, its sampling rate and the byte layout of its
// samples. The stored text is a fixed format, byte for byte: the compacted
// serialisation of the document, UTF-8, then a zero byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "dataformat.h"
#include "stream_error.h"

namespace quorvel {

// A header operation that failed. `code` is what the C interface reports
// through errno: EINVAL for an empty header, EBADMSG for text that is not a
// well-formed header (malformed XML, a missing element, a "bytes" value that
// is not a decimal 32-bit integer), ENOSPC for a text that would not fit in
// the XML area.
class header_error : public stream_error {
public:
    using stream_error::stream_error;
};

// Builds the default header (sampling rate SR, stream name NAME taken as
// narrow text: valid UTF-8 as such, any other byte as the Latin-1 character of
// that code) and stores it at TOSTR, an XML area of XML_AREA_SIZE bytes. A
// name too long for the area is shortened at a character boundary until the
// text fits. Nothing is written if building fails.
void CREATEXMLHEADER(int32_t SR, const char* NAME, char* TOSTR);

// Sets attribute SATTR to VAL on the root (SNODE empty) or on the first
// descendant element named exactly SNODE. Throws header_error (EBADMSG) when
// there is no such element; the document is then unchanged.
void SETNODEATTRIBUTE(pugi::xml_document& DOC, std::string_view SNODE, std::string_view SATTR,
                      std::string_view VAL);

// First "item_size"/"value" := ITEM_SIZE, first "data"/"items" := ITEMS,
// "data"/"bytes" := ITEMS * ITEM_SIZE and first "stream"/"bytes" := that + 16,
// all in wrapping 32-bit arithmetic.
void SETHEADERDATASIZE(pugi::xml_document& DOC, int32_t ITEMS, int32_t ITEM_SIZE);

// The element ROOT serialised as the header writer does: CR LF and two spaces
// per level before each element, attributes ordered by name length then
// character code, values escaped.
std::string serialize_element(const pugi::xml_node& ROOT);

// Compacts serialised text (drops CR, LF and space outside tags) and copies it
// with its zero byte into the XML area SX0 in one copy. Returns the number of
// text bytes. Throws header_error (ENOSPC), writing nothing, when the result
// would not fit in XML_AREA_SIZE bytes.
int32_t XMLTOSTR(const char* SX, char* SX0);

// The three operations behind the exported header functions, on an XML area
// of XML_AREA_SIZE bytes. Each throws header_error on failure; the edits then
// leave the area byte for byte, and the walk leaves the fields it already
// filled. The walk fills at most ten streams; OFFSET still counts the rest.
void set_datasize(char* area, int32_t items, int32_t item_size);
void set_samplerate(char* area, int32_t rate);
void fill_offsets(const char* area, TQVOFFSETS& offsets);

// The header text of an area as a document; throws header_error. Exposed for
// the tool, which shows what a header yields without changing it.
pugi::xml_document parse_header(const char* area);

}  // namespace quorvel
