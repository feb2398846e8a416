#include "xdf_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "xdf_footer.h"
#include "xdf_format.h"
#include "xdf_writer.h"

namespace quorvel::xdf {

std::optional<uint64_t> stream_contents::recorded_last_number() const {
    if (events_of != 0) return std::nullopt;  // an events stream holds some samples of another
    if (note && note->last_stored_number) return *note->last_stored_number + (sample_count - samples_at_note);
    if (!first_number || sample_count == 0) return std::nullopt;
    return *first_number - 1 + sample_count;
}

std::optional<uint64_t> stream_contents::last_number() const {
    if (has_footer && counts && counts->last_number) return counts->last_number;
    return recorded_last_number();
}

std::vector<std::string> file_contents::streams_without_samples() const {
    std::vector<std::string> without;
    for (const std::string& asked : asked_streams)
        if (std::none_of(streams.begin(), streams.end(),
                         [&](const stream_contents& s) { return s.recorded_stream == asked; }))
            without.push_back(asked);
    return without;
}

// The pointer leads into the streams vector, so it holds only until another stream is added.
// read_contents looks the stream up afresh for each chunk.
stream_contents* file_contents::find(uint32_t id) {
    for (stream_contents& s : streams)
        if (s.id == id) return &s;
    return nullptr;
}

footer_facts recorded_facts(const stream_contents& s) {
    footer_facts facts;
    facts.first_stamp = s.first_stamp;
    facts.last_stamp = s.last_stamp;
    facts.sample_count = s.sample_count;
    facts.clock_offsets = s.clock_offsets;
    if (s.has_footer && s.counts) {
        facts.counts = *s.counts;
    } else if (s.note) {
        facts.counts = *s.note;
        facts.counts.interim = false;
        facts.counts.samples_seen += s.sample_count - s.samples_at_note;
    } else {
        facts.counts.samples_seen = s.sample_count;
        facts.counts.counts_known = false;
    }
    facts.counts.last_number = s.last_number();
    facts.counts.last_stored_number = s.recorded_last_number();
    return facts;
}

namespace {

// Why a chunk, or a field of it, cannot be read as the format says: nothing
// when it can. A fault ends the file's whole part before the chunk.
using fault = std::optional<std::string>;

// The file's bytes, read at positions that are checked against its end.
class cursor {
public:
    cursor(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    uint64_t position() const { return position_; }
    uint64_t left() const { return size_ - position_; }
    bool take(void* out, uint64_t n) {
        if (n > left()) return false;
        std::memcpy(out, data_ + position_, n);
        position_ += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > left()) return false;
        position_ += n;
        return true;
    }
    const uint8_t* here() const { return data_ + position_; }
    // A length field, into N; a fault when there is none here.
    fault length(uint64_t& n) {
        uint8_t width = 0;
        if (!take(&width, 1)) return "the file ends inside a length";
        n = 0;
        if (width == WIDTH_1 || width == WIDTH_4 || width == WIDTH_8) {
            if (!take(&n, width)) return "the file ends inside a length";
            return std::nullopt;
        }
        if (width == 0) return "a chunk whose first byte was never written (the recorder stopped while writing it)";
        return "no chunk starts here (length width " + std::to_string(width) + ")";
    }

private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

std::string text_of(const pugi::xml_node& info, const char* name) { return info.child(name).text().get(); }

fault read_stream_header(stream_contents& s, std::string_view xml) {
    s.header_xml = std::string(xml);
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return "a stream header that is no XML";
    const pugi::xml_node info = doc.child("info");
    s.name = text_of(info, "name");
    s.type = text_of(info, "type");
    s.channel_format = text_of(info, "channel_format");
    s.source_id = text_of(info, "source_id");
    s.channel_count = info.child("channel_count").text().as_uint();
    s.nominal_srate = info.child("nominal_srate").text().as_double();
    s.value_bytes = value_bytes_of(s.channel_format);
    const pugi::xml_node own = info.child("desc").child("quorvel");
    s.recorded_stream = text_of(own, "stream");
    if (const pugi::xml_node first = own.child("first_sample_number")) s.first_number = first.text().as_ullong();
    s.events_of = own.child("events_of").text().as_uint();
    s.recorded_file = text_of(own, "file");
    s.recorded_header = text_of(own, "header");
    if (s.value_bytes == 0 && s.channel_format != "string")
        return "stream " + std::to_string(s.id) + " has the unknown channel format \"" + s.channel_format + "\"";
    return std::nullopt;
}

// The samples of one chunk body (after the stream id).
fault read_samples(stream_contents& s, cursor body, bool keep_values) {
    constexpr const char* SHORT = "a samples chunk shorter than its count";
    uint64_t count = 0;
    if (fault f = body.length(count)) return f;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t flag = 0;
        if (!body.take(&flag, 1)) return SHORT;
        double stamp = 0;
        if (flag == STAMP_FOLLOWS) {
            if (!body.take(&stamp, STAMP_BYTES)) return SHORT;
        } else if (flag == NO_STAMP) {
            stamp = s.last_stamp.value_or(0) + (s.nominal_srate > 0 ? 1.0 / s.nominal_srate : 0);
        } else {
            return "a sample with the time stamp flag " + std::to_string(flag);
        }
        if (s.value_bytes != 0) {
            const uint64_t bytes = uint64_t{s.channel_count} * s.value_bytes;
            if (keep_values && bytes <= body.left()) s.values.append(reinterpret_cast<const char*>(body.here()), bytes);
            if (!body.skip(bytes)) return SHORT;
        } else {
            for (uint32_t c = 0; c < s.channel_count; ++c) {
                uint64_t n = 0;
                if (body.length(n)) return SHORT;
                if (keep_values && n <= body.left())
                    s.texts.emplace_back(reinterpret_cast<const char*>(body.here()), n);
                if (!body.skip(n)) return SHORT;
            }
        }
        if (!s.first_stamp) s.first_stamp = stamp;
        s.last_stamp = stamp;
        if (keep_values) s.stamps.push_back(stamp);
        ++s.sample_count;
    }
    if (body.left() != 0) return "a samples chunk longer than its samples";
    return std::nullopt;
}

// One function per chunk tag: each reads one chunk into CONTENTS, given the
// chunk's stream ID (tags that carry one) and what follows it as REST, or as
// the cursor CONTENT. A chunk counts wholly or not at all.

void read_file_header_chunk(file_contents& contents, std::string_view rest) {
    contents.file_header_xml = std::string(rest);
    pugi::xml_document doc;
    if (doc.load_buffer(rest.data(), rest.size()))
        for (const pugi::xml_node n : doc.child("info").child("quorvel").children("stream"))
            contents.asked_streams.emplace_back(n.text().get());
}

fault read_stream_header_chunk(file_contents& contents, uint32_t id, std::string_view rest) {
    if (contents.find(id) != nullptr) return "a second header for stream " + std::to_string(id);
    stream_contents s;
    s.id = id;
    if (fault f = read_stream_header(s, rest)) return f;
    contents.streams.push_back(std::move(s));
    return std::nullopt;
}

fault read_samples_chunk(file_contents& contents, uint32_t id, const cursor& content, bool keep_values) {
    stream_contents* s = contents.find(id);
    if (s == nullptr) return "samples of stream " + std::to_string(id) + ", which has no header before them";
    const uint64_t count = s->sample_count;
    const size_t stamps = s->stamps.size(), values = s->values.size(), texts = s->texts.size();
    const std::optional<double> first = s->first_stamp, last = s->last_stamp;
    if (fault f = read_samples(*s, content, keep_values)) {
        s->sample_count = count;
        s->stamps.resize(stamps);
        s->values.resize(values);
        s->texts.resize(texts);
        s->first_stamp = first;
        s->last_stamp = last;
        return f;
    }
    // Samples after a final footer: the recording went on (appended to).
    if (s->sample_count > count) s->has_footer = false;
    return std::nullopt;
}

fault read_clock_offset_chunk(file_contents& contents, uint32_t id, cursor content) {
    stream_contents* s = contents.find(id);
    clock_offset_record record{};
    if (s == nullptr || !content.take(&record, sizeof record) || content.left() != 0)
        return "a clock offset chunk that is not one";
    s->clock_offsets.push_back({record.collection_time, record.offset});
    return std::nullopt;
}

fault read_boundary_chunk(file_contents& contents, std::string_view rest) {
    if (rest.size() != BOUNDARY_UUID.size() || std::memcmp(rest.data(), BOUNDARY_UUID.data(), rest.size()) != 0)
        return "a boundary chunk without the boundary's 16 bytes";
    ++contents.boundaries;
    return std::nullopt;
}

fault read_stream_footer_chunk(file_contents& contents, uint32_t id, std::string_view rest) {
    stream_contents* s = contents.find(id);
    pugi::xml_document doc;
    if (s == nullptr || !doc.load_buffer(rest.data(), rest.size())) return "a stream footer that is not one";
    std::optional<footer_counts> counts = parse_footer_counts(std::string(rest));
    if (counts && counts->interim) {
        s->note = std::move(counts);
        s->samples_at_note = s->sample_count;
        s->has_footer = false;
        return std::nullopt;
    }
    // Also where the stream stands, should it go on after it.
    s->note = counts;
    s->samples_at_note = s->sample_count;
    s->has_footer = true;
    s->footer_xml = std::string(rest);
    if (const pugi::xml_node n = doc.child("info").child("sample_count")) s->footer_sample_count = n.text().as_ullong();
    s->counts = std::move(counts);
    return std::nullopt;
}

fault read_chunk(file_contents& contents, tag t, uint32_t id, const cursor& content, bool keep_values) {
    const std::string_view rest(reinterpret_cast<const char*>(content.here()), content.left());
    switch (t) {
        case tag::file_header: read_file_header_chunk(contents, rest); return std::nullopt;
        case tag::stream_header: return read_stream_header_chunk(contents, id, rest);
        case tag::samples: return read_samples_chunk(contents, id, content, keep_values);
        case tag::clock_offset: return read_clock_offset_chunk(contents, id, content);
        case tag::boundary: return read_boundary_chunk(contents, rest);
        case tag::stream_footer: return read_stream_footer_chunk(contents, id, rest);
    }
    return "a chunk with the unknown tag " + std::to_string(static_cast<unsigned>(t));
}

}  // namespace

namespace {

// The FileHeader element that gives the recorder's version; quorvel record
// wrote none before it took the field's convention for clock offsets.
constexpr const char* RECORDER = "quorvel record";

bool offsets_on_recorder_clock(const std::string& file_header_xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(file_header_xml.data(), file_header_xml.size())) return false;
    const pugi::xml_node info = doc.child("info");
    return std::string_view(info.child("recorder").text().get()) == RECORDER && !info.child("recorder_version");
}

// OFFSETS with their collection times moved from the recorder's clock to
// the stream's.
std::vector<clock_offset> on_stream_clock(std::vector<clock_offset> offsets) {
    for (clock_offset& o : offsets) o.collection_time -= o.offset;
    return offsets;
}

}  // namespace

double on_recorder_clock(const file_contents& file, const stream_contents& s, double stamp) {
    const std::vector<clock_offset>& offsets = s.clock_offsets;
    if (offsets.empty()) return stamp;
    // An offset's moment on the stream's clock.
    const auto moment = [&](const clock_offset& o) {
        return file.offsets_on_recorder_clock ? o.collection_time - o.offset : o.collection_time;
    };
    // The first offset after STAMP, by halves: a player maps every sample
    // of an hour's recording, hundreds of offsets each. (The file gives
    // them in time order; a file that does not gets some neighbouring pair.)
    size_t after = 0, end = offsets.size();
    while (after < end) {
        const size_t middle = after + (end - after) / 2;
        if (moment(offsets[middle]) <= stamp)
            after = middle + 1;
        else
            end = middle;
    }
    if (after == 0) return stamp + offsets.front().offset;
    if (after == offsets.size()) return stamp + offsets.back().offset;
    const clock_offset &a = offsets[after - 1], &b = offsets[after];
    const double span = moment(b) - moment(a);
    const double share = span > 0 ? (stamp - moment(a)) / span : 1;
    return stamp + a.offset + (b.offset - a.offset) * share;
}

bool offsets_to_rewrite(const file_contents& file) {
    return file.offsets_on_recorder_clock &&
           std::any_of(file.streams.begin(), file.streams.end(),
                       [](const stream_contents& s) { return !s.clock_offsets.empty(); });
}

file_contents read_file(const std::string& path, bool keep_values) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path + " is no regular file");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Mapped, not read into memory: a recording may be larger than memory.
    const uint8_t* data = nullptr;
    // mmap refuses a length of 0. An empty file goes on with a null pointer, and read_contents
    // turns it down by its size before touching the data.
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            // Kept at once, since close may change errno.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(error));
        }
        data = static_cast<const uint8_t*>(map);
    }
    ::close(fd);
    // Unmaps on return and also when read_contents throws. The mapping outlasts the closed
    // descriptor, and the result may outlast the mapping because its texts and values are copies.
    struct unmap {
        const uint8_t* data;
        uint64_t size;
        ~unmap() {
            if (data) ::munmap(const_cast<uint8_t*>(data), size);
        }
    } unmapped{data, size};
    return read_contents(data, size, path, keep_values);
}

file_contents read_contents(const uint8_t* data, uint64_t size, const std::string& path, bool keep_values) {
    file_contents contents;
    contents.file_size = size;
    if (contents.file_size < MAGIC.size() || std::memcmp(data, MAGIC.data(), MAGIC.size()) != 0)
        throw std::runtime_error(path + " is no XDF file (it does not start with \"XDF:\")");
    cursor file(data, contents.file_size);
    file.skip(MAGIC.size());
    contents.whole_end = file.position();

    while (file.left() > 0) {
        const uint64_t start = file.position();
        const auto fail = [&](const std::string& reason) {
            contents.damage =
                "cut at byte " + std::to_string(start) + " of " + std::to_string(contents.file_size) + ": " + reason;
        };
        uint64_t length = 0;
        if (const fault f = file.length(length)) {
            fail(*f);
            break;
        }
        if (length < TAG_BYTES) {
            fail("a chunk of length " + std::to_string(length));
            break;
        }
        if (length > file.left()) {
            fail("a chunk of " + std::to_string(length) + " bytes with only " + std::to_string(file.left()) +
                 " bytes left in the file");
            break;
        }
        uint16_t raw_tag = 0;
        file.take(&raw_tag, TAG_BYTES);
        cursor content(file.here(), length - TAG_BYTES);
        file.skip(length - TAG_BYTES);
        const tag t = static_cast<tag>(raw_tag);
        if (raw_tag < 1 || raw_tag > 6) {
            fail("a chunk with the unknown tag " + std::to_string(raw_tag));
            break;
        }
        uint32_t id = 0;
        if (has_stream_id(t) && !content.take(&id, STREAM_ID_BYTES)) {
            fail("a chunk too short for its stream id");
            break;
        }
        if (const fault f = read_chunk(contents, t, id, content, keep_values)) {
            fail(*f);
            break;
        }
        ++contents.chunks;
        contents.spans.push_back({start, file.position() - start, raw_tag, id});
        contents.whole_end = file.position();
    }
    contents.offsets_on_recorder_clock = offsets_on_recorder_clock(contents.file_header_xml);
    // A recorder writes the FileHeader with its first chunks: none at all is
    // a recording that stopped before it wrote anything.
    if (contents.whole() && contents.chunks == 0)
        contents.damage = "no chunk after the magic: the recording stopped before it wrote anything";
    if (contents.whole()) {
        std::string unfinished;
        for (const stream_contents& s : contents.streams)
            if (!s.has_footer) unfinished += (unfinished.empty() ? "" : ", ") + std::to_string(s.id) + " " + s.name;
        if (!unfinished.empty())
            contents.damage =
                "every chunk is whole, but the recording did not finish: no footer for stream " + unfinished;
    }
    return contents;
}

namespace {

// An open file of PATH, read only, never through a symbolic link; -1 with
// errno when it cannot be opened.
int open_to_read(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

uint64_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Whether the regular file at ORIGINAL begins with every byte of the file
// FD: the copy an earlier repair of that file kept before it cut the file
// back (or stopped before it changed it).
bool is_kept_copy_of(int fd, const std::string& original) {
    const int copy = open_to_read(original);
    if (copy < 0) return false;
    struct stat st {};
    const uint64_t size = size_of(fd);
    bool same = ::fstat(copy, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= size;
    std::vector<char> ours(1 << 20), theirs(1 << 20);
    for (uint64_t at = 0; same && at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(ours.size(), size - at));
        const ssize_t a = ::pread(fd, ours.data(), want, static_cast<off_t>(at));
        const ssize_t b = ::pread(copy, theirs.data(), want, static_cast<off_t>(at));
        same = a > 0 && a == b && std::memcmp(ours.data(), theirs.data(), static_cast<size_t>(a)) == 0;
        at += a > 0 ? static_cast<uint64_t>(a) : 0;
    }
    ::close(copy);
    return same;
}

// What follows the tag of CHUNK, a whole chunk as read (its stream id first,
// for the tags that have one).
std::string_view content_of(std::string_view chunk) {
    const uint8_t width = static_cast<uint8_t>(chunk[0]);
    return chunk.substr(1 + width + TAG_BYTES);
}

std::string xml_text(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

// CHUNK, of a file whose clock offsets are on the recorder's clock, with
// them on the stream's: the ClockOffset chunks and the footers' offsets
// moved, and the FileHeader saying the recorder's version that takes them
// so (and that they were rewritten).
std::string with_offsets_rewritten(std::string_view chunk, const chunk_span& span) {
    const std::string_view content = content_of(chunk);
    switch (static_cast<tag>(span.tag)) {
        case tag::file_header: {
            pugi::xml_document doc;
            if (!doc.load_buffer(content.data(), content.size())) return std::string(chunk);
            pugi::xml_node info = doc.child("info");
            info.append_child("recorder_version").text().set(QUORVEL_VERSION);
            info.append_child("clock_offsets_rewritten").text().set("collection times moved to the streams' clocks");
            return file_header_chunk(xml_text(doc));
        }
        case tag::clock_offset: {
            clock_offset_record record{};
            std::memcpy(&record, content.data() + STREAM_ID_BYTES, sizeof record);
            return clock_offset_chunk(span.stream_id, record.collection_time - record.offset, record.offset);
        }
        case tag::stream_footer: {
            const std::string_view xml = content.substr(STREAM_ID_BYTES);
            pugi::xml_document doc;
            if (!doc.load_buffer(xml.data(), xml.size())) return std::string(chunk);
            for (pugi::xml_node o : doc.child("info").child("clock_offsets").children("offset")) {
                pugi::xml_text time = o.child("time").text();
                time.set(number_text(time.as_double() - o.child("value").text().as_double()).c_str());
            }
            return stream_footer_chunk(span.stream_id, xml_text(doc));
        }
        default: return std::string(chunk);
    }
}

}  // namespace

file_contents repair_file(const std::string& path) {
    file_contents contents = read_file(path);
    const bool rewrite = offsets_to_rewrite(contents);
    if (contents.whole() && !rewrite) return contents;
    const std::string original = path + ".orig";
    const int fd = open_to_read(path);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } closing{fd};
    const uint64_t size = size_of(fd);

    std::set<uint32_t> empty;
    for (const stream_contents& s : contents.streams)
        if (s.sample_count == 0) empty.insert(s.id);
    std::string footers;
    for (const stream_contents& s : contents.streams) {
        if (s.has_footer || empty.count(s.id) != 0) continue;
        footer_facts facts = recorded_facts(s);
        facts.counts.repaired = true;
        if (rewrite) facts.clock_offsets = on_stream_clock(facts.clock_offsets);
        footers += stream_footer_chunk(s.id, footer_xml(facts));
    }
    // A file of the magic alone (its recorder stopped before its first
    // chunks) gets a FileHeader that says no more than the version.
    if (contents.chunks == 0)
        footers = file_header_chunk("<?xml version=\"1.0\"?><info><version>1.0</version></info>") + footers;
    // A stream left with a header and no samples goes: the file is written
    // anew beside it, the whole chunks of every other stream (their clock
    // offsets rewritten where they need it) and the footers, and put in its
    // place.
    std::string rebuilt;
    if (!empty.empty() || rewrite) {
        std::string whole(size, '\0');
        if (::pread(fd, whole.data(), whole.size(), 0) != static_cast<ssize_t>(whole.size()))
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        rebuilt.assign(MAGIC);
        for (const chunk_span& span : contents.spans) {
            if ((has_stream_id(static_cast<tag>(span.tag)) && empty.count(span.stream_id) != 0) ||
                span.offset + span.size > whole.size())
                continue;
            const std::string_view chunk = std::string_view(whole).substr(span.offset, span.size);
            if (rewrite)
                rebuilt += with_offsets_rewritten(chunk, span);
            else
                rebuilt.append(chunk);
        }
        rebuilt += footers;
    }

    // The original is kept whole, or not at all. A copy an earlier repair of
    // this file kept (it stopped, a full disk, after the copy) is the
    // original still: the repair goes on from it.
    const bool kept_earlier = is_kept_copy_of(fd, original);
    need_room(path, (kept_earlier ? 0 : size) + (rebuilt.empty() ? footers.size() : rebuilt.size()),
              "the repair of " + path + " (a copy of it as " + original + ", and the repaired file)");
    if (!kept_earlier) {
        file_beside copy(original);
        copy.reserve(size);
        copy.copy_from(fd, size);
        copy.publish();
    }
    if (rebuilt.empty()) {
        chunk_file file(path, contents.whole_end);
        file.append(footers);
        file.sync();
        return contents;
    }
    {
        file_beside next(path + ".repairing");
        next.reserve(rebuilt.size());
        next.write(rebuilt);
        next.publish();
    }
    if (::rename((path + ".repairing").c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot put the repaired file in place of " + path + ": " + std::strerror(errno));
    return contents;
}

}  // namespace quorvel::xdf
