#include "session.h"

#include "target_description.h"

#include <cstdio>
#include <vector>

namespace f401emu::gdb {

namespace {

constexpr const char* kError = "E01";       // malformed request
constexpr const char* kNoMemory = "E0e";    // an address no memory answers (EFAULT)
constexpr const char* kNoResource = "E1c";  // no room for another breakpoint or watchpoint (ENOSPC)
constexpr const char* kReadOnly = "E0d";    // the board stands in the past: no writes (EACCES)

// Signal numbers as the protocol expects them in stop replies, written in hex: 11 travels as
// "T0b".
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

// The largest memory read that fits a reply: two hex digits per byte.
constexpr std::size_t kMaxRead = kMaxPacket / 2;

// "A,B" into two hex numbers that fit 32 bits.
bool parse_pair(std::string_view text, std::uint32_t& a, std::uint32_t& b)
{
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    const auto x = parse_hex(text.substr(0, comma));
    const auto y = parse_hex(text.substr(comma + 1));
    // The range is checked before the casts, which would otherwise turn 100000000 into address 0.
    if (!x || !y || *x > 0xFFFFFFFFu || *y > 0xFFFFFFFFu) {
        return false;
    }
    a = static_cast<std::uint32_t>(*x);
    b = static_cast<std::uint32_t>(*y);
    return true;
}

// Always two digits, as the signal field of a stop reply needs; the mask keeps the text within the
// buffer.
std::string hex_byte(int v)
{
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// No leading zeros: 0x4000 gives "4000". Eight digits and the terminator fill the buffer at most.
std::string hex32(std::uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// n indexes the register table unchecked, so callers must keep it below register_count().
std::string register_hex(DebugTarget& t, std::size_t n)
{
    const unsigned bytes = registers()[n].bits / 8;
    std::uint64_t v = 0;
    if (!t.read_register(n, v)) {
        // Two 'x' per byte keep the width of the value, so the registers after it in a 'g' reply
        // stay in place.
        return std::string(bytes * 2, 'x');  // unavailable
    }
    return to_hex_le(v, bytes);
}

constexpr const char* kMonitorHelp =
    "monitor reset   reset the board as its NRST pin does (processor and peripherals, SRAM kept,\n"
    "                RCC_CSR.PINRSTF set) and halt at the reset vector\n"
    "monitor time    simulated time since the board was powered on, in seconds and core (HCLK) cycles\n"
    "                (monitor reset does not restart it)\n"
    "monitor limits  the breakpoint and watchpoint limits now in force; by default the chip's:\n"
    "                6 breakpoints in flash (as its 6 comparators; SRAM takes any number) and\n"
    "                4 watchpoints\n"
    "monitor limits emulator   up to 32 breakpoints and 8 watchpoints (more than the chip has)\n"
    "monitor limits chip       the chip's limits again (points already set stay)\n"
    "monitor history where in the recorded history the board stands (reverse execution)\n"
    "monitor button press|release   press or release the user button B1 (PC13)\n"
    "monitor help    this list\n";

}  // namespace

// The packets whose work may take long (a move through history, a continue in the past).
bool Session::takes_long(std::string_view p)
{
    return p == "bs" || p == "bc" ||
           (!p.empty() && target_.in_past() && (p[0] == 'c' || p[0] == 's' || p.starts_with("vCont;")));
}

// Keeps the encoded packet, so that a '-' from the debugger can be answered with the same bytes
// again.
std::string Session::send(std::string_view payload)
{
    last_sent_ = encode_packet(payload);
    return last_sent_;
}

std::string Session::receive(std::string_view bytes)
{
    std::vector<PacketEvent> events;
    reader_.feed(bytes, events);
    std::string out;
    for (PacketEvent& e : events) {
        if (finished_) {
            break;
        }
        switch (e.kind) {
        case PacketEvent::Kind::Ack: break;
        case PacketEvent::Kind::Nak: out += last_sent_; break;
        case PacketEvent::Kind::BadChecksum: out += '-'; break;
        case PacketEvent::Kind::Oversized:
            // Taken in full, and refused: a resend would be just as long.
            out += '+';
            out += send(kError);
            break;
        case PacketEvent::Kind::Interrupt:
            if (running_) {
                target_.halt();
                running_ = false;
                last_stop_ = "T" + hex_byte(kSigInt);
                out += send(last_stop_);
            }
            break;
        case PacketEvent::Kind::Packet: {
            ++packets_;
            out += '+';
            if (send_now_ && takes_long(e.payload)) {
                // Acknowledged before the work: the debugger does not send it again meanwhile.
                send_now_(out);
                out.clear();
            }
            const std::optional<std::string> reply = handle(e.payload);
            if (reply) {
                out += send(*reply);
            }
            break;
        }
        }
    }
    return out;
}

std::string Session::target_stopped(const DebugStop& stop)
{
    // The stop may already have been reported, for example by an interrupt. A second stop reply
    // would be taken as the answer to a later request.
    if (!running_) {
        return {};
    }
    running_ = false;
    std::string out;
    if (!stop.message.empty()) {
        // The message goes as console output before the stop, because the debugger takes 'O'
        // packets only while it waits for one. It bypasses send, so last_sent_ ends up holding the
        // stop reply.
        out += encode_packet("O" + to_hex("f401emu: " + stop.message + "\n"));
    }
    last_stop_ = stop_reply(stop);
    return out + send(last_stop_);
}

// A write watchpoint hit at 0x20000010 gives "T05watch:20000010;", from which the debugger tells
// which watchpoint fired. Kinds other than watchpoint and fault are reported as a plain trap.
std::string Session::stop_reply(const DebugStop& stop)
{
    switch (stop.kind) {
    case DebugStop::Kind::Watchpoint: {
        const char* what = stop.watch == WatchKind::Write  ? "watch"
                           : stop.watch == WatchKind::Read ? "rwatch"
                                                           : "awatch";
        return "T" + hex_byte(kSigTrap) + what + ":" + hex32(stop.data_addr) + ";";
    }
    case DebugStop::Kind::Fault: return "T" + hex_byte(kSigSegv);
    default: return "T" + hex_byte(kSigTrap);
    }
}

std::optional<std::string> Session::handle(std::string_view p)
{
    if (p.empty()) {
        return std::string();
    }
    const std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?': return last_stop_;
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': return read_register(args);
    case 'P': return write_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'c':
    case 's': return resume(p[0], args);
    case 'b':
        if (p == "bs" || p == "bc") {
            return reverse(p[1]);
        }
        return std::string();
    case 'C':
    case 'S': {
        // The signal cannot be delivered to bare-metal code: resume as 'c' or 's'.
        const auto semi = args.find(';');
        return resume(p[0] == 'C' ? 'c' : 's',
                      semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1));
    }
    case 'Z':
    case 'z': return point(p[0] == 'Z', args);
    case 'D':
        target_.detach();
        finished_ = true;
        return std::string("OK");
    case 'k':
        target_.kill();
        finished_ = true;
        return std::nullopt;             // no reply to a kill
    case 'H': return std::string("OK");  // one thread: every selection selects it
    case 'T': return std::string("OK");  // and it is alive
    case 'q':
    case 'Q': return query(p);
    case 'v':
        if (p == "vCont?") {
            return std::string("vCont;c;C;s;S");
        }
        if (p.starts_with("vCont;")) {
            return vcont(p.substr(6));
        }
        if (p == "vKill" || p.starts_with("vKill;")) {
            target_.kill();
            finished_ = true;
            return std::string("OK");
        }
        return std::string();
    default: return std::string();  // not supported: the empty reply
    }
}

std::string Session::read_registers()
{
    // Values are joined without separators in table order; the debugger splits them by the widths
    // in the target description.
    std::string out;
    for (std::size_t n = 0; n < register_count(); ++n) {
        out += register_hex(target_, n);
    }
    return out;
}

std::string Session::write_registers(std::string_view hex)
{
    if (hex.size() != 2 * register_bytes_total() || !from_hex(hex)) {
        return kError;
    }
    if (target_.in_past()) {
        return kReadOnly;
    }
    std::size_t pos = 0;
    bool all = true;
    for (std::size_t n = 0; n < register_count(); ++n) {
        const std::size_t digits = registers()[n].bits / 4;
        const auto v = parse_hex_le(hex.substr(pos, digits));
        pos += digits;
        if (v && !target_.write_register(n, *v)) {
            all = false;
        }
    }
    return all ? "OK" : kError;
}

std::string Session::read_register(std::string_view args)
{
    const auto n = parse_hex(args);
    // Checked on the 64-bit value, before it is narrowed to an index.
    if (!n || *n >= register_count()) {
        return kError;
    }
    return register_hex(target_, static_cast<std::size_t>(*n));
}

std::string Session::write_register(std::string_view args)
{
    const auto eq = args.find('=');
    if (eq == std::string_view::npos) {
        return kError;
    }
    const auto n = parse_hex(args.substr(0, eq));
    if (!n || *n >= register_count()) {
        return kError;
    }
    const std::string_view value = args.substr(eq + 1);
    if (value.size() != registers()[*n].bits / 4) {
        return kError;
    }
    const auto v = parse_hex_le(value);
    if (!v) {
        return kError;
    }
    if (target_.in_past()) {
        return kReadOnly;
    }
    return target_.write_register(static_cast<std::size_t>(*n), *v) ? "OK" : kError;
}

std::string Session::read_memory(std::string_view args)
{
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    if (!parse_pair(args, addr, len)) {
        return kError;
    }
    if (len > kMaxRead) {
        len = kMaxRead;  // a shorter reply is allowed; the debugger asks for the rest
    }
    std::string bytes;
    if (!target_.read_memory(addr, len, bytes)) {
        return kNoMemory;
    }
    return to_hex(bytes);
}

std::string Session::write_memory(std::string_view args, bool binary)
{
    const auto colon = args.find(':');
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    if (colon == std::string_view::npos || !parse_pair(args.substr(0, colon), addr, len)) {
        return kError;
    }
    const std::string_view data = args.substr(colon + 1);
    std::string bytes;
    if (binary) {
        bytes = unescape_binary(data);
    } else {
        const auto decoded = from_hex(data);
        if (!decoded) {
            return kError;
        }
        bytes = *decoded;
    }
    if (bytes.size() != len) {
        return kError;
    }
    if (len == 0) {
        return "OK";  // the debugger's probe for X support
    }
    if (target_.in_past()) {
        return kReadOnly;
    }
    return target_.write_memory(addr, bytes) ? "OK" : kNoMemory;
}

std::string Session::point(bool insert, std::string_view args)
{
    if (args.size() < 2 || args[1] != ',') {
        return kError;
    }
    const char type = args[0];
    std::string_view rest = args.substr(2);
    rest = rest.substr(0, rest.find(';'));  // conditions and commands are not evaluated here
    std::uint32_t addr = 0;
    std::uint32_t kind = 0;
    if (!parse_pair(rest, addr, kind)) {
        return kError;
    }
    switch (type) {
    case '0':
    case '1':
        if (insert && !target_.breakpoint_address(addr)) {
            return kNoMemory;  // no code can run there: an address error, not a lack of room
        }
        return target_.breakpoint(insert, addr) || !insert ? "OK" : kNoResource;
    case '2':
    case '3':
    case '4': {
        const WatchKind k = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
        if (kind == 0) {
            return kError;
        }
        return target_.watchpoint(insert, addr, kind, k) || !insert ? "OK" : kNoResource;
    }
    default: return std::string();  // unsupported kinds get the empty reply
    }
}

std::optional<std::string> Session::resume(char action, std::string_view addr)
{
    if (!addr.empty()) {
        const auto a = parse_hex(addr);
        if (!a || *a > 0xFFFFFFFFu) {
            return std::string(kError);
        }
        if (target_.in_past()) {
            return std::string(kReadOnly);  // resuming elsewhere would rewrite what came after
        }
        target_.write_register(15, *a);
    }
    if (action == 's') {
        last_stop_ = stop_reply(target_.step());
        return last_stop_;
    }
    if (const auto stop = target_.run_in_past()) {
        last_stop_ = stop_reply(*stop);
        return last_stop_;
    }
    running_ = true;
    target_.resume();
    return std::nullopt;
}

std::optional<std::string> Session::reverse(char action)
{
    const auto stop = action == 's' ? target_.reverse_step() : target_.reverse_continue();
    if (!stop) {
        return std::string();  // no history: as an unsupported packet
    }
    // At the start of history the debugger says there is no more to go back to.
    last_stop_ = stop->interrupted     ? "T" + hex_byte(kSigInt)
                 : stop->history_begin ? "T" + hex_byte(kSigTrap) + "replaylog:begin;"
                                       : stop_reply(stop->stop);
    return last_stop_;
}

std::optional<std::string> Session::vcont(std::string_view args)
{
    // "action[:thread];action[:thread]...": the first action for our one thread applies.
    while (!args.empty()) {
        // "s:1;c" is taken apart as "s:1" and then "c"; the step applies to our thread, so the "c"
        // is not looked at.
        const auto semi = args.find(';');
        const std::string_view item = args.substr(0, semi);
        args = semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1);
        if (item.empty()) {
            return std::string(kError);
        }
        const auto colon = item.find(':');
        const std::string_view action = item.substr(0, colon);
        if (action.empty()) {
            return std::string(kError);
        }
        // An action without a thread applies to every thread, ours included, so it needs no match.
        // 0 and -1 stand for any thread and all threads.
        if (colon != std::string_view::npos) {
            const std::string_view thread = item.substr(colon + 1);
            if (thread != "-1" && thread != "1" && thread != "p1.1" && thread != "p1.-1" && thread != "0") {
                continue;  // another thread: there is none
            }
        }
        // Only the first letter counts, so the signal digits after 'C' or 'S' are ignored.
        switch (action[0]) {
        case 'c':
        case 'C': return resume('c', {});
        case 's':
        case 'S': return resume('s', {});
        default: return std::string(kError);
        }
    }
    // Reached when no action names our thread. An error is better than silence, which would leave
    // the debugger waiting for a stop.
    return std::string(kError);
}

std::string Session::query(std::string_view p)
{
    if (p.starts_with("qSupported")) {
        // vContSupported: the debugger trusts the 's' in the vCont? reply only with it, and
        // would otherwise step by planting breakpoints, running the interrupts it meets unseen.
        return "PacketSize=" + hex32(static_cast<std::uint32_t>(kMaxPacket)) + ";qXfer:features:read+;vContSupported+" +
               (target_.reverse_supported() ? ";ReverseStep+;ReverseContinue+" : "");
    }
    if (p.starts_with("qXfer:features:read:")) {
        return features(p.substr(20));
    }
    if (p.starts_with("qRcmd,")) {
        return monitor(p.substr(6));
    }
    if (p == "qAttached") {
        return "1";  // the board was there before the debugger: detach, do not kill
    }
    if (p == "qSymbol::") {
        return "OK";
    }
    if (p == "qC") {
        return "QC1";
    }
    if (p == "qfThreadInfo") {
        return "m1";
    }
    if (p == "qsThreadInfo") {
        return "l";
    }
    return {};
}

std::string Session::features(std::string_view args)
{
    // "target.xml:OFFSET,LENGTH"
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) {
        return kError;
    }
    if (args.substr(0, colon) != "target.xml") {
        return "E00";
    }
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!parse_pair(args.substr(colon + 1), offset, length)) {
        return kError;
    }
    const std::string& xml = target_xml();
    // An offset at or past the end gets an empty last chunk; this also keeps the subtraction below
    // from wrapping.
    if (offset >= xml.size()) {
        return "l";
    }
    // Escapes may double what is sent: keep the chunk within the packet size.
    const std::size_t n = std::min<std::size_t>({length, xml.size() - offset, kMaxPacket / 2});
    // 'm' says more follows, 'l' that this is the last part. With 3000 bytes read 2000 at a time,
    // offset 0 gives 'm' and 2000 bytes, offset 2000 gives 'l' and the remaining 1000.
    return (offset + n >= xml.size() ? "l" : "m") + xml.substr(offset, n);
}

std::string Session::monitor(std::string_view hex_command)
{
    const auto decoded = from_hex(hex_command);
    if (!decoded) {
        return kError;
    }
    std::string cmd = *decoded;
    while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) {
        cmd.pop_back();
    }
    std::string text;
    if (cmd == "reset" || cmd == "reset halt") {
        if (target_.in_past() || !target_.reset()) {
            text =
                "refused: the board stands in the past, and a reset there would rewrite what came after "
                "(continue to the present, or detach, first)\n";
        } else {
            last_stop_ = "T" + hex_byte(kSigTrap);
            text = "board reset; halted at the reset vector\n";
        }
    } else if (cmd == "time") {
        text = target_.time_text() + "\n";
    } else if (cmd == "limits" || cmd == "limits chip" || cmd == "limits emulator") {
        if (cmd != "limits" && !target_.set_chip_limits(cmd == "limits chip")) {
            text = "this target has fixed limits\n";
        } else {
            text = target_.limits_text() + "\n";
        }
    } else if (cmd == "button press" || cmd == "button release") {
        text = target_.button(cmd == "button press") + "\n";
    } else if (cmd == "history") {
        text = target_.history_text() + "\n";
    } else if (cmd == "help" || cmd.empty()) {
        text = kMonitorHelp;
    } else {
        text = "unknown monitor command '" + cmd + "'; the commands are:\n" + kMonitorHelp;
    }
    return to_hex(text);
}

}  // namespace f401emu::gdb
