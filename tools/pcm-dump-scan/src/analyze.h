// The streaming analysis: fed blocks of interleaved float frames in order, it keeps a bounded
// window of history and lookahead, and at the end gives the per-channel figures and the events.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "events.h"
#include "format.h"

namespace scan {

struct ChannelStats {
    double peak = 0.0;        // largest |sample|
    double rms = 0.0;         // over the whole file
    double dc = 0.0;          // mean
    double zero_share = 0.0;  // share of samples that are exactly 0
    int bits_used = 0;        // see Reader::BitsUsed
};

struct AnalyzeOptions {
    int64_t period = 0;       // frames per call when known (--period, or the tap's close line); 0
    int64_t first_frame = 0;  // frame number of the first frame fed (--from)
    // A live stream (--follow): the detectors also tell the events they have decided before
    // their end is known (Context::Open), at a small cost that the single-file mode does not pay.
    bool live = false;
};

struct Analysis {
    std::vector<ChannelStats> channels;
    std::vector<Event> events;   // in order of start
    int64_t frames = 0;          // frames fed
    int64_t events_dropped = 0;  // beyond the cap on stored events
};

class Analyzer {
  public:
    Analyzer(const Format& format, const AnalyzeOptions& options);
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // Feeds the next `frames` frames (interleaved).
    void Feed(const float* interleaved, size_t frames);
    // What TakeDecided gives: an event, and whether it is still going on (its kind, start and
    // channel decided, its end not yet: `event.end` is as far as it was known).
    struct Decided {
        Event event;
        bool open = false;
    };
    // For a live stream: the events decided since the last call, each given once, or twice when
    // it was given going on and its end has come since. An event is given once the analysis is a
    // merge margin (the isolation window) past its end and no event found so far explains it
    // away; one still going on (options.live) once the analysis is also a quarter of a second
    // past its start without its end having come. What the whole stream decides (a channel's
    // silence to the end, a DC offset's final judgement) comes only from Finish, which returns
    // every event.
    std::vector<Decided> TakeDecided();
    // Ends the stream and returns what was found. bits_used is left 0: the caller has it.
    Analysis Finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace scan
