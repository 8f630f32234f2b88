/*
 * Answers the packets of gdb's remote serial protocol for a single-core ARM target shown as one
 * thread. handle() takes a packet, dispatch() picks a method by its first letter, and that method
 * parses the arguments, calls target_ and builds the reply text. An empty reply to an unknown
 * packet tells gdb it is not supported, "E." starts an error with its reason, and a resume goes
 * unanswered until there is a stop for stop_reply() to word. Reasons pass through refused_now_,
 * cleared for each packet, into last_refusal_, which outlives later successes so that `monitor
 * why` can show it.
 */
#include "gdbserver/session.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "gdbserver/packet.h"

namespace gdb {
namespace {

// gdb numbers registers in the order listed here: r0 is 0, xpsr 16, msp 17 and control 22. The g,
// G, p and P packets hand those numbers straight to target_, so adding or moving a line needs the
// same change in the target's numbering and in register_count.
constexpr std::string_view xml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";

// Lowest byte first, the order gdb expects from a little-endian core: 0x12345678 becomes
// "78563412". The buffer holds eight digits and the terminator.
std::string word_hex(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                v >> 24);
  return text;
}

// The reverse of word_hex(): "78563412" decodes to the bytes 78 56 34 12, and taking them from
// last to first gives 0x12345678. Anything but exactly four bytes is rejected.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  const auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>((*bytes)[i]);
  return v;
}

// "ADDR,LENGTH" in hex, both within 32 bits.
bool address_length(std::string_view text, std::uint32_t& address, std::uint32_t& length) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const auto a = parse_hex(text.substr(0, comma));
  const auto n = parse_hex(text.substr(comma + 1));
  // The range is checked before the casts, which would cut 100000000 down to address 0. The
  // outputs are written only on success.
  if (!a || !n || *a > 0xFFFF'FFFFu || *n > 0xFFFF'FFFFu) return false;
  address = static_cast<std::uint32_t>(*a);
  length = static_cast<std::uint32_t>(*n);
  return true;
}

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

constexpr std::string_view why_help =
    "  why                    why the last request refused was (gdb shows its own words)\n";

// The result points into the argument's characters, so the string behind it has to outlive it. In
// " why\n" the first kept character is at 1 and the last at 3, which gives length 3.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The reply to a request the target may refuse.
std::string done(const Refusal& refusal) { return refusal.empty() ? "OK" : "E." + refusal; }

std::string no_register(std::uint64_t n) {
  char text[96];
  std::snprintf(text, sizeof text, "E.no register %llx: the registers are 0 to %x (hex)",
                static_cast<unsigned long long>(n), register_count - 1);
  return text;
}

}  // namespace

std::string_view target_xml() { return xml; }

// The two digits after T are signal numbers: 02 interrupt, 05 trap, 0b segmentation fault.
// thread:1 has to agree with the thread that query() lists.
std::string Session::stop_reply(const Stop& stop) {
  char text[64];
  switch (stop.why) {
    case Stop::Why::halted:
      return "T02thread:1;";
    case Stop::Why::breakpoint:
    case Stop::Why::step:
      return "T05thread:1;";
    case Stop::Why::watchpoint: {
      const char* name = stop.kind == WatchKind::write  ? "watch"
                         : stop.kind == WatchKind::read ? "rwatch"
                                                        : "awatch";
      std::snprintf(text, sizeof text, "T05thread:1;%s:%x;", name, stop.data_address);
      return text;
    }
    case Stop::Why::fault:
      return "T0bthread:1;";
    case Stop::Why::exited:
      // W carries two digits here, so only the low byte of the exit code survives: 256 is reported
      // as W00.
      std::snprintf(text, sizeof text, "W%02x", stop.exit_code & 0xFF);
      return text;
  }
  return "T05thread:1;";
}

std::string Session::read_registers() {
  std::string out;
  for (int n = 0; n < register_count; ++n) {
    out += word_hex(target_.read_register(n));
  }
  return out;
}

std::string Session::write_registers(std::string_view hex) {
  if (hex.size() != static_cast<std::size_t>(register_count) * 8)
    return "E.G: accepted 8 hex digits for each of the " + std::to_string(register_count) +
           " registers";
  // Every field is decoded before the first register is written, so a malformed digit changes
  // nothing. A refusal by the target comes later, and the registers before the refused one then
  // keep their new values.
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i * 8 < hex.size(); ++i) {
    const std::string_view field = hex.substr(i * 8, 8);
    const auto v = hex_word(field);
    if (!v) return "E.G: '" + std::string(field) + "' is not a register value in hex";
    values.push_back(*v);
  }
  for (std::size_t n = 0; n < values.size(); ++n) {
    if (const Refusal r = target_.write_register(static_cast<int>(n), values[n]); !r.empty())
      return "E." + r;
  }
  return "OK";
}

std::string Session::read_register(std::string_view args) {
  const auto n = parse_hex(args);
  if (!n) return "E.p: accepted p N with N a register number in hex";
  // Compared before the cast to int, which could turn a number such as 100000000 into a valid
  // register.
  if (*n >= register_count) return no_register(*n);
  return word_hex(target_.read_register(static_cast<int>(*n)));
}

std::string Session::write_register(std::string_view args) {
  const std::size_t eq = args.find('=');
  const auto n = parse_hex(args.substr(0, eq));
  const auto v = eq == std::string_view::npos ? std::nullopt : hex_word(args.substr(eq + 1));
  if (!n || !v) return "E.P: accepted P N=VALUE with N in hex and 8 hex digits of value";
  if (*n >= register_count) return no_register(*n);
  return done(target_.write_register(static_cast<int>(*n), *v));
}

std::string Session::read_memory(std::string_view args) {
  std::uint32_t address = 0, length = 0;
  if (!address_length(args, address, length)) return "E.m: accepted m ADDR,LENGTH in hex";
  // Each byte takes two hex digits, so half a packet is the most a reply can hold. gdb accepts
  // fewer bytes than it asked for.
  if (length > packet_size / 2) length = packet_size / 2;
  if (length == 0) return "";
  std::string bytes(length, '\0');
  std::string why;
  const std::size_t got =
      target_.read_memory(address, reinterpret_cast<std::uint8_t*>(bytes.data()), length, why);
  // gdb 13 takes only "Enn" for a failed read (it parses "E." as hex data): the reason is
  // kept for `monitor why`.
  if (got == 0) {
    // "E01" lacks the "E." that handle() looks for, so the reason is stored here directly.
    refused_now_ = "m" + std::string(args) + ": " + (why.empty() ? "nothing readable" : why);
    return "E01";
  }
  // A read may stop short of length; without this the zero fill behind the last byte read would be
  // sent as memory contents.
  bytes.resize(got);
  return hex_encode(bytes);
}

std::string Session::write_memory(std::string_view args, bool binary) {
  const char* usage =
      binary ? "E.X: accepted X ADDR,LENGTH:DATA" : "E.M: accepted M ADDR,LENGTH:HEX";
  // The first colon ends the header, so binary data may contain further colons.
  const std::size_t colon = args.find(':');
  std::uint32_t address = 0, length = 0;
  if (colon == std::string_view::npos || !address_length(args.substr(0, colon), address, length))
    return usage;
  std::string data;
  if (binary) {
    data = std::string(args.substr(colon + 1));
  } else {
    const auto decoded = hex_decode(args.substr(colon + 1));
    if (!decoded) return usage;
    data = *decoded;
  }
  // LENGTH counts bytes after decoding: M20000000,2:abcd carries two.
  if (data.size() != length) return std::string(usage) + " with LENGTH bytes of data";
  // gdb probes for X support with a zero-length write, which has to succeed without touching the
  // target.
  if (length == 0) return "OK";
  return done(
      target_.write_memory(address, reinterpret_cast<const std::uint8_t*>(data.data()), length));
}

std::string Session::point(std::string_view args, bool insert) {
  // TYPE,ADDR,KIND (conditions after a ';' are not taken).
  const std::string_view fields = args.substr(0, args.find(';'));
  // For "0,8000100,2" the commas are at 1 and 9: the type is 0, and address_length() splits the
  // rest into address 8000100 and kind 2.
  const std::size_t c1 = fields.find(',');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : fields.find(',', c1 + 1);
  const auto type = parse_hex(fields.substr(0, c1));
  std::uint32_t address = 0, kind = 0;
  if (!type || c2 == std::string_view::npos ||
      !address_length(fields.substr(c1 + 1), address, kind))
    return "E.Z: accepted Z TYPE,ADDR,KIND in hex";
  switch (*type) {
    // Software (0) and hardware (1) breakpoints are handled alike, and their kind is not used.
    case 0:
    case 1:
      return done(insert ? target_.insert_breakpoint(address) : target_.remove_breakpoint(address));
    case 2:
    case 3:
    case 4: {
      const WatchKind k = *type == 2   ? WatchKind::write
                          : *type == 3 ? WatchKind::read
                                       : WatchKind::access;
      // For a watchpoint the third field is the number of bytes watched.
      if (kind == 0) return "E.Z: a watchpoint needs a length above 0";
      return done(insert ? target_.insert_watchpoint(k, address, kind)
                         : target_.remove_watchpoint(k, address, kind));
    }
    default:
      return "";  // not supported
  }
}

std::string Session::query(std::string_view packet) {
  // Matched as a prefix because gdb appends its own feature list after a colon.
  if (starts(packet, "qSupported"))
    return "PacketSize=" + [] {
      char text[16];
      std::snprintf(text, sizeof text, "%zx", packet_size);
      return std::string(text);
    }() + ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
  if (packet == "QStartNoAckMode") {
    no_ack_ = true;
    return "OK";
  }
  if (packet == "qAttached") return "1";
  if (packet == "qC") return "QC1";
  // The thread list takes two steps: "m1" names thread 1, and "l" to the follow-up query ends the
  // list.
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (starts(packet, "qSymbol")) return "OK";
  if (starts(packet, "qXfer:features:read:")) {
    const std::string_view rest = packet.substr(20);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return "E.qXfer: accepted ANNEX:OFFSET,LENGTH";
    if (rest.substr(0, colon) != "target.xml") return "E00";
    std::uint32_t offset = 0, length = 0;
    if (!address_length(rest.substr(colon + 1), offset, length))
      return "E.qXfer: accepted ANNEX:OFFSET,LENGTH";
    const std::string_view doc = target_xml();
    if (offset >= doc.size()) return "l";
    // One character of the packet goes to the marker, hence packet_size - 1, and the check above
    // keeps the subtraction from wrapping. With a 1500-byte document, offset 1000 and length 1000,
    // n is 500 and the marker is 'l' for last; 'm' makes gdb ask again from the next offset.
    const std::size_t n = std::min<std::size_t>({length, packet_size - 1, doc.size() - offset});
    std::string out(1, offset + n >= doc.size() ? 'l' : 'm');
    out.append(doc.substr(offset, n));
    return out;
  }
  if (starts(packet, "qRcmd,")) {
    const auto command = hex_decode(packet.substr(6));
    if (!command) return "E.qRcmd: accepted the command in hex";
    const std::string_view verb = trimmed(*command);
    // Answered here because the refusals are kept by the session, not the target. Other commands
    // reach target_.monitor() untrimmed.
    if (verb == "why") {
      return hex_encode(last_refusal_.empty() ? "nothing was refused\n"
                                              : "refused: " + last_refusal_ + "\n");
    }
    if (verb == "help" || verb.empty()) {
      return hex_encode(target_.monitor(*command) + std::string(why_help));
    }
    const std::string out = target_.monitor(*command);
    // An empty reply would read as an unsupported command, so silence from the target becomes OK.
    return out.empty() ? "OK" : hex_encode(out);
  }
  return "";
}

Session::Reply Session::resume(std::string_view packet) {
  // c [ADDR], s [ADDR], C SIG[;ADDR], S SIG[;ADDR]: a new address is not taken.
  const bool step = packet[0] == 's' || packet[0] == 'S';
  std::string_view rest = packet.substr(1);
  if (packet[0] == 'C' || packet[0] == 'S') rest = rest.substr(0, rest.find(';'));
  if (!rest.empty() && !parse_hex(rest))
    return {"E.c: accepted c, s, C SIG or S SIG (a resume address is not taken)"};
  // Reached with a well-formed argument: c8000100 is refused rather than resumed from the current
  // pc as if the address had been taken.
  if (packet.size() > 1 && (packet[0] == 'c' || packet[0] == 's'))
    return {"E.c: a resume address is not taken"};
  target_.resume(step);
  // Nothing is sent now, since gdb takes the next reply to a resume as the stop itself.
  return {"", false};
}

Session::Reply Session::vcont(std::string_view args) {
  // vCont;ACTION[:THREAD][;ACTION[:THREAD]]...: one core, so the first action counts.
  if (args.empty() || args[0] != ';') return {"E.vCont: accepted vCont;ACTION"};
  // In ";s:1;c" the search from 1 finds the colon at 2, so one character, "s", is taken. With no
  // separator the count is huge and substr() clips it to the end.
  const std::string_view action = args.substr(1, args.find_first_of(";:", 1) - 1);
  // Three characters are C and two signal digits; the signal is accepted but not passed on to the
  // target.
  if (action == "c" || (action.size() == 3 && action[0] == 'C')) {
    target_.resume(false);
    return {"", false};
  }
  if (action == "s" || (action.size() == 3 && action[0] == 'S')) {
    target_.resume(true);
    return {"", false};
  }
  if (action == "t") {
    target_.halt();
    return {stop_reply(Stop{}), true, false, true};
  }
  return {"E.vCont: accepted the actions c, C, s, S, t"};
}

Session::Reply Session::handle(std::string_view packet) {
  refused_now_.clear();
  Reply reply = dispatch(packet);
  // Monitor commands are left out so that a failed one does not replace the refusal the user is
  // about to ask for.
  if (reply.send && reply.data.starts_with("E.") && !packet.starts_with("qRcmd")) {
    refused_now_ =
        std::string(packet.substr(0, packet.find_first_of(",:"))) + ": " + reply.data.substr(2);
  }
  if (!refused_now_.empty()) last_refusal_ = refused_now_;
  return reply;
}

Session::Reply Session::dispatch(std::string_view packet) {
  // The switch below and resume() read packet[0], which needs at least one character.
  if (packet.empty()) return {""};
  switch (packet[0]) {
    case '?':
      return {"S05"};
    case 'g':
      return {packet.size() == 1 ? read_registers() : "E.g: takes no arguments"};
    case 'G':
      return {write_registers(packet.substr(1))};
    case 'p':
      return {read_register(packet.substr(1))};
    case 'P':
      return {write_register(packet.substr(1))};
    case 'm':
      return {read_memory(packet.substr(1))};
    case 'M':
      return {write_memory(packet.substr(1), false)};
    case 'X':
      return {write_memory(packet.substr(1), true)};
    case 'Z':
      return {point(packet.substr(1), true)};
    case 'z':
      return {point(packet.substr(1), false)};
    case 'c':
    case 's':
    case 'C':
    case 'S':
      return resume(packet);
    case 'H':
    case 'T':
      return {"OK"};
    case 'D':
      // Points go before the resume, or the target could halt on one after gdb has left.
      target_.remove_all_points();
      target_.resume(false);
      return {"OK", true, true};
    case 'k':
      target_.remove_all_points();
      target_.resume(false);
      // Unlike D, a kill request gets no reply.
      return {"", false, true};
    case 'q':
    case 'Q':
      return {query(packet)};
    case 'v':
      // Tested before the prefix, or vcont() would get "?" and answer with an error.
      if (packet == "vCont?") return {"vCont;c;C;s;S;t"};
      if (starts(packet, "vCont")) return vcont(packet.substr(5));
      return {""};
    default:
      return {""};  // not supported
  }
}

}  // namespace gdb
