// Playing a recording back as live streams: each chosen stream of an XDF
// file is made again as a local stream (its header, rate, items and
// description as recorded) and its samples are written at their recorded
// times, every stream on one timeline. The samples get new receive stamps
// (TIMESTAMPRECV, this machine's clock, when written) and keep their
// original stamps (TIMESTAMPORIG, the recorded stamp in milliseconds, as the
// writer stored it), so a reader can tell a replay from a live stream.
//
// The schedule is kept against an absolute clock (CLOCK_MONOTONIC, slept
// to with TIMER_ABSTIME), so that lateness never adds up: each sample is due
// at the start plus its recorded distance from the first, divided by the
// speed, and how late it was written is measured and reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::playback {

// --as NAME=LOCAL: the recorded stream NAME plays into the stream LOCAL.
struct rename {
    std::string recorded;
    std::string local;
};

struct play_options {
    std::string path;
    // The recorded streams to play (the XDF name, the recorded stream name
    // or its last part); empty: every stream of the file.
    std::vector<std::string> streams;
    std::vector<rename> renames;
    // Where streams are made: each plays into DIRECTORY/ the last part of
    // its recorded name (never into the directory the file names: a file
    // does not choose where this machine writes). A LOCAL without a slash
    // lives here too.
    std::string directory = "/tmp";
    double speed = 1;  // 0: as fast as it goes, no schedule
    bool loop = false;
    // The span to play, seconds from the start of the recording (the first
    // sample of the streams chosen).
    std::optional<double> from, to;
    bool paused = false;  // run() starts paused, its streams made and declared
    // Never laps a reader: before a write that would overwrite a sample that
    // a live reader has not read, waits until it has.
    bool lossless = false;
    // Replaces (removes and makes anew) a stream that a live writer owns,
    // instead of refusing; that writer goes on into the removed file.
    bool force = false;
    // With loop: the marker stream (in DIRECTORY without a slash) that gets
    // an event at the start of every lap, the lap's number.
    std::string lap_markers = "PlayMarkers";
};

struct stream_summary {
    std::string recorded;  // the recorded stream(s) it plays, as the file names them
    std::string local;     // the stream it plays into
    uint64_t samples = 0;  // written
    uint64_t events = 0;   // of them, those with a non-zero event
    // Events of its NAME-events companion that came with no sample of it (a
    // record of another layout, as quorvel mark writes into a signal
    // stream): there is no sample to carry them, so they are not played.
    uint64_t events_not_played = 0;
};

struct play_status {
    double position = 0;        // seconds from the start of the recording
    double start = 0, end = 0;  // the span played, in the same seconds
    double speed = 1;
    bool paused = false;
    bool finished = false;  // run() has returned
    uint64_t lap = 1;
    uint64_t samples = 0;  // written, all streams, all laps
    // How late samples were written against their schedule, in seconds,
    // over every sample written on one (none at speed 0, or while paused).
    double lag = 0;  // of the last sample written
    double lateness_p99 = 0;
    double lateness_worst = 0;
    uint64_t scheduled = 0;     // samples the lateness figures cover
    uint64_t reader_waits = 0;  // writes that waited for a reader (lossless)
    std::vector<stream_summary> streams;
};

class player {
public:
    // Reads PATH and makes and declares every stream to play. Throws
    // std::runtime_error (stream_error and region_error among them), having
    // written nothing: a file that cannot be read, a stream that cannot be
    // played (its layout does not fit a sample record), a name of
    // options.streams or a rename that the file does not hold, two streams
    // that would play into one, an empty span, or a stream that a live
    // writer owns (without force).
    explicit player(const play_options& options);
    ~player();
    player(const player&) = delete;
    player& operator=(const player&) = delete;

    // Plays until the end of the span (with loop: until stopped) or STOP
    // turns true; returns the summary. One thread runs it at a time. Throws
    // when a write fails (the stream's writer lock held by another live
    // writer for seconds).
    play_status run(const std::atomic<bool>& stop);

    // From any thread, while run() plays or before it starts.
    void pause();
    void resume();
    // Goes on from POSITION seconds of the recording (kept within the span).
    void seek(double position);
    play_status status() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace quorvel::playback
