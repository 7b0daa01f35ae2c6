/*
 * Turns a raw byte stream into protocol events, and converts payloads, numbers and binary data to
 * their wire text and back. PacketReader::feed runs a four-state machine whose state, body and
 * running sum survive between calls, so a packet may be split at any byte. Payloads leave the
 * reader with their escapes in place, since the checksum covers the escaped bytes. The hex
 * decoders answer malformed text with nullopt, not with a partial value.
 */
#include "packet.h"
#include "sim/hex.h"

namespace f401emu::gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// '*' would start a run-length repeat in a reply, so it needs escaping as much as the framing
// characters do.
bool reserved(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

}  // namespace

void PacketReader::reset()
{
    state_ = State::Idle;
    body_.clear();
    sum_ = 0;
    oversized_ = false;
}

void PacketReader::feed(std::string_view bytes, std::vector<PacketEvent>& out)
{
    for (const char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Body;
                body_.clear();
                sum_ = 0;
                oversized_ = false;
            } else if (c == '\x03') {
                out.push_back({PacketEvent::Kind::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({PacketEvent::Kind::Ack, {}});
            } else if (c == '-') {
                out.push_back({PacketEvent::Kind::Nak, {}});
            }
            // Anything else between packets is line noise: ignored.
            break;
        case State::Body:
            if (c == '#') {
                state_ = State::Check1;
            } else if (c == '$') {
                // A packet cut short and a new one begun: the debugger gave up on the first.
                body_.clear();
                // Sum and flag belong to the abandoned packet; carried over, they would make the
                // new one fail.
                sum_ = 0;
                oversized_ = false;
            } else {
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                if (body_.size() < kMaxPacket) {
                    body_.push_back(c);
                } else {
                    // The excess is dropped but the state stays Body up to '#', so the tail of a
                    // long packet is not read as new packets.
                    oversized_ = true;
                }
            }
            break;
        case State::Check1:
            // A non-hex digit is kept as a negative value and judged in Check2, so that both
            // checksum characters are consumed first.
            check_hi_ = hex_digit(c);
            state_ = State::Check2;
            break;
        case State::Check2: {
            const int lo = hex_digit(c);
            state_ = State::Idle;
            // Size is judged before the checksum, so a packet that is too long is not asked for
            // again.
            if (oversized_) {
                out.push_back({PacketEvent::Kind::Oversized, {}});
            } else if (check_hi_ < 0 || lo < 0 || ((check_hi_ << 4) | lo) != sum_) {
                out.push_back({PacketEvent::Kind::BadChecksum, {}});
            } else {
                out.push_back({PacketEvent::Kind::Packet, std::move(body_)});
            }
            // The body may have been moved from, which leaves its content unspecified; this makes
            // it empty again.
            body_.clear();
            break;
        }
        }
    }
}

// The sum is taken modulo 256: for "OK", 0x4f + 0x4b = 0x9a gives "$OK#9a".
std::string encode_packet(std::string_view payload)
{
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back('$');
    std::uint8_t sum = 0;
    const auto put = [&](char c) {
        out.push_back(c);
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    };
    for (const char c : payload) {
        if (reserved(c)) {
            put('}');
            // Both escape bytes go through put and so count in the checksum: '#' (0x23) travels as
            // '}' and 0x03.
            put(static_cast<char>(c ^ 0x20));
        } else {
            put(c);
        }
    }
    out.push_back('#');
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::string unescape_binary(std::string_view data)
{
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A '}' at the very end has no byte to escape and is kept as it is.
        if (data[i] == '}' && i + 1 < data.size()) {
            out.push_back(static_cast<char>(data[++i] ^ 0x20));
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

std::string to_hex(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// 0x08000100 with 4 bytes gives "00010008". More than 8 bytes would shift past the width of the
// value.
std::string to_hex_le(std::uint64_t value, unsigned bytes)
{
    std::string raw;
    for (unsigned i = 0; i < bytes; ++i) {
        raw.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return to_hex(raw);
}

// Empty text is valid and gives an empty string, so callers that need data must check for it.
std::optional<std::string> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text)
{
    // Sixteen digits of 4 bits fill the 64-bit result; leading zeros count towards the limit.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::optional<std::uint64_t> parse_hex_le(std::string_view text)
{
    const auto bytes = from_hex(text);
    if (!bytes || bytes->empty() || bytes->size() > 8) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        v |= std::uint64_t{static_cast<std::uint8_t>((*bytes)[i])} << (8 * i);
    }
    return v;
}

}  // namespace f401emu::gdb
