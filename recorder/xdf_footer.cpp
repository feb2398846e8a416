/*
 * Writes a stream's facts as StreamFooter XML and reads the recorder's own counts back out of such
 * XML. The two directions share element names as plain strings, so a name changed in one must
 * change in the other. What the writer leaves out, the parser turns into a default: zero, false or
 * an empty optional. A repair can pass parsed counts through the writer again, so both must agree
 * on what an absent element means.
 */
#include "xdf_footer.h"

#include <charconv>
#include <sstream>

#include <pugixml.hpp>

namespace quorvel::xdf {

std::string number_text(double value) {
    // The longest shortest-form double takes 24 characters, so 32 are enough. to_chars ignores the
    // locale and writes no terminating zero, hence the string is cut at result.ptr.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

namespace {

void add_text(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

}  // namespace

std::string footer_xml(const footer_facts& facts) {
    pugi::xml_document doc;
    pugi::xml_node info = doc.append_child("info");
    if (facts.first_stamp) add_text(info, "first_timestamp", number_text(*facts.first_stamp));
    if (facts.last_stamp) add_text(info, "last_timestamp", number_text(*facts.last_stamp));
    add_text(info, "sample_count", std::to_string(facts.sample_count));
    // Each offset with its uncertainty beside it, an element readers that
    // do not know it pass over.
    const footer_counts& c = facts.counts;
    pugi::xml_node offsets = info.append_child("clock_offsets");
    for (size_t i = 0; i < facts.clock_offsets.size(); ++i) {
        const clock_offset& o = facts.clock_offsets[i];
        pugi::xml_node offset = offsets.append_child("offset");
        add_text(offset, "time", number_text(o.collection_time));
        add_text(offset, "value", number_text(o.offset));
        // Uncertainties pair with offsets by index and may be fewer; offsets past their end get no
        // element, not a 0.
        if (i < c.offset_uncertainties.size()) add_text(offset, "uncertainty", number_text(c.offset_uncertainties[i]));
    }
    pugi::xml_node own = info.append_child("quorvel");
    add_text(own, "samples_seen", std::to_string(c.samples_seen));
    // Counts nobody kept (a footer repair wrote without a note of the
    // recorder's) are left out, not stated as 0.
    if (c.counts_known) {
        add_text(own, "keep_alives_skipped", std::to_string(c.keep_alives_skipped));
        add_text(own, "lost", std::to_string(c.lost));
        add_text(own, "torn", std::to_string(c.torn));
        add_text(own, "gap_count", std::to_string(c.gap_count));
        add_text(own, "other_layout", std::to_string(c.other_layout));
        if (c.texts_repaired != 0) add_text(own, "texts_repaired", std::to_string(c.texts_repaired));
        pugi::xml_node gaps = own.append_child("gaps");
        // The list is capped but gap_count is not: with 1500 gaps, 1000 at most are listed and
        // gap_count still says 1500.
        for (size_t i = 0; i < c.gaps.size() && i < MAX_LISTED_GAPS; ++i) {
            pugi::xml_node g = gaps.append_child("gap");
            add_text(g, "before", std::to_string(c.gaps[i].before));
            add_text(g, "lost", std::to_string(c.gaps[i].lost));
        }
    }
    if (c.repaired) add_text(own, "repaired", "true");
    if (c.last_number && !c.interim) add_text(own, "last_sample_number", std::to_string(*c.last_number));
    if (c.last_stored_number) add_text(own, "last_stored_number", std::to_string(*c.last_stored_number));
    if (c.interim) add_text(own, "interim", "true");
    std::ostringstream out;
    // Raw format adds no indentation or line breaks.
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

std::optional<footer_counts> parse_footer_counts(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
    // A child of a null node is null too, so a missing info element also ends in nullopt.
    const pugi::xml_node own = doc.child("info").child("quorvel");
    if (!own) return std::nullopt;
    footer_counts c;
    c.samples_seen = own.child("samples_seen").text().as_ullong();
    c.keep_alives_skipped = own.child("keep_alives_skipped").text().as_ullong();
    c.lost = own.child("lost").text().as_ullong();
    c.torn = own.child("torn").text().as_ullong();
    c.gap_count = own.child("gap_count").text().as_ullong();
    c.other_layout = own.child("other_layout").text().as_ullong();
    c.texts_repaired = own.child("texts_repaired").text().as_ullong();
    for (pugi::xml_node g : own.child("gaps").children("gap"))
        c.gaps.push_back({g.child("before").text().as_ullong(), g.child("lost").text().as_ullong()});
    for (pugi::xml_node o : doc.child("info").child("clock_offsets").children("offset")) {
        const pugi::xml_node u = o.child("uncertainty");
        // Stopping at the first offset without one keeps the indexes aligned: if only offsets 0
        // and 2 had uncertainties, skipping 1 would give it the value of 2.
        if (!u) break;
        c.offset_uncertainties.push_back(u.text().as_double());
    }
    c.repaired = own.child("repaired").text().as_bool();
    // Only a repaired footer can lack its counts, and the writer omits them together, so one
    // element tells for the group.
    c.counts_known = !c.repaired || own.child("keep_alives_skipped");
    c.interim = own.child("interim").text().as_bool();
    // Tested for presence, so that an absent number stays distinct from sample number 0.
    if (const pugi::xml_node last = own.child("last_sample_number")) c.last_number = last.text().as_ullong();
    if (const pugi::xml_node last = own.child("last_stored_number")) c.last_stored_number = last.text().as_ullong();
    return c;
}

}  // namespace quorvel::xdf
