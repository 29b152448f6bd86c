// The compare mode's analysis: how a second dump B relates to a first dump A of the same signal
// (delay, gain, clock drift, channel map) and where B stops following A. It reads each dump (a
// Reader) twice from the start, keeping a few seconds of each in memory whatever their length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reader.h"

namespace scan {

// Frames held in memory, one vector per channel (all of one length): a float dump of known length.
class MemorySource final : public Reader {
  public:
    MemorySource(int rate, std::vector<std::vector<float>> channels);
    bool Seek(int64_t frame) override;

  protected:
    size_t ReadFrames(float* out, size_t max_frames) override;

  private:
    std::vector<std::vector<float>> data_;
    size_t position_ = 0;
};

// Another reader's frames converted to out_rate with libsoxr; it seeks only to frame 0 (to read
// again from the start). Returns null (the reason in *error) if the resampler cannot be made.
std::unique_ptr<Reader> Resample(std::unique_ptr<Reader> inner, int out_rate, std::string* error);

// The widest delay searched either way, whatever CompareSettings asks: the search's memory
// grows with it.
constexpr double kMaxSearchS = 20.0;

struct CompareSettings {
    double max_delay_s = 2.0;      // the delay searched for at the start, either way
    double window_s = 1.0;         // the delay is tracked in windows this long, half overlapping
    double level_window_s = 0.05;  // gain and residual over windows this long
    double level_change_db = 3.0;  // a dip or rise this large is an event
    int envelope_columns = 0;      // columns of the min/max envelopes kept for a picture
};

// Min/max of a signal per column of a picture over A's frames.
struct Envelope {
    std::vector<float> min, max;
};

// Where B's channel comes from.
struct ChannelLink {
    int b_channel = 0;
    int a_channel = -1;  // -1: follows no channel of A
    bool inverted = false;
    double correlation = 0.0;  // square root of the share of its power that channel predicts
    // A downmix: B's channel is a sum of several channels of A, with these weights (one per
    // channel of A, 0 for those not in it); empty otherwise. a_channel is then the strongest.
    std::vector<double> mix;
};

// A downmix's weights as a sum of A's channels, e.g. "0.50*A0+0.50*A1" ("A0+A1" when each is 1).
std::string MixName(const std::vector<double>& mix);

// B lost or gained frames: the delay is `before` up to A's frame a_frame, `after` from there on.
struct DelayChange {
    int64_t a_frame = 0;
    int64_t b_frame = 0;  // the same point in B
    double before = 0.0;  // delays in frames of B
    double after = 0.0;
};

// One tracking window: the delay found there, in frames of A's rate.
struct DelayPoint {
    int64_t a_frame = 0;  // the window's centre
    double delay = 0.0;
    bool valid = false;  // a clear peak was found
};

// One gain window (all mapped channels together).
struct LevelPoint {
    int64_t a_frame = 0;          // the window's start
    float gain_db = 0.0F;         // B against A, relative to the overall gain; 0 where not defined
    float residual_db = -120.0F;  // what is left of B after the local gain, against B's loud level
    bool active = false;          // A (or B) has signal there
};

struct CompareEvent {
    std::string kind;  // delay_change, level_change, not_following, channel_map, or a B-only kind
    int64_t a_start = 0, a_end = 0;  // frames of A
    int64_t b_start = 0, b_end = 0;  // frames of B
    int channel = -1;                // B's channel, -1 for all
    double confidence = 0.0;
    bool note = false;  // reported, not a fault
    std::vector<std::pair<std::string, double>> evidence;
    std::string detail;
    std::string b_kind;  // for an event of B alone: its single-file kind
};

// A stretch of A's frames over which the delay is intercept + slope * frame (A-rate frames), bent
// through the windows' own delays.
struct DelaySegment {
    int64_t a_start = 0;
    double intercept = 0.0;
    // Corrections to that line at the windows' centres (A frame, frames), smoothed: between them
    // the delay follows a clock that wanders, not only one that drifts evenly.
    std::vector<std::pair<int64_t, double>> bends;
};

struct CompareResult {
    int rate_a = 0, rate_b = 0;
    int64_t frames_a = 0, frames_b = 0;  // read; B's in its own rate
    bool found = false;                  // a delay was found at all
    // Why not, when not: 'A' or 'B' when that file is shorter than one tracking window of
    // min_length_s; else nothing found within searched_s either way, with the best figures seen.
    char too_short = 0;
    double min_length_s = 0.0;
    double searched_s = 0.0;
    double best_z = 0.0;             // the clearest correlation peak, standard deviations
    double best_correlation = 0.0;   // the best share of a B channel that an A channel predicts
    int valid_windows = 0;           // tracking windows that gave a delay
    int signal_windows = 0;          // of those with signal in both
    bool ambiguous = false;          // several delays fit equally (a steady tone)
    std::vector<double> candidates;  // when ambiguous, in frames of B, nearest first
    double period_frames = 0.0;      // their spacing, frames of B
    double delay_frames = 0.0;       // B behind A, frames of B, at A's first frame
    double delay_ms = 0.0;
    double confidence = 0.0;
    double gain_db = 0.0;
    double drift_ppm = 0.0;  // positive: B has more frames per second than A says
    std::vector<DelayChange> delay_changes;
    std::vector<ChannelLink> channel_map;
    std::vector<CompareEvent> events;
    std::vector<DelayPoint> track;               // A-rate frames
    std::vector<LevelPoint> levels;              // one per level window
    int64_t overlap_start = 0, overlap_end = 0;  // the part of A that B covers
    Envelope envelope_a, envelope_b;             // B aligned to A (when asked for)
    std::vector<DelaySegment> segments;          // the delay curve, A-rate frames
    double slope = 0.0;
    std::string error;  // a read error
};

// Compares B with A. B must already be at A's rate (see Resample); rate_b only converts the
// figures reported in frames of B.
CompareResult Compare(Reader* a, Reader* b, int rate_b, const CompareSettings& settings);

// Single-file events of one dump, as the comparison needs them: kind, span and channel.
struct SpanEvent {
    std::string kind;
    int64_t start = 0, end = 0;
    int channel = -1;
};

// Adds to result->events every event of B that A does not have at the aligned position.
void AddEventsOnlyInB(const std::vector<SpanEvent>& a_events,
                      const std::vector<SpanEvent>& b_events, CompareResult* result);

// Position conversions with the delay curve found.
int64_t BFrameOf(const CompareResult& result, int64_t a_frame);
int64_t AFrameOf(const CompareResult& result, int64_t b_frame);

}  // namespace scan
