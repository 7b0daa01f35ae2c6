// The framing of the GDB remote serial protocol: "$payload#cc" packets with a two-digit hex
// checksum (the sum of the payload bytes modulo 256), '+' and '-' acknowledgements, and the
// 0x03 byte a debugger sends to interrupt a running target. The reader takes bytes as the
// socket delivers them, in any split, and never holds more than the largest packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu::gdb {

// Payload bytes the server accepts in one packet (told to the debugger as PacketSize).
inline constexpr std::size_t kMaxPacket = 0x4000;

struct PacketEvent {
    enum class Kind {
        Packet,       // a well-formed packet: payload as sent (escapes not undone)
        BadChecksum,  // answer '-' so that the debugger sends it again
        Oversized,    // longer than kMaxPacket: dropped
        Interrupt,    // 0x03 outside a packet
        Ack,          // '+'
        Nak,          // '-': send the last packet again
    };
    Kind kind;
    std::string payload;
};

class PacketReader {
public:
    void feed(std::string_view bytes, std::vector<PacketEvent>& out);
    // A packet has begun and not ended (what a dropped connection leaves behind).
    bool mid_packet() const { return state_ != State::Idle; }
    void reset();

private:
    enum class State { Idle, Body, Check1, Check2 };
    State state_ = State::Idle;
    std::string body_;
    std::uint8_t sum_ = 0;
    bool oversized_ = false;
    int check_hi_ = 0;
};

// "$payload#cc" with '#', '$', '}' and '*' escaped as '}' followed by the byte XOR 0x20.
std::string encode_packet(std::string_view payload);

// Binary data as sent in X packets: '}' escapes undone.
std::string unescape_binary(std::string_view data);

std::string to_hex(std::string_view bytes);
std::string to_hex_le(std::uint64_t value, unsigned bytes);  // little-endian, as registers travel
// Hex digits to bytes; nullopt when the text has an odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view text);
// A hex number (no prefix); nullopt when empty, not hex or wider than 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text);
std::optional<std::uint64_t> parse_hex_le(std::string_view text);  // little-endian register bytes

}  // namespace f401emu::gdb
