/*
 * Exports one XDF recording as BrainVision and sidecar files in a BIDS dataset directory.
 * export_bids checks the options, reads the recording, and has lay_out place each EEG stream's
 * samples and NaN gaps on one line of output positions. The resulting eeg_layout, which points
 * into the recording rather than copying its values, feeds the writers of data, header, markers
 * and tables. Events are matched to positions through the recorder's clock. The layouts are built
 * and clashing file names are looked for before the first directory is made, so a recording that
 * cannot be laid out leaves nothing on disk.
 */
#include "bids_dataset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "bids_events.h"
#include "xdf_footer.h"
#include "xdf_reader.h"

namespace quorvel::recorder {

namespace {

constexpr const char* BIDS_VERSION = "1.9.0";
// A gap is filled up to this long; a longer one is refused (a hostile or
// broken footer could ask for any number of samples).
constexpr double LONGEST_GAP_SECONDS = 3600;
// At 1000 Hz this is a little under 50 days. add_part applies the limit to the running total, so
// samples filled into earlier gaps count as well as recorded ones.
constexpr uint64_t MOST_SAMPLES = uint64_t{1} << 32;

using json = nlohmann::ordered_json;

// Failures found here leave as std::runtime_error with a text meant for the user. Callers rely on
// it not returning: the code after a refusal goes on as if the refused condition cannot hold.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

// The channel types a BIDS channels.tsv knows for EEG.
const std::set<std::string>& channel_types() {
    // Upper case throughout, so a type has to go through upper() before it is looked up here.
    static const std::set<std::string> types{"EEG",     "EOG",   "HEOG",     "VEOG", "ECG",  "EMG",  "TRIG",
                                             "MISC",    "REF",   "RESP",     "GSR",  "TEMP", "PD",   "AUDIO",
                                             "EYEGAZE", "PUPIL", "SYSCLOCK", "ADC",  "DAC",  "OTHER"};
    return types;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which bytes of UTF-8 text would be where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The unit as BrainVision and BIDS write it: the SI symbols for volts.
std::string unit_symbol(const std::string& unit) {
    // The keys are lower case. Micro is listed with both of its Unicode characters, the micro sign
    // and the Greek letter mu, which look alike but differ in bytes; both come out as the micro
    // sign.
    static const std::map<std::string, std::string> known{
        {"uv", "µV"},        {"µv", "µV"},        {"μv", "µV"},         {"microvolt", "µV"}, {"microvolts", "µV"},
        {"mv", "mV"},        {"millivolt", "mV"}, {"millivolts", "mV"}, {"nv", "nV"},        {"nanovolt", "nV"},
        {"nanovolts", "nV"}, {"v", "V"},          {"volt", "V"},        {"volts", "V"}};
    std::string lower = unit;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = known.find(lower);
    // A unit outside the table, such as "Ohm", comes back as it was given and not in lower case.
    return found != known.end() ? found->second : unit;
}

// Text inside a BrainVision line: a comma is written "\1" (readers turn it
// back), line ends and tabs would break the line.
std::string brainvision_text(const std::string& text) {
    // Each line end, tab or NUL gives one space, so "\r\n" becomes two. "left,right" becomes
    // "left\1right", which keeps the number of comma-separated fields in the line intact.
    std::string out;
    for (const char c : text) {
        if (c == ',')
            out += "\\1";
        else if (c == '\n' || c == '\r' || c == '\t' || c == '\0')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// Holds the header's own words after facts_of, and the normalised name, unit and type after
// channels_of.
struct channel {
    std::string name, unit, type;
};

// What a stream header says beyond what the reader gives.
struct header_facts {
    std::vector<channel> channels;
    // facts_of sets this and anchor_utc_seconds together or leaves both empty; they name the same
    // moment on two clocks, and one is useless without the other.
    std::optional<double> anchor_seconds;  // the recorder's clock when it started, seconds
    std::optional<std::time_t> anchor_utc_seconds;
    // Kept apart from the whole seconds because time_t has no fraction: an anchor ending in
    // ":05.25" gives 0.25 here.
    double anchor_utc_fraction = 0;
};

// Takes a decimal number that fills the whole text, else gives nullopt. "1500" is taken, while "",
// "12ms" and a number too large for the type are not.
std::optional<uint64_t> whole_number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value round to a huge positive one, so a leading
    // '-' is refused explicitly. errno was cleared before the call because strtoull sets it on
    // overflow but does not reset it on success.
    if (*text == '\0' || *end != '\0' || errno != 0 || *text == '-') return std::nullopt;
    return value;
}

// Reads the channel descriptions and the clock anchor from the stream's header XML. Nothing in it
// is required: with unreadable XML the facts stay empty, channels_of falls back to default names,
// and the files carry no dates.
header_facts facts_of(const xdf::stream_contents& s) {
    header_facts facts;
    pugi::xml_document doc;
    if (!doc.load_buffer(s.header_xml.data(), s.header_xml.size())) return facts;
    const pugi::xml_node info = doc.child("info");
    for (const pugi::xml_node c : info.child("desc").child("channels").children("channel"))
        facts.channels.push_back({c.child_value("label"), c.child_value("unit"), c.child_value("type")});
    const pugi::xml_node own = info.child("desc").child("quorvel");
    const pugi::xml_node anchor = own.child("clock_anchor");
    // pugixml gives an empty string for a node that is not there, so a header without an anchor
    // yields no number here and a null result from strptime below, with no separate test for the
    // node.
    const std::optional<uint64_t> ms = whole_number(anchor.child_value("monotonic_ms"));
    tm utc{};
    const char* text = anchor.child_value("utc");
    const char* rest = ::strptime(text, "%Y-%m-%dT%H:%M:%S", &utc);
    if (ms && rest != nullptr) {
        facts.anchor_seconds = double(*ms) / 1000.0;
        // timegm reads the broken-down time as UTC; mktime would shift it by the machine's time
        // zone.
        facts.anchor_utc_seconds = ::timegm(&utc);
        if (*rest == '.') facts.anchor_utc_fraction = std::strtod(rest, nullptr);
    }
    return facts;
}

// A moment of the recorder's clock in UTC, by the recording's anchor.
struct wall_time {
    // Counts from the Unix epoch. The microseconds are added on top and lie in 0 to 999999, also
    // for moments before the anchor.
    std::time_t seconds = 0;
    uint32_t microseconds = 0;
};

// Adds the time passed since the anchor to the anchor's UTC. With the anchor at 100.0 s and
// 12:00:00.25, recorder time 102.5 gives 2.75 s and so 12:00:02.750000. Without an anchor there is
// no answer, and callers leave the date out or write "n/a".
std::optional<wall_time> utc_of(const header_facts& facts, double recorder_seconds) {
    if (!facts.anchor_seconds || !facts.anchor_utc_seconds) return std::nullopt;
    const double since = recorder_seconds - *facts.anchor_seconds + facts.anchor_utc_fraction;
    // floor, not truncation, keeps the remainder non-negative for moments before the anchor: -0.25
    // s splits into -1 s and 750000 microseconds.
    const double whole = std::floor(since);
    // Rejects NaN, infinity and absurd distances (1e10 s is over 300 years) before the cast to
    // time_t, which is undefined for a value that does not fit.
    if (!std::isfinite(whole) || std::fabs(whole) > 1e10) return std::nullopt;
    wall_time t;
    t.seconds = *facts.anchor_utc_seconds + static_cast<std::time_t>(whole);
    // A remainder such as 0.9999999 rounds to 1000000, which would need seven digits; the limit
    // keeps the six-digit fields of both date formats.
    t.microseconds = std::min<uint32_t>(999999, static_cast<uint32_t>(std::llround((since - whole) * 1e6)));
    return t;
}

std::string time_text(const wall_time& t, const char* format) {
    tm utc{};
    ::gmtime_r(&t.seconds, &utc);
    // Room enough for the two formats used below, which give 19 and 14 characters. strftime's
    // result is not checked, so a longer format needs a larger buffer.
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// scans.tsv's acq_time, and a New Segment's date (YYYYMMDDhhmmssuuuuuu).
std::string acquisition_time(const wall_time& t) {
    char micro[16];
    std::snprintf(micro, sizeof micro, ".%06u", t.microseconds);
    return time_text(t, "%Y-%m-%dT%H:%M:%S") + micro;
}
std::string segment_date(const wall_time& t) {
    char micro[16];
    // Six digits with leading zeros and no dot, so that the date is one run of 20 digits: 250
    // microseconds is written "000250".
    std::snprintf(micro, sizeof micro, "%06u", t.microseconds);
    return time_text(t, "%Y%m%d%H%M%S") + micro;
}

// The value of stream S's sample I, channel C, as float32.
float value_at(const xdf::stream_contents& s, uint64_t i, uint32_t c) {
    // Values lie sample by sample with the channels side by side. For 4 channels of int16, sample
    // 2 of channel 1 starts at byte (2 * 4 + 1) * 2 = 18. There is no bounds check here; lay_out
    // has compared the size of the values with the sample count beforehand.
    const char* at = s.values.data() + (i * s.channel_count + c) * s.value_bytes;
    // The argument serves to pick the type and the number of bytes. memcpy is used because a
    // position in a char buffer need not be aligned for that type.
    const auto read = [at](auto v) {
        std::memcpy(&v, at, sizeof v);
        return static_cast<float>(v);
    };
    const std::string& f = s.channel_format;
    if (f == "float32") return read(float{});
    if (f == "double64") return read(double{});
    if (f == "int8") return read(int8_t{});
    if (f == "int16") return read(int16_t{});
    if (f == "int32") return read(int32_t{});
    // Whatever was not matched above is read as int64. Text must not get here, which lay_out
    // ensures by refusing "string" streams; a new format needs a line of its own.
    return read(int64_t{});
}

// Where the output's samples come from: a run of one stream's recorded
// samples, or a gap of NaN.
struct part {
    // Points into the recording's contents, which must outlive the layout.
    const xdf::stream_contents* stream = nullptr;  // null: a gap
    uint64_t first = 0, count = 0;                 // recorded samples [first, first + count), or gap samples
    // Filled in when the part is added, from the samples laid out so far. Parts follow each other
    // without holes or overlap, so at + count is the next part's at.
    uint64_t at = 0;                               // the output position of its first sample
};

// One EEG stream (one or more stream ids of one name) laid out as output.
struct eeg_layout {
    // Not owned, like the stream pointers below: the contents must stay in place for as long as
    // the layout is used.
    const xdf::file_contents* contents = nullptr;  // the recording, whose clock offsets apply
    std::string name;
    std::vector<const xdf::stream_contents*> streams;
    header_facts facts;  // of the first
    std::vector<channel> channels;
    double rate = 0;
    std::vector<part> parts;
    uint64_t samples = 0;
    // The recorded samples in output order: recorder's clock, output position.
    std::vector<double> times;
    // Strictly ascending, since parts are only appended. A step of more than 1 between neighbours
    // marks filled samples, as gaps add nothing to times or positions.
    std::vector<uint64_t> positions;
    // The same, ordered by time, for placing events (a writer's stamps may
    // step back).
    std::vector<double> times_in_order;
    // Follows times_in_order index by index, and so need not ascend itself.
    std::vector<uint64_t> positions_in_order;
    std::vector<std::string> notes;
};

// Appends recorded samples and gives them the next free output positions. An empty run is dropped,
// which lets lay_out pass whatever lies between two gaps, or after the last, without testing it.
void add_part(eeg_layout& layout, part p) {
    if (p.count == 0) return;
    p.at = layout.samples;
    layout.samples += p.count;
    if (layout.samples > MOST_SAMPLES) refuse("stream " + layout.name + " would have more than 2^32 samples");
    if (p.stream != nullptr)
        for (uint64_t i = p.first; i < p.first + p.count; ++i) {
            layout.times.push_back(xdf::on_recorder_clock(*layout.contents, *p.stream, p.stream->stamps[i]));
            layout.positions.push_back(p.at + (i - p.first));
        }
    layout.parts.push_back(p);
}

// Appends missing samples: the output grows, but no times or positions are recorded. At 250 Hz the
// longest gap allowed is 900000 samples. WHERE completes the error message.
void add_gap(eeg_layout& layout, uint64_t samples, const std::string& where) {
    if (double(samples) > LONGEST_GAP_SECONDS * layout.rate)
        refuse("stream " + layout.name + " has a gap of " + std::to_string(samples) + " samples " + where +
               ", longer than an hour: export the parts before and after it as recordings of their own");
    // A gap of no samples (a restart right on time) still parts two runs.
    layout.parts.push_back({nullptr, 0, samples, layout.samples});
    layout.samples += samples;
}

// Gives each channel of the stream a name, a unit symbol and a known type. The stream's own
// channel count decides: descriptions beyond it are ignored, and channels without one get
// defaults.
std::vector<channel> channels_of(const xdf::stream_contents& s, const header_facts& facts) {
    std::vector<channel> out;
    const std::string stream_type = upper(s.type);
    for (uint32_t c = 0; c < s.channel_count; ++c) {
        channel ch;
        if (c < facts.channels.size()) ch = facts.channels[c];
        // Numbered from 1, as in the BrainVision header. A default name can clash with a given
        // one, for instance when the first channel is labelled "Ch2" and the second has no label;
        // the test below refuses that too.
        if (ch.name.empty()) ch.name = "Ch" + std::to_string(c + 1);
        ch.unit = unit_symbol(ch.unit);
        ch.type = upper(ch.type);
        // The channel's own type comes first, then the stream's if it is a known one, then "EEG".
        // A channel of type "foo" in a stream of type "ecg" thus becomes "ECG".
        if (!channel_types().count(ch.type)) ch.type = channel_types().count(stream_type) ? stream_type : "EEG";
        out.push_back(ch);
    }
    std::set<std::string> seen;
    for (const channel& ch : out)
        if (!seen.insert(ch.name).second)
            refuse("stream " + s.name + " names two channels \"" + ch.name +
                   "\"; BIDS needs every channel's name once");
    return out;
}

// Builds the output time line of one stream name. It first checks that the runs agree with each
// other, then appends each run's samples and gaps in order, looks for jumps in the stamps, and
// last prepares the time-ordered copy that position_of searches. STREAMS must not be empty.
eeg_layout lay_out(const xdf::file_contents& contents, const std::string& name,
                   std::vector<const xdf::stream_contents*> streams) {
    eeg_layout layout;
    layout.contents = &contents;
    layout.name = name;
    layout.streams = streams;
    const xdf::stream_contents& first = *streams.front();
    if (first.channel_format == "string") refuse("stream " + name + " holds text, not EEG samples");
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    // The rate is a divisor from here on.
    if (!(first.nominal_srate > 0) || !std::isfinite(first.nominal_srate))
        refuse("stream " + name + " has no regular sampling rate (its nominal rate is " +
               seconds_text(first.nominal_srate) + "): BIDS EEG needs one; it is no EEG stream");
    layout.rate = first.nominal_srate;
    layout.facts = facts_of(first);
    layout.channels = channels_of(first, layout.facts);
    // All runs are compared with the first before one is laid out, because rate, channels and
    // value format are taken from the first for the whole file.
    for (const xdf::stream_contents* s : streams) {
        if (s->channel_count != first.channel_count || s->nominal_srate != first.nominal_srate ||
            s->channel_format != first.channel_format)
            refuse("stream " + name + " changes its layout within the recording (" +
                   std::to_string(first.channel_count) + " x " + first.channel_format + " at " +
                   xdf::number_text(first.nominal_srate) + " Hz, then " + std::to_string(s->channel_count) + " x " +
                   s->channel_format + " at " + xdf::number_text(s->nominal_srate) +
                   " Hz): one BrainVision file cannot hold both");
        // From here on values and stamps can be indexed by any sample number below sample_count;
        // add_part and value_at depend on it.
        if (s->values.size() != s->sample_count * s->channel_count * s->value_bytes ||
            s->stamps.size() != s->sample_count)
            refuse("stream " + name + " holds fewer values than its samples need");
    }
    const double interval = 1.0 / layout.rate;
    for (size_t n = 0; n < streams.size(); ++n) {
        const xdf::stream_contents& s = *streams[n];
        if (s.sample_count == 0) continue;
        if (!layout.times.empty()) {
            // Another run of the same stream (a publisher that restarted):
            // the samples between the two on the recorder's clock.
            const double between = xdf::on_recorder_clock(contents, s, s.stamps.front()) - layout.times.back();
            // Half an interval of tolerance allows for jitter in the stamps. It also means that at
            // least one interval remains after the rounding below.
            if (between < interval / 2)
                refuse("stream " + name + " starts again at a time before its previous part ends (" +
                       seconds_text(between) + " s after it): its parts cannot be placed on one time line");
            // Time between the runs counts intervals, which are one more than the samples missing.
            // At 250 Hz, 0.1 s is 25 intervals and so 24 samples; a restart after exactly one
            // interval gives 0, which is still added as a gap so that the new run gets its own
            // segment.
            add_gap(layout, static_cast<uint64_t>(std::max<long long>(0, std::llround(between * layout.rate) - 1)),
                    "between its runs");
        }
        std::vector<xdf::gap> gaps;
        if (!s.counts) {
            layout.notes.push_back("stream " + name + " (id " + std::to_string(s.id) +
                                   ") has no record of lost samples (no recorder footer): any gap in it is not filled");
        } else {
            // The footer may count more gaps than it lists. Filling just the listed ones would
            // shift all samples after an unlisted gap, so the export stops instead.
            if (s.counts->gap_count > s.counts->gaps.size())
                refuse("stream " + name + " has " + std::to_string(s.counts->gap_count) +
                       " gaps, of which the footer places " + std::to_string(s.counts->gaps.size()) +
                       ": the others cannot be filled");
            if (!s.counts->gaps.empty() && !s.first_number)
                refuse("stream " + name + " lists gaps but its header gives no first sample number to place them by");
            gaps = s.counts->gaps;
        }
        // A sample's number is the first one's, plus its index among those
        // recorded, plus the samples lost before it.
        uint64_t done = 0, lost_so_far = 0;
        for (const xdf::gap& g : gaps) {
            const uint64_t first_number = *s.first_number;
            // Output begins with a recorded sample, so losses ahead of it need no filling. In a
            // later run they fall within the time between the runs, which has been filled already.
            if (g.before == first_number && done == 0 && lost_so_far == 0) continue;  // lost before the first recorded
            const auto misplaced = [&](const std::string& why) {
                refuse("stream " + name + ": its footer's gaps do not follow its samples (" + std::to_string(g.lost) +
                       " lost before sample number " + std::to_string(g.before) + why + ")");
            };
            // Holds the gap to the order of the samples and keeps the unsigned subtraction below
            // from wrapping round. Equality is allowed: it means two gaps with no recorded sample
            // between them.
            if (g.lost == 0 || g.before < first_number + done + lost_so_far + g.lost) misplaced("");
            // Index of the first recorded sample after the gap. With first number 100, 5 lost
            // before number 115 gives 115 - 100 - 0 - 5 = 10: samples 100 to 109 are indexes 0 to
            // 9, and 110 to 114 are missing. If then 2 are lost before 122, the index is 122 - 100
            // - 5 - 2 = 15.
            const uint64_t index = g.before - first_number - lost_so_far - g.lost;
            if (index > s.sample_count) misplaced(", past its " + std::to_string(s.sample_count) + " samples");
            // The samples must be added before the gap, since both take their position from the
            // layout's running total.
            add_part(layout, {&s, done, index - done, 0});
            add_gap(layout, g.lost, "before sample number " + std::to_string(g.before));
            done = index;
            lost_so_far += g.lost;
        }
        // The rest of the run after its last gap, or the whole run when there are no gaps.
        add_part(layout, {&s, done, s.sample_count - done, 0});
    }
    if (layout.times.empty()) refuse("stream " + name + " has no samples");
    // Must come before the sort below: NaN compares false with everything, which breaks the
    // ordering that stable_sort needs and the search in position_of.
    if (!std::all_of(layout.times.begin(), layout.times.end(), [](double t) { return std::isfinite(t); }))
        refuse("stream " + name + " has a time stamp that is no number");
    // Neighbouring samples whose stamps lie far from one interval apart,
    // with none lost between (a writer that paused, or a clock that
    // jumped): the data go on sample by sample, and the user hears of it.
    size_t jumps = 0;
    std::string first_jump;
    for (size_t k = 1; k < layout.times.size(); ++k) {
        // Skips neighbours with filled samples between them, whose stamps are expected to lie
        // apart.
        if (layout.positions[k] != layout.positions[k - 1] + 1) continue;
        const double step = layout.times[k] - layout.times[k - 1];
        // Up to a second back, or a second and ten intervals ahead, passes without a note; at 250
        // Hz that is -1 to 1.04 s. The result changes nothing in the layout, it just leads to a
        // message.
        if (step >= -1.0 && step <= 1.0 + 10 * interval) continue;
        if (jumps++ == 0)
            first_jump = "sample " + std::to_string(layout.positions[k]) + " is stamped " + seconds_text(step) +
                         " s after the one before";
    }
    if (jumps > 0)
        layout.notes.push_back("stream " + name + ": " + first_jump +
                               (jumps > 1 ? " (and " + std::to_string(jumps - 1) + " more such jumps)" : "") +
                               ", with no sample lost between: its data go on without a gap there");
    std::vector<size_t> order(layout.times.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes so that times and positions move together. Samples with equal stamps keep
    // their recorded order, and position_of then measures from the last of them.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return layout.times[a] < layout.times[b]; });
    for (const size_t i : order) {
        layout.times_in_order.push_back(layout.times[i]);
        layout.positions_in_order.push_back(layout.positions[i]);
    }
    return layout;
}

// An event placed on an EEG layout: its position in samples, fractional.
std::optional<double> position_of(const eeg_layout& layout, double time) {
    const std::vector<double>& t = layout.times_in_order;
    const std::vector<uint64_t>& p = layout.positions_in_order;
    const auto after = std::upper_bound(t.begin(), t.end(), time);
    double position = 0;
    if (after == t.begin()) {
        position = double(p.front()) - (t.front() - time) * layout.rate;
    } else {
        const size_t k = size_t(after - t.begin()) - 1;
        position = double(p[k]) + (time - t[k]) * layout.rate;
        if (k + 1 < t.size()) {
            // Between two recorded samples: by their stamps where they are
            // neighbours, else (a gap) at the nominal rate from the one before.
            if (p[k + 1] == p[k] + 1 && t[k + 1] > t[k]) position = double(p[k]) + (time - t[k]) / (t[k + 1] - t[k]);
            // Where time runs on longer than the filled samples account for, the nominal rate
            // could carry the event past the next recorded sample; it is held at that sample.
            position = std::min(position, double(p[k + 1]));
        }
    }
    // An event belongs to the data if its nearest sample does, hence the half sample of margin at
    // either end. With 1000 samples the range is -0.5 up to but not including 999.5.
    if (!std::isfinite(position) || position < -0.5 || position >= double(layout.samples) - 0.5) return std::nullopt;
    // Positions in the margin before the first sample become 0, so that callers can round to an
    // unsigned sample number.
    return std::max(0.0, position);
}

// One line of _events.tsv and one marker of the .vmrk, either for a marker from an events stream
// or for a gap in the data.
struct event_row {
    double position = 0;  // samples from the first
    // The whole sample nearest the position, counted from 0; vmrk_text adds 1 when it writes it.
    uint64_t sample = 0;
    double duration = 0;
    std::string value, trial_type, stream;
    // Being set at all is what makes the row a boundary, even with the value 0 after a restart
    // right on time. Test for presence, not for a count above zero.
    std::optional<uint64_t> missing;       // a boundary's samples filled
    std::string marker_type, marker_text;  // in the .vmrk
};

struct events_source {
    const xdf::stream_contents* stream;
    // Tells events_of whether to take the values from the stream's texts or from its int32 codes.
    bool text;
};

// Chooses the streams to take events from. Without names given, these are the irregular ones
// (nominal rate 0) with a single int32 or text channel that are not exported as EEG. A given name
// stands for the stream itself and for its companion NAME-events, and has to match at least one
// usable stream.
std::vector<events_source> events_streams(const xdf::file_contents& contents, const bids_export& what,
                                          const std::set<const xdf::stream_contents*>& eeg) {
    const auto usable = [](const xdf::stream_contents& s) {
        return s.channel_count == 1 && (s.channel_format == "int32" || s.channel_format == "string");
    };
    std::vector<events_source> out;
    if (what.events.empty()) {
        for (const xdf::stream_contents& s : contents.streams)
            if (!eeg.count(&s) && s.nominal_srate == 0 && usable(s)) out.push_back({&s, s.channel_format == "string"});
        return out;
    }
    for (const std::string& name : what.events) {
        bool found = false;
        for (const xdf::stream_contents& s : contents.streams) {
            if (s.name != name && s.name != name + "-events") continue;
            if (!usable(s)) {
                // An unusable stream is passed over if it is the companion itself or if a
                // companion exists. Naming an EEG stream "amp" thus finds the events in
                // "amp-events" without an error about "amp".
                if (s.name == name + "-events" ||
                    std::any_of(contents.streams.begin(), contents.streams.end(),
                                [&](const auto& o) { return o.name == name + "-events"; }))
                    continue;
                refuse("stream " + name + " of " + what.recording + " holds no events (" +
                       std::to_string(s.channel_count) + " x " + s.channel_format + ") and has no companion " + name +
                       "-events");
            }
            found = true;
            out.push_back({&s, s.channel_format == "string"});
        }
        if (!found) refuse(what.recording + " has no events stream " + name);
    }
    return out;
}

std::string code_marker(int32_t code) {
    char text[32];
    // Padded with spaces to three places: 7 gives "S  7" and 128 gives "S128". Longer codes are
    // written in full.
    std::snprintf(text, sizeof text, "S%3d", code);
    return text;
}

std::string without_padding(std::string text) {
    // Cuts the text at its first NUL; a text without one stays whole.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

// Makes the rows for one EEG layout: first the markers of all sources, then a boundary for each
// gap, then everything ordered by position. OUTSIDE is increased by the markers that fall outside
// the data, and these get no row.
std::vector<event_row> events_of(const eeg_layout& layout, const std::vector<events_source>& sources,
                                 const std::map<int64_t, std::string>& labels, size_t& outside) {
    std::vector<event_row> rows;
    for (const events_source& source : sources) {
        const xdf::stream_contents& s = *source.stream;
        for (uint64_t i = 0; i < s.stamps.size(); ++i) {
            const std::optional<double> position =
                position_of(layout, xdf::on_recorder_clock(*layout.contents, s, s.stamps[i]));
            if (!position) {
                ++outside;
                continue;
            }
            event_row row;
            row.position = *position;
            // Rounding can reach one past the end in the last half sample, so the result is
            // limited to the last sample.
            row.sample = std::min<uint64_t>(layout.samples - 1, uint64_t(std::llround(*position)));
            row.stream = s.name;
            if (source.text) {
                if (i >= s.texts.size()) break;
                row.value = without_padding(s.texts[i]);
                row.trial_type = row.value;
                row.marker_type = "Comment";
                row.marker_text = row.value;
            } else {
                if ((i + 1) * sizeof(int32_t) > s.values.size()) break;
                int32_t code = 0;
                std::memcpy(&code, s.values.data() + i * sizeof code, sizeof code);
                row.value = std::to_string(code);
                const auto label = labels.find(code);
                // A code without a label keeps its number as value and gets an empty trial type.
                row.trial_type = label != labels.end() ? label->second : "";
                row.marker_type = "Stimulus";
                row.marker_text = code_marker(code);
            }
            rows.push_back(std::move(row));
        }
    }
    for (const part& p : layout.parts) {
        // A gap at position 0 gets no row, because vmrk_text opens the file with a New Segment of
        // its own there.
        if (p.stream != nullptr || p.at == 0) continue;
        event_row row;
        row.position = double(p.at);
        row.sample = p.at;
        row.duration = double(p.count) / layout.rate;
        row.value = "boundary";
        row.trial_type = "boundary";
        row.missing = p.count;
        row.marker_type = "New Segment";
        rows.push_back(std::move(row));
    }
    // Ordered by the fractional position, so two markers near the same sample keep their true
    // order. At equal positions the sort is stable and a marker stays ahead of a boundary, which
    // was appended later.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const event_row& a, const event_row& b) { return a.position < b.position; });
    return rows;
}

void check_label(const std::string& text, const char* option) {
    // The label is compared with its cleaned form but not replaced by it, so the user gets the
    // names they typed or an error: "01" passes, "sub-01" does not.
    if (text.empty() || bids_label(text) != text)
        refuse(std::string(option) + " \"" + text + "\" is no BIDS label: give letters and digits only");
}

void make_directory(const std::string& path) {
    // Creates one level, so parents have to be made first. An existing entry is accepted here, and
    // the stat below makes sure it is a directory or a link to one.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        refuse("cannot create the directory " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) refuse(path + " is there but is no directory");
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::vector<std::string>> read_table(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_whole(path));
    std::string line;
    while (std::getline(in, line)) {
        // Accepts tables with Windows line ends. These and blank lines do not survive add_row,
        // which writes the table back with plain "\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> cells;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            cells.push_back(line.substr(from, tab - from));
        // The text after the last tab is a cell too, even when empty: "a\tb\t" gives three cells.
        cells.push_back(line.substr(from));
        rows.push_back(std::move(cells));
    }
    return rows;
}

std::string table_text(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) text += (i ? "\t" : "") + row[i];
        text += "\n";
    }
    return text;
}

// Adds ROW (its first cell the key) to the table at PATH, made with HEADING
// if missing; a row of the same key is replaced when REPLACE, else kept.
void add_row(const std::string& path, const std::vector<std::string>& heading, std::vector<std::string> row,
             bool replace) {
    std::vector<std::vector<std::string>> rows;
    if (exists(path)) {
        // The table may have further columns after those of HEADING, but its first ones must match
        // by name and order, since ROW is filled in by place.
        rows = read_table(path);
        if (rows.empty() || rows[0].size() < heading.size() ||
            !std::equal(heading.begin(), heading.end(), rows[0].begin()))
            refuse(path + " does not start with the columns " +
                   table_text({heading}).substr(0, table_text({heading}).size() - 1));
    } else {
        rows.push_back(heading);
    }
    // Brings the row to the width of the table's heading, so columns added by hand get "n/a".
    row.resize(rows[0].size(), "n/a");
    for (size_t i = 1; i < rows.size(); ++i)
        if (!rows[i].empty() && rows[i][0] == row[0]) {
            if (replace) rows[i] = row;
            write_new(path, table_text(rows), true);
            return;
        }
    rows.push_back(row);
    write_new(path, table_text(rows), true);
}

// A file written piece by piece, refused if it exists unless REPLACE.
class binary_output {
public:
    binary_output(const std::string& path, bool replace) : path_(path) {
        // O_EXCL makes the test for an existing file and its creation one step, so a file that
        // appears after export_bids has looked is refused rather than overwritten.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), 0644);
        if (fd_ < 0) refuse("cannot create " + path + ": " + std::strerror(errno));
    }
    // Closes without flushing: after an exception, what is still in the buffer is dropped. A
    // complete file needs finish().
    ~binary_output() {
        if (fd_ >= 0) ::close(fd_);
    }
    binary_output(const binary_output&) = delete;
    binary_output& operator=(const binary_output&) = delete;
    void add(const void* data, size_t size) {
        buffer_.append(static_cast<const char*>(data), size);
        // Writes in pieces of about 1 MiB, which spares a system call for every sample.
        if (buffer_.size() >= (1u << 20)) flush();
    }
    void finish() {
        flush();
        // The descriptor is given up before close, so that a failed close, which throws, does not
        // lead the destructor to close the same number again.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) refuse("cannot write " + path_ + ": " + std::strerror(errno));
    }

private:
    void flush() {
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            // An interrupted write is tried again, and a short one goes on from where it stopped.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) refuse("cannot write " + path_ + ": " + std::strerror(errno));
            done += size_t(n);
        }
        buffer_.clear();
    }
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

// The .eeg file: every sample's channels as float32, multiplexed; NaN in
// a gap's place. Returns how many values float32 could not hold exactly.
uint64_t write_data(const eeg_layout& layout, const std::string& path, bool replace) {
    binary_output out(path, replace);
    const uint32_t channels = uint32_t(layout.channels.size());
    const std::vector<float> missing(channels, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> row(channels);
    uint64_t rounded = 0;
    // float32 holds whole numbers exactly up to 2^24, which covers int8 and int16, so these skip
    // the comparison. An int32 of 16777217 becomes 16777216 and is counted.
    const bool exact = layout.streams.front()->channel_format == "float32" ||
                       layout.streams.front()->channel_format == "int8" ||
                       layout.streams.front()->channel_format == "int16";
    for (const part& p : layout.parts) {
        if (p.stream == nullptr) {
            for (uint64_t i = 0; i < p.count; ++i) out.add(missing.data(), channels * sizeof(float));
            continue;
        }
        for (uint64_t i = p.first; i < p.first + p.count; ++i) {
            for (uint32_t c = 0; c < channels; ++c) row[c] = value_at(*p.stream, i, c);
            if (!exact) {
                for (uint32_t c = 0; c < channels; ++c) {
                    const char* at = p.stream->values.data() + (i * channels + c) * p.stream->value_bytes;
                    const std::string& f = p.stream->channel_format;
                    double original = 0;
                    if (f == "double64")
                        std::memcpy(&original, at, sizeof original);
                    else if (f == "int32") {
                        int32_t v;
                        std::memcpy(&v, at, sizeof v);
                        original = v;
                    } else {
                        int64_t v;
                        std::memcpy(&v, at, sizeof v);
                        original = double(v);
                    }
                    // NaN is unequal to itself, so a NaN that stays NaN has to be let off
                    // explicitly or it would count as rounded.
                    if (double(row[c]) != original && !(std::isnan(original) && std::isnan(row[c]))) ++rounded;
                }
            }
            out.add(row.data(), channels * sizeof(float));
        }
    }
    out.finish();
    return rounded;
}

std::string file_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The other two files are named without a directory, as all three lie side by side. The interval
// is in microseconds, so 250 Hz gives 4000.
std::string vhdr_text(const eeg_layout& layout, const std::string& stem) {
    std::string text =
        "Brain Vision Data Exchange Header File Version 1.0\n"
        "; Written by quorvel export from the stream " +
        brainvision_text(layout.name) +
        "\n\n"
        "[Common Infos]\n"
        "Codepage=UTF-8\n"
        "DataFile=" +
        stem +
        ".eeg\n"
        "MarkerFile=" +
        stem +
        ".vmrk\n"
        "DataFormat=BINARY\n"
        "; Data orientation: MULTIPLEXED=ch1,pt1, ch2,pt1 ...\n"
        "DataOrientation=MULTIPLEXED\n"
        "NumberOfChannels=" +
        std::to_string(layout.channels.size()) +
        "\n"
        "; Sampling interval in microseconds\n"
        "SamplingInterval=" +
        xdf::number_text(1e6 / layout.rate) +
        "\n\n"
        "[Binary Infos]\n"
        "BinaryFormat=IEEE_FLOAT_32\n\n"
        "[Channel Infos]\n"
        "; Each entry: Ch<Channel number>=<Name>,<Reference channel name>,<Resolution in \"Unit\">,<Unit>\n";
    for (size_t c = 0; c < layout.channels.size(); ++c)
        text += "Ch" + std::to_string(c + 1) + "=" + brainvision_text(layout.channels[c].name) + ",,1," +
                brainvision_text(layout.channels[c].unit) + "\n";
    // Resolution was written as 1 because the .eeg file holds the values in the channel's unit
    // already, with no scale to apply.
    return text;
}

std::string vmrk_text(const eeg_layout& layout, const std::string& stem, const std::vector<event_row>& rows) {
    std::string text =
        "Brain Vision Data Exchange Marker File, Version 1.0\n\n"
        "[Common Infos]\n"
        "Codepage=UTF-8\n"
        "DataFile=" +
        stem +
        ".eeg\n\n"
        "[Marker Infos]\n"
        "; Each entry: Mk<Marker number>=<Type>,<Description>,<Position in data points>,\n"
        "; <Size in data points>, <Channel number (0 = marker is related to all channels)>\n"
        "; Fields are delimited by commas, some fields might be omitted (empty).\n"
        "; Commas in type or description text are coded as \"\\1\".\n";
    // Gives the UTC of an output position as a further field with its leading comma, or nothing if
    // the anchor is missing or no recorded sample follows.
    const auto date_at = [&](uint64_t position) {
        const std::optional<size_t> k = [&]() -> std::optional<size_t> {
            // Binary search works because positions ascend. For a gap it finds the first recorded
            // sample after it: with 5 samples missing from position 10, that is position 15, and
            // its time less 5 intervals dates the segment.
            const auto found = std::lower_bound(layout.positions.begin(), layout.positions.end(), position);
            if (found == layout.positions.end()) return std::nullopt;
            return size_t(found - layout.positions.begin());
        }();
        if (!k) return std::string();
        // The time of POSITION: the recorded sample at or after it, less the
        // samples between at the nominal rate.
        const double time = layout.times[*k] - double(layout.positions[*k] - position) / layout.rate;
        const std::optional<wall_time> t = utc_of(layout.facts, time);
        return t ? "," + segment_date(*t) : std::string();
    };
    size_t n = 1;
    // The first marker opens the data's first segment at data point 1, which is sample 0, so the
    // rows start at Mk2.
    text += "Mk" + std::to_string(n++) + "=New Segment,,1,1,0" + date_at(0) + "\n";
    for (const event_row& row : rows) {
        text += "Mk" + std::to_string(n++) + "=" + row.marker_type + "," + brainvision_text(row.marker_text) + "," +
                std::to_string(row.sample + 1) + ",1,0";
        if (row.missing) text += date_at(row.sample);
        text += "\n";
    }
    return text;
}

// The type goes in without cell() because channels_of lets through just the known types, which
// hold no tabs or line ends.
std::string channels_text(const eeg_layout& layout) {
    std::string text = "name\ttype\tunits\tsampling_frequency\tstatus\n";
    for (const channel& ch : layout.channels)
        text +=
            cell(ch.name) + "\t" + ch.type + "\t" + cell(ch.unit) + "\t" + xdf::number_text(layout.rate) + "\tgood\n";
    return text;
}

// The program that recorded the file, as its FileHeader names it (with its
// version where it gives one), else the exporting one.
std::string recording_software(const xdf::file_contents& contents, const bids_export& what) {
    pugi::xml_document doc;
    if (!doc.load_buffer(contents.file_header_xml.data(), contents.file_header_xml.size())) return what.software;
    const pugi::xml_node info = doc.child("info");
    const std::string recorder = info.child_value("recorder"), version = info.child_value("recorder_version");
    if (recorder.empty()) return what.software;
    return version.empty() ? recorder : recorder + " " + version;
}

json eeg_sidecar(const eeg_layout& layout, const bids_export& what) {
    std::map<std::string, size_t> count;
    // Types that do not occur are created with 0 when the counts are read below, so their fields
    // are written as 0 and not left out.
    for (const channel& ch : layout.channels) ++count[ch.type];
    json j;
    j["TaskName"] = what.task;
    j["SamplingFrequency"] = layout.rate;
    if (what.line_frequency)
        j["PowerLineFrequency"] = *what.line_frequency;
    else
        j["PowerLineFrequency"] = "n/a";
    j["EEGReference"] = what.reference;
    j["SoftwareFilters"] = "n/a";
    // Filled samples count too: the duration is that of the data file, not of the samples
    // received.
    j["RecordingDuration"] = double(layout.samples) / layout.rate;
    j["RecordingType"] = "continuous";
    j["EEGChannelCount"] = count["EEG"];
    j["EOGChannelCount"] = count["EOG"] + count["HEOG"] + count["VEOG"];
    j["ECGChannelCount"] = count["ECG"];
    j["EMGChannelCount"] = count["EMG"];
    j["MiscChannelCount"] = count["MISC"];
    j["TriggerChannelCount"] = count["TRIG"];
    j["SoftwareVersions"] = recording_software(*layout.contents, what);
    return j;
}

// VALUE in decimals, as few as read back as exactly VALUE (no exponent).
std::string fixed_text(double value) {
    // Long enough for any finite double without an exponent: the largest has 309 digits, and the
    // smallest need fewer than 330 characters. The result is not NUL-terminated, hence the string
    // is built from its end pointer.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

std::string events_text(const std::vector<event_row>& rows, double rate) {
    // Onset is worked out from the rounded sample and not the fractional position, so both columns
    // agree: sample 500 at 250 Hz is 2.
    std::string text = "onset\tduration\tsample\tvalue\ttrial_type\tstream\tmissing_samples\n";
    for (const event_row& row : rows)
        text += fixed_text(double(row.sample) / rate) + "\t" + (row.duration == 0 ? "0" : seconds_text(row.duration)) +
                "\t" + std::to_string(row.sample) + "\t" + cell(row.value) + "\t" + cell(row.trial_type) + "\t" +
                cell(row.stream) + "\t" + (row.missing ? std::to_string(*row.missing) : "n/a") + "\n";
    return text;
}

json events_sidecar(const event_code_labels& given) {
    const std::map<int64_t, std::string>& labels = given.labels;
    json j;
    j["onset"] = {{"Description",
                   "Time of the event from the first sample of the data file, on the data's own time line: "
                   "sample / SamplingFrequency, the sample nearest the event's time (placed between the two "
                   "samples around it by their time stamps, with the recorded clock offsets applied)"},
                  {"Units", "s"}};
    j["duration"] = {{"Description", "Duration of the event: 0 for a marker, the gap for a boundary"}, {"Units", "s"}};
    j["sample"] = {{"Description", "The sample of the data file nearest the onset, counted from 0"}};
    j["value"] = {{"Description",
                   "The marker as sent: the event code of an integer marker, or the text of a text "
                   "marker; \"boundary\" where samples are missing"}};
    json levels = label_levels(labels);
    // Set after the labels, so this text stands even if a level of that name was there before.
    levels["boundary"] = "samples are missing from here on for the duration (filled with NaN); a new segment starts";
    j["trial_type"] = {{"Description", "The event code's label" + given.whence + ", or the text of a text marker"},
                       {"Levels", levels}};
    j["stream"] = {{"Description", "The stream of the recording the marker came from"}};
    j["missing_samples"] = {{"Description", "Of a boundary: how many samples are missing (filled with NaN)"}};
    return j;
}

// Adds what a dataset needs at its top level but leaves files that exist as they are, also when
// the export replaces recordings, since they are shared by all subjects and may have been edited
// by hand.
void write_dataset_files(const bids_export& what) {
    const std::string description = what.root + "/dataset_description.json";
    if (!exists(description)) {
        json j;
        // Empty when the root ends in a slash. That, "." and ".." are no names for a dataset and
        // get a default.
        std::string name = file_name(what.root);
        while (name.empty() || name == "." || name == "..") name = "Quorvel recordings";
        j["Name"] = name;
        j["BIDSVersion"] = BIDS_VERSION;
        j["DatasetType"] = "raw";
        if (!what.authors.empty()) j["Authors"] = what.authors;
        j["GeneratedBy"] = json::array({{{"Name", "quorvel export"}, {"Version", what.software}}});
        write_new(description, j.dump(2) + "\n", false);
    }
    const std::string readme = what.root + "/README";
    if (!exists(readme) && !exists(readme + ".md") && !exists(readme + ".txt") && !exists(readme + ".rst"))
        write_new(readme,
                  "EEG recordings exported from XDF files by quorvel export.\n\n"
                  "Each recording's EEG data are BrainVision files of float32 values. Samples the recording lost "
                  "are NaN in the data, so that every sample keeps its time: such a gap starts a BrainVision "
                  "\"New Segment\" and has a row \"boundary\" in _events.tsv, whose missing_samples tells how many "
                  "samples are missing. Event onsets count from each data file's first sample.\n",
                  false);
    const std::string participants = what.root + "/participants.json";
    if (!exists(participants)) {
        json j;
        j["participant_id"] = {{"Description", "The participant's label"}};
        write_new(participants, j.dump(2) + "\n", false);
    }
    // An existing row of this subject is kept, with whatever further columns it has.
    add_row(what.root + "/participants.tsv", {"participant_id"}, {"sub-" + what.subject}, false);
}

}  // namespace

std::string bids_label(const std::string& text) {
    std::string label;
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) label += c;
    return label;
}

bids_written export_bids(const bids_export& what) {
    check_label(what.subject, "--subject");
    if (what.session) check_label(*what.session, "--session");
    check_label(what.task, "--task");
    if (what.root.empty()) refuse("give the dataset's directory (--bids ROOT)");

    // Must live to the end of the function, as layouts, event sources and the sets below hold
    // pointers into its streams.
    const xdf::file_contents contents = xdf::read_file(what.recording, true);
    if (!contents.whole())
        refuse(what.recording + " is not whole (" + contents.damage + "): quorvel verify --repair it first");

    // The EEG streams, each with every stream id of its name, in file order.
    std::vector<std::string> names = what.eeg;
    if (names.empty())
        for (const xdf::stream_contents& s : contents.streams)
            if (upper(s.type) == "EEG" && std::find(names.begin(), names.end(), s.name) == names.end())
                names.push_back(s.name);
    if (names.empty()) {
        std::string all;
        for (const xdf::stream_contents& s : contents.streams)
            all += (all.empty() ? "" : ", ") + s.name + " (" + (s.type.empty() ? "no type" : s.type) + ")";
        refuse(what.recording + " has no stream of type EEG; name the EEG streams with --eeg (it has " +
               (all.empty() ? "none" : all) + ")");
    }
    std::vector<eeg_layout> layouts;
    std::set<const xdf::stream_contents*> eeg_streams;
    for (const std::string& name : names) {
        std::vector<const xdf::stream_contents*> streams;
        for (const xdf::stream_contents& s : contents.streams)
            if (s.name == name) streams.push_back(&s);
        if (streams.empty()) refuse(what.recording + " has no stream " + name);
        // Remembered so that events_streams does not pick an exported EEG stream as a source of
        // events by itself.
        eeg_streams.insert(streams.begin(), streams.end());
        layouts.push_back(lay_out(contents, name, streams));
    }
    const std::vector<events_source> sources = events_streams(contents, what, eeg_streams);
    std::vector<const xdf::stream_contents*> marked;
    for (const events_source& source : sources) marked.push_back(source.stream);
    const event_code_labels given = labels_of(marked, what.labels, what.labels ? file_name(*what.labels) : "");
    const std::map<int64_t, std::string>& labels = given.labels;

    // Names: several EEG streams are told apart by acq-<stream name>.
    std::string directory = what.root + "/sub-" + what.subject;
    std::string prefix = "sub-" + what.subject;
    if (what.session) {
        directory += "/ses-" + *what.session;
        prefix += "_ses-" + *what.session;
    }
    const std::string eeg_directory = directory + "/eeg";
    // One per layout, in the same order, each ending in "_eeg", for example
    // "sub-01_ses-2_task-rest_run-1_eeg". The code below cuts these 4 characters off to name the
    // channels and events files.
    std::vector<std::string> stems;
    std::set<std::string> acquisitions;
    for (size_t n = 0; n < layouts.size(); ++n) {
        std::string stem = prefix + "_task-" + what.task;
        if (layouts.size() > 1) {
            std::string acq = bids_label(layouts[n].name);
            if (acq.empty()) acq = "stream" + std::to_string(n + 1);
            // Cleaning can make different names equal: "amp-1" and "amp 1" both give "amp1", and
            // the second stream would write over the first one's files.
            if (!acquisitions.insert(acq).second)
                refuse("streams " + layouts[n].name + " and another have the same letters and digits (" + acq +
                       "), which name their files: export them one at a time with --eeg and --run");
            stem += "_acq-" + acq;
        }
        if (what.run) stem += "_run-" + std::to_string(*what.run);
        stems.push_back(stem + "_eeg");
    }
    // This list has to match the files written in the loop below; a file missing here would be
    // noticed only after others have been written.
    const auto set_files = [&](const std::string& stem) {
        const std::string base = stem.substr(0, stem.size() - 4);
        std::vector<std::string> files;
        for (const char* suffix :
             {"_eeg.vhdr", "_eeg.vmrk", "_eeg.eeg", "_eeg.json", "_channels.tsv", "_events.tsv", "_events.json"})
            files.push_back(eeg_directory + "/" + base + suffix);
        return files;
    };
    // Looks at the files of all streams before anything is created, so an existing file of the
    // second stream does not leave the first one half exported.
    if (!what.replace)
        for (const std::string& stem : stems)
            for (const std::string& file : set_files(stem))
                if (exists(file)) refuse(file + " exists already; give --force to replace it");

    // From the root downwards, because make_directory makes a single level.
    make_directory(what.root);
    write_dataset_files(what);
    make_directory(what.root + "/sub-" + what.subject);
    if (what.session) make_directory(directory);
    make_directory(eeg_directory);

    bids_written written;
    for (size_t n = 0; n < layouts.size(); ++n) {
        const eeg_layout& layout = layouts[n];
        const std::string& stem = stems[n];
        const std::string base = stem.substr(0, stem.size() - 4);
        bids_set_written set;
        set.stream = layout.name;
        // The path relative to the dataset: the root and its slash are cut off the front, so
        // "data/sub-01" with root "data" gives "sub-01".
        set.header = (directory.substr(what.root.size() + 1)) + "/eeg/" + stem + ".vhdr";
        set.channels = uint32_t(layout.channels.size());
        set.samples = layout.samples;
        set.rate = layout.rate;
        for (const part& p : layout.parts)
            if (p.stream == nullptr) {
                ++set.gaps;
                set.filled += p.count;
            }
        const std::vector<event_row> rows = events_of(layout, sources, labels, set.events_outside);
        // Counts the markers without the boundaries, which are reported as gaps.
        set.events = size_t(std::count_if(rows.begin(), rows.end(), [](const event_row& r) { return !r.missing; }));

        const uint64_t rounded = write_data(layout, eeg_directory + "/" + stem + ".eeg", what.replace);
        if (rounded > 0)
            written.notes.push_back("stream " + layout.name + ": " + std::to_string(rounded) + " values of " +
                                    layout.streams.front()->channel_format + " are not exact as float32, rounded");
        write_new(eeg_directory + "/" + stem + ".vhdr", vhdr_text(layout, stem), what.replace);
        write_new(eeg_directory + "/" + stem + ".vmrk", vmrk_text(layout, stem, rows), what.replace);
        write_new(eeg_directory + "/" + base + "_channels.tsv", channels_text(layout), what.replace);
        write_new(eeg_directory + "/" + stem + ".json", eeg_sidecar(layout, what).dump(2) + "\n", what.replace);
        write_new(eeg_directory + "/" + base + "_events.tsv", events_text(rows, layout.rate), what.replace);
        write_new(eeg_directory + "/" + base + "_events.json", events_sidecar(given).dump(2) + "\n", what.replace);

        // The time of output position 0: the first recorded sample's time, less any filled samples
        // ahead of it at the nominal rate.
        const std::optional<wall_time> start =
            utc_of(layout.facts, layout.times.front() - double(layout.positions.front()) / layout.rate);
        // Replaces the row of the same file name, so that exporting again updates the time instead
        // of adding a second row.
        add_row(directory + "/" + prefix + "_scans.tsv", {"filename", "acq_time"},
                {"eeg/" + stem + ".vhdr", start ? acquisition_time(*start) : "n/a"}, true);
        for (const std::string& note : layout.notes) written.notes.push_back(note);
        written.sets.push_back(set);
    }
    return written;
}

}  // namespace quorvel::recorder
