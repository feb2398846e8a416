// What a beacon carries, and what of one is refused: a beacon is anything a
// machine on the network sent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "announcement.h"
#include "discovery.h"
#include "every_publisher.h"
#include "publisher.h"
#include "support.h"
#include "uadrtl.h"

namespace quorvel::bridge {
namespace {

TEST(Beacon, WrittenAndReadBack) {
    const announcement sent{7640, 0x1122334455667788ull, "lab-stimulus-1"};
    const std::string bytes = write_beacon(sent);
    EXPECT_EQ(bytes.size(), 17u + sent.host.size());
    EXPECT_EQ(bytes.substr(0, 4), std::string("QVB\x01", 4));
    std::string_view why;
    const auto got = read_beacon(bytes, why);
    ASSERT_TRUE(got.has_value()) << why;
    EXPECT_EQ(got->request_port, 7640);
    EXPECT_EQ(got->run_id, sent.run_id);
    EXPECT_EQ(got->host, sent.host);
    // A host name longer than a beacon carries is cut.
    const auto long_host = read_beacon(write_beacon({1, 1, std::string(300, 'h')}), why);
    ASSERT_TRUE(long_host.has_value()) << why;
    EXPECT_EQ(long_host->host.size(), MAX_BEACON_HOST_BYTES);
}

TEST(Beacon, WhatIsNoBeaconIsRefused) {
    const std::string good = write_beacon({7640, 9, "host"});
    std::string other_version = good, zero_field = good, no_port = good, long_name = good;
    other_version[3] = '\x02';
    zero_field[6] = '\x01';
    no_port[4] = no_port[5] = '\0';
    long_name[16] = '\x05';
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, 16)},
        {"another version", other_version},
        {"a zero field set", zero_field},
        {"no port", no_port},
        {"a name longer than the beacon", long_name},
        {"a byte beyond the name", good + "x"},
        {"over 255 bytes", good + std::string(250, 'x')},
        {"another program's beacon", "HELLO world, a beacon of something else"},
    };
    for (const auto& [what, bytes] : cases) {
        std::string_view why;
        EXPECT_FALSE(read_beacon(bytes, why).has_value()) << what;
        EXPECT_FALSE(why.empty()) << what;
    }
}

TEST(Beacon, OnlyEndpointsOtherMachinesReachAreAnnounced) {
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"tcp://0.0.0.0:7640", 7640},
        {"tcp://10.1.2.3:7641", 7641},
        {"tcp://[fe80::1]:7642", 7642},
        {"tcp://127.0.0.1:7640", std::nullopt},
        {"tcp://localhost:7640", std::nullopt},
        {"tcp://[::1]:7640", std::nullopt},
        {"tcp://[::ffff:127.0.0.1]:7640", std::nullopt},
        {"tcp://[::ffff:10.1.2.3]:7643", 7643},
        {"ipc:///tmp/x/requests", std::nullopt},
        {"tcp://10.1.2.3:0", std::nullopt},
        {"tcp://10.1.2.3:99999", std::nullopt},
        {"tcp://10.1.2.3", std::nullopt},
    };
    for (const auto& [endpoint, port] : cases) EXPECT_EQ(announced_port(endpoint), port) << endpoint;
}

// A host name is anything a beacon said: as the start of a local name it
// keeps only what a name may hold, and never makes a hidden file or a path.
TEST(Beacon, AHostNameMadeALocalPrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"stim-a", "stim-a."},
        {"lab1.example.org", "lab1.example.org."},
        {"../../etc", "_._.._etc."},
        {"/root/.ssh", "_root_.ssh."},
        {".hidden", "_hidden."},
        {"", "_."},
        {std::string(100, 'h'), std::string(64, 'h') + "."},
        {"a b\n", "a_b_."},
    };
    for (const auto& [host, prefix] : cases) EXPECT_EQ(host_prefix(host), prefix) << host;
}

// What a publisher is asked for: the streams that exist, a stream it waits
// for once it does.
TEST(Discovery, AStreamWaitedForIsListedOnceItExists) {
    test::TempDir dir;
    const std::string present_name = dir.stream("present"), later_name = dir.stream("later");
    auto present = open_stream(present_name.c_str());
    publisher pub({.streams = {present_name, later_name}, .bind = "tcp://127.0.0.1:*"});
    const std::string& endpoint = pub.request_endpoint();
    const heard_publisher heard{
        "127.0.0.1",
        {static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))), pub.run_id(), "here"}};
    const std::atomic<bool> stop{false};
    const auto names = [](const found_publisher& found) {
        std::vector<std::string> listed;
        for (const found_stream& s : found.streams) listed.push_back(s.name);
        return listed;
    };
    zmq::context_t context{1};
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    const found_publisher before = ask_publisher(context, heard, stop, soon());
    ASSERT_TRUE(before.answered);
    EXPECT_EQ(names(before), std::vector<std::string>{present_name});

    auto later = open_stream(later_name.c_str());
    // The publisher looks for it every 50 ms; asked until it is listed, bounded.
    std::vector<std::string> listed;
    for (int tries = 0; tries < 100 && listed.size() < 2; ++tries)
        listed = names(ask_publisher(context, heard, stop, soon()));
    EXPECT_EQ(listed, (std::vector<std::string>{present_name, later_name}));
}

}  // namespace
}  // namespace quorvel::bridge
