// Writes an XDF file with the recorder's own XDF writer, for the dataset
// export's tests: streams whose every value follows from its index, so that
// a test knows what each must hold.
//   bids_fixture OUT          two EEG streams and a stream of text markers:
//     "Amp/../1"  EEG, 4 x float32 at 250 Hz, 500 samples from 1000 s;
//                 channel c of sample i is float(i * 0.37 + c * 1.5 - 50.25);
//                 labels Fp1, "F,z", Cz, "Ünï" in microvolts, uV, mV, V
//     "Amp 2"     EEG, 2 x int16 at 250 Hz, 400 samples from 1000.5 s; i * 3 - c
//     "Cues"      string markers TEXTS (below) at 1000.2 + 0.3 k s
//   bids_fixture OUT paused   "Amp", EEG, 1 x float32 at 100 Hz, 200 samples
//                 valued i, whose stamps jump by 5 s at sample 100 with
//                 nothing lost (a writer that paused)
//   bids_fixture OUT bad      streams BIDS cannot hold as EEG:
//     "Irregular" EEG, 1 x float32 at no nominal rate; "Words" EEG, 1 x string at 10 Hz
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "xdf_footer.h"
#include "xdf_writer.h"

namespace {

using namespace quorvel::xdf;

const std::vector<std::string> TEXTS = {"cue/left", "response, correct", "Grüße ✓", "tab\there"};

std::string header(const std::string& name, const std::string& type, int channels, double rate,
                   const std::string& format, const std::vector<std::pair<std::string, std::string>>& labels) {
    std::string xml = "<?xml version=\"1.0\"?><info><name>" + name + "</name><type>" + type + "</type><channel_count>" +
                      std::to_string(channels) + "</channel_count><nominal_srate>" + number_text(rate) +
                      "</nominal_srate><channel_format>" + format + "</channel_format><source_id>fixture-" + type +
                      "</source_id><desc><channels>";
    for (const auto& [label, unit] : labels)
        xml += "<channel><label>" + label + "</label><unit>" + unit + "</unit></channel>";
    xml +=
        "</channels><quorvel><first_sample_number>1</first_sample_number><clock_anchor><monotonic_ms>999000"
        "</monotonic_ms><utc>2026-05-04T10:20:30.250Z</utc></clock_anchor></quorvel></desc></info>";
    return xml;
}

struct stream_out {
    uint32_t id;
    samples_builder samples;
    footer_facts facts;
    explicit stream_out(uint32_t i) : id(i), samples(i) {}
    void add(double stamp, const void* values, size_t bytes) {
        samples.add(stamp, values, bytes);
        if (!facts.first_stamp) facts.first_stamp = stamp;
        facts.last_stamp = stamp;
        ++facts.sample_count;
        ++facts.counts.samples_seen;
    }
    std::string chunks() { return samples.take_chunk() + stream_footer_chunk(id, footer_xml(facts)); }
};

std::string text_value(const std::string& text) {
    std::string out;
    append_length(out, text.size());
    return out + text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bids_fixture OUT [bad]\n");
        return 2;
    }
    const bool bad = argc > 2 && std::strcmp(argv[2], "bad") == 0;
    const bool paused = argc > 2 && std::strcmp(argv[2], "paused") == 0;
    chunk_file file(argv[1], true);
    file.append(file_header_chunk("<?xml version=\"1.0\"?><info><version>1.0</version></info>"));
    if (paused) {
        file.append(stream_header_chunk(1, header("Amp", "EEG", 1, 100, "float32", {{"x", "uV"}})));
        stream_out amp(1);
        for (int i = 0; i < 200; ++i) {
            const float v = float(i);
            amp.add(1000 + i / 100.0 + (i >= 100 ? 5 : 0), &v, sizeof v);
        }
        file.append(amp.chunks());
        return 0;
    }
    if (bad) {
        file.append(stream_header_chunk(1, header("Irregular", "EEG", 1, 0, "float32", {{"x", "uV"}})));
        file.append(stream_header_chunk(2, header("Words", "EEG", 1, 10, "string", {{"w", ""}})));
        stream_out irregular(1), words(2);
        for (int i = 0; i < 5; ++i) {
            const float v = float(i);
            irregular.add(1000 + i * 0.7, &v, sizeof v);
            const std::string w = text_value("word" + std::to_string(i));
            words.add(1000 + i * 0.1, w.data(), w.size());
        }
        file.append(irregular.chunks() + words.chunks());
        return 0;
    }
    file.append(stream_header_chunk(1, header("Amp/../1", "EEG", 4, 250, "float32",
                                              {{"Fp1", "microvolts"}, {"F,z", "uV"}, {"Cz", "mV"}, {"Ünï", "V"}})));
    file.append(stream_header_chunk(2, header("Amp 2", "EEG", 2, 250, "int16", {{"A", "uV"}, {"B", "uV"}})));
    file.append(stream_header_chunk(3, header("Cues", "Markers", 1, 0, "string", {{"cue", ""}})));
    stream_out amp(1), amp2(2), cues(3);
    for (int i = 0; i < 500; ++i) {
        float values[4];
        for (int c = 0; c < 4; ++c) values[c] = static_cast<float>(i * 0.37 + c * 1.5 - 50.25);
        amp.add(1000 + i / 250.0, values, sizeof values);
    }
    for (int i = 0; i < 400; ++i) {
        const int16_t values[2] = {int16_t(i * 3), int16_t(i * 3 - 1)};
        amp2.add(1000.5 + i / 250.0, values, sizeof values);
    }
    for (size_t k = 0; k < TEXTS.size(); ++k) {
        const std::string v = text_value(TEXTS[k]);
        cues.add(1000.2 + 0.3 * double(k), v.data(), v.size());
    }
    file.append(amp.chunks() + amp2.chunks() + cues.chunks());
    return 0;
}
