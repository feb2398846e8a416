// quorvel find: the publishers that announce themselves on this network,
// with their streams, without knowing their addresses.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "discovery.h"
#include "json_output.h"

namespace quorvel::tool {

namespace {

// Runs one timed search and prints what it found, as text or as a JSON array. add_find binds the
// options and hands back run_find, which checks the timeout, blocks in find_publishers and then
// prints the whole result at once. A publisher that was heard but did not answer is still listed,
// with the run id from its beacon instead of from its answer. Text output passes names, hosts and
// rates through shown, while as_json stores the strings as they were received.
struct find_options {
    double timeout_s = 2.0;
    bool json = false;
};

// A name or host from the network shown as text: control bytes as '?'.
std::string shown(const std::string& text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative, count as below
    // 0x20 and break UTF-8 names. Escape, 0x1B, does become '?'.
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

nlohmann::ordered_json as_json(const bridge::found_publisher& p) {
    // Made an array explicitly, so that a publisher without streams gives [] and not null. A
    // missing rate or item count becomes null, which keeps the same keys in every entry.
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (const auto& s : p.streams)
        streams.push_back({{"name", s.name},
                           {"header_name", s.header_name},
                           {"sampling_rate", s.sampling_rate ? nlohmann::ordered_json(*s.sampling_rate) : nullptr},
                           {"items", s.items ? nlohmann::ordered_json(*s.items) : nullptr}});
    return {{"endpoint", p.heard.endpoint()}, {"address", p.heard.address},
            {"host", p.heard.said.host},      {"run_id", p.answered ? p.run_id : p.heard.said.run_id},
            {"answered", p.answered},         {"streams", streams}};
}

int run_find(const find_options& options) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // upper bound also keeps the conversion to milliseconds well within int64_t: 2.5 becomes 2500.
    if (!(options.timeout_s > 0 && options.timeout_s <= 3600)) throw tool_error("--timeout: give 0 to 3600 seconds");
    // Constant, so nothing here can cancel the search.
    const std::atomic<bool> stop{false};
    std::vector<bridge::found_publisher> found;
    try {
        found =
            bridge::find_publishers(std::chrono::milliseconds(static_cast<int64_t>(options.timeout_s * 1000)), stop);
    } catch (const std::exception& e) {
        throw tool_error(e.what());
    }
    if (options.json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto& p : found) all.push_back(as_json(p));
        print_json(all);
        return EXIT_DONE;
    }
    for (const auto& p : found) {
        std::printf("%s  host %s  run %016llx%s\n", p.heard.endpoint().c_str(), shown(p.heard.said.host).c_str(),
                    static_cast<unsigned long long>(p.answered ? p.run_id : p.heard.said.run_id),
                    p.answered ? "" : "  (did not answer)");
        for (const auto& s : p.streams)
            std::printf("  %s  name %s  rate %s  items %s\n", shown(s.name).c_str(),
                        s.header_name.empty() ? "-" : shown(s.header_name).c_str(),
                        s.sampling_rate ? shown(*s.sampling_rate).c_str() : "-",
                        s.items ? std::to_string(*s.items).c_str() : "-");
    }
    // Finding nobody is no failure: the message goes to stderr and the status stays EXIT_DONE.
    // With --json the function has already returned, after printing an empty array.
    if (found.empty())
        std::fprintf(stderr, "quorvel find: no publisher announced itself within %g s\n", options.timeout_s);
    return EXIT_DONE;
}

}  // namespace

command add_find(CLI::App& app) {
    auto options = std::make_shared<find_options>();
    CLI::App* sub = app.add_subcommand("find", "List the publishers that announce themselves on this network");
    sub->footer(
        "Listens for the UDP beacons of quorvel publish (port 7650, the first interface that can broadcast, or "
        "ZSYS_INTERFACE) for --timeout seconds, asking each publisher as soon as it is heard for its streams "
        "and their headers, all of them at once; it prints within a second of the timeout, whatever it "
        "heard: a publisher that has not answered by then (a forged beacon, a hung publisher) is listed as "
        "not answering, and so are those beyond the first 512 heard, or the first 16 of one address. A beacon "
        "only says where to ask: nothing it says is taken as a path.");
    sub->add_option("--timeout", options->timeout_s, "seconds to listen")->capture_default_str()->type_name("S");
    sub->add_flag("--json", options->json, "print a JSON array of publishers");
    return {sub, [options] { return run_find(*options); }};
}

}  // namespace quorvel::tool
