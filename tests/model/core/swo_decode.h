// A small decoder of the ITM's SWO stream for the tests: synchronisation, instrumentation
// and local timestamp (format 1) packets; anything else is Bad.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coretest {

// One packet of an ITM stream as a trace decoder reads it.
struct SwoPacket {
    enum Kind { Sync, Instrumentation, Timestamp, Bad } kind;
    unsigned port = 0;
    unsigned size = 0;
    std::uint32_t value = 0;  // the payload, or the timestamp
};

inline std::vector<SwoPacket> decode(const std::string& s)
{
    std::vector<SwoPacket> out;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    while (i < s.size()) {
        const std::uint8_t h = at(i);
        if (h == 0) {  // synchronisation: zero bytes, then 0x80
            std::size_t zeros = 0;
            while (i < s.size() && at(i) == 0) {
                ++zeros;
                ++i;
            }
            out.push_back({zeros >= 5 && i < s.size() && at(i) == 0x80 ? SwoPacket::Sync : SwoPacket::Bad});
            ++i;
        } else if ((h & 0x3) != 0 && (h & 0x4) == 0) {  // software source: port, size
            SwoPacket p{SwoPacket::Instrumentation, static_cast<unsigned>(h >> 3), (h & 3) == 3 ? 4u : (h & 3u)};
            for (unsigned k = 0; k < p.size && i + 1 + k < s.size(); ++k) {
                p.value |= static_cast<std::uint32_t>(at(i + 1 + k)) << (8 * k);
            }
            i += 1 + p.size;
            out.push_back(p);
        } else if ((h & 0xCF) == 0xC0) {  // local timestamp, format 1
            SwoPacket p{SwoPacket::Timestamp};
            unsigned shift = 0;
            ++i;
            while (i < s.size()) {
                const std::uint8_t b = at(i++);
                p.value |= static_cast<std::uint32_t>(b & 0x7F) << shift;
                shift += 7;
                if ((b & 0x80) == 0) {
                    break;
                }
            }
            out.push_back(p);
        } else {
            out.push_back({SwoPacket::Bad});
            ++i;
        }
    }
    return out;
}

}  // namespace coretest
