/*
 * Formats device-time events as JSON text and writes them, one per line, to a buffered file. The
 * append functions extend a caller's string, so event_line and EventLog share them. ConsoleLines
 * gathers bytes and hands finished lines to EventLog::console_line. Write results are not checked
 * per line; a failure stays in the stream until flush reports it.
 */
#include "sim/events.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sim {

void append_seconds(std::string& out, Nanos t) {
  char text[32];
  // Integer division and remainder keep every nanosecond, where a double could round: 5 gives
  // 0.000000005. The largest Nanos takes 21 characters, so text has room.
  std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(t / ns_per_s),
                static_cast<unsigned long long>(t % ns_per_s));
  out += text;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 would be negative and index hex out of bounds without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

namespace {

void append_event(std::string& out, Nanos t, std::string_view type, std::string_view fields) {
  out += "{\"t\":";
  append_seconds(out, t);
  out += ",\"type\":";
  append_json_string(out, type);
  // fields goes in unescaped, so the caller must supply valid JSON members.
  if (!fields.empty()) {
    out += ',';
    out += fields;
  }
  out += '}';
}

}  // namespace

std::string event_line(Nanos t, std::string_view type, std::string_view fields) {
  std::string out;
  append_event(out, t, type, fields);
  return out;
}

std::unique_ptr<EventLog> EventLog::open(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot create event log '" + path + "': " + std::generic_category().message(errno);
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);  // lines go out in large blocks
  return std::unique_ptr<EventLog>(new EventLog(file));
}

EventLog::EventLog(std::FILE* file) : file_(file) {}

// Closing writes what is still buffered but drops the result; call flush first to learn of a
// failure.
EventLog::~EventLog() { std::fclose(file_); }

void EventLog::console_line(Nanos t, std::string_view text) {
  line_.clear();
  line_ += "{\"t\":";
  append_seconds(line_, t);
  line_ += ",\"type\":\"console\",\"text\":";
  append_json_string(line_, text);
  line_ += "}\n";
  std::fwrite(line_.data(), 1, line_.size(), file_);
}

void EventLog::record(Nanos t, std::string_view type, std::string_view fields) {
  line_.clear();
  append_event(line_, t, type, fields);
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), file_);
}

// fflush tells only of this flush; ferror stays set from earlier failed writes.
bool EventLog::flush() { return std::fflush(file_) == 0 && std::ferror(file_) == 0; }

ConsoleLines::ConsoleLines(EventLog* log) : log_(log) {}

void ConsoleLines::feed(Nanos t, std::uint8_t byte) {
  if (log_ == nullptr) return;
  if (byte == '\r' || byte == '\n') {
    // For "a\r\n", CR writes "a" and LF, differing from pending_end_, is dropped; for "\n\n" the
    // second LF matches and writes an empty line.
    if (pending_end_ != 0 && pending_end_ != byte) {
      pending_end_ = 0;  // second half of a CR LF or LF CR pair
      return;
    }
    log_->console_line(t, line_);
    line_.clear();
    pending_end_ = byte;
    return;
  }
  pending_end_ = 0;
  line_ += static_cast<char>(byte);
  if (line_.size() >= max_line) {
    log_->console_line(t, line_);
    line_.clear();
  }
}

void ConsoleLines::flush(Nanos t) {
  if (log_ != nullptr && !line_.empty()) log_->console_line(t, line_);
  line_.clear();
  pending_end_ = 0;
}

}  // namespace sim
