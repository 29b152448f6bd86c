#include "compare_channels.h"

#include <cmath>
#include <cstdio>

namespace scan {

std::string MixName(const std::vector<double>& mix) {
    std::string out;
    for (size_t i = 0; i < mix.size(); ++i) {
        const double w = mix[i];
        if (w == 0.0) continue;
        if (w < 0.0 || !out.empty()) out += w < 0.0 ? "-" : "+";
        if (std::fabs(std::fabs(w) - 1.0) >= 0.005) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2f*", std::fabs(w));
            out += buf;
        }
        out += "A" + std::to_string(i);
    }
    return out;
}

namespace cmp {

// The channel each B channel follows, from the pair correlations: the strongest one, the same
// index when that is nearly as strong (near-mono material fits either way).
std::vector<ChannelLink> MapChannels(int ca, int cb, const std::vector<double>& corr) {
    std::vector<ChannelLink> map;
    for (int j = 0; j < cb; ++j) {
        ChannelLink link;
        link.b_channel = j;
        int best = -1;
        double best_abs = 0.0;
        for (int i = 0; i < ca; ++i) {
            double v = std::fabs(corr[static_cast<size_t>(i * cb + j)]);
            if (v > best_abs) {
                best_abs = v;
                best = i;
            }
        }
        if (j < ca && std::fabs(corr[static_cast<size_t>(j * cb + j)]) >= 0.95 * best_abs) best = j;
        if (best >= 0 &&
            std::fabs(corr[static_cast<size_t>(best * cb + j)]) >= kMinLinkCorrelation) {
            double v = corr[static_cast<size_t>(best * cb + j)];
            link.a_channel = best;
            link.inverted = v < 0.0;
            link.correlation = std::fabs(v);
        } else {
            link.correlation = best_abs;
        }
        map.push_back(link);
    }
    return map;
}

std::vector<Link> LinksOf(const std::vector<ChannelLink>& map) {
    std::vector<Link> links;
    for (const ChannelLink& m : map) {
        if (m.a_channel >= 0)
            links.push_back(Link{m.a_channel, m.b_channel, m.inverted ? -1.0F : 1.0F});
    }
    return links;
}

}  // namespace cmp

}  // namespace scan
