// The stream header as an XML document: the operations of the header unit
// that take or give the document itself. Only the header unit, and the tests
// and fuzzers that look inside it, include this; every other client asks
// uxmlheader.h for plain values.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "uxmlheader.h"

namespace quorvel {

// The header as a document; throws header_error with parse_stream_header's
// error_code.
pugi::xml_document parse_header(const header_area& area);

// Sets attribute SATTR to VAL on the root (SNODE empty) or on the first
// descendant element named exactly SNODE. Throws header_error (EBADMSG) when
// there is no such element; the document is then unchanged.
void SETNODEATTRIBUTE(pugi::xml_document& DOC, std::string_view SNODE, std::string_view SATTR, std::string_view VAL);

// First "item_size"/"value" := ITEM_SIZE, first "data"/"items" := ITEMS,
// "data"/"bytes" := ITEMS * ITEM_SIZE and first "stream"/"bytes" := that + 16,
// all in wrapping 32-bit arithmetic.
void SETHEADERDATASIZE(pugi::xml_document& DOC, int32_t ITEMS, int32_t ITEM_SIZE);

// The element ROOT serialised as the header writer does: CR LF and two spaces
// per level before each element, attributes ordered by name length then
// character code, values escaped.
std::string serialize_element(const pugi::xml_node& root);

// The first element named "stream" in document order, which the edits
// change; empty when there is none.
pugi::xml_node first_stream(const pugi::xml_document& doc);

}  // namespace quorvel
