// Device-time events as JSON lines: console lines, bus transactions, runner records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "sim/bus.h"

namespace sim {

// Device time as seconds with nine decimals: 1034123000 ns is "1.034123000".
void append_seconds(std::string& out, Nanos t);

// A JSON string literal: quoted; '"' and '\' escaped with a backslash; control characters
// (below 0x20, and 0x7f) and bytes from 0x80 as \u00xx (lower-case hex), so that any byte
// string the console carries survives as one byte per escape.
std::string json_string(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

// One event line, without its newline: {"t":T,"type":TYPE} when fields is empty, else
// {"t":T,"type":TYPE,FIELDS}. fields are JSON members without braces, e.g. "\"n\":3".
std::string event_line(Nanos t, std::string_view type, std::string_view fields);

class EventLog {
 public:
  // Creates (truncates) the file. On failure returns nullptr and says why in error.
  static std::unique_ptr<EventLog> open(const std::string& path, std::string& error);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // {"t":..,"type":"console","text":".."}
  void console_line(Nanos t, std::string_view text);
  // {"t":..,"type":TYPE,FIELDS}
  void record(Nanos t, std::string_view type, std::string_view fields);
  // Pushes buffered lines to the file; false if any write so far has failed.
  bool flush();

 private:
  explicit EventLog(std::FILE* file);
  std::FILE* file_;
  std::string line_;  // reused for every line so that logging does not allocate
};

// Splits the console byte stream into lines for the event log. A line ends at CR or at LF;
// the second byte of a CR LF or LF CR pair ends nothing (it is not an empty line). A line
// longer than max_line bytes is written in pieces of max_line bytes.
class ConsoleLines {
 public:
  static constexpr std::size_t max_line = 4096;

  explicit ConsoleLines(EventLog* log);  // nullptr: bytes are dropped
  // A console byte that went out at device time t.
  void feed(Nanos t, std::uint8_t byte);
  // Writes the unfinished line, if any (end of run).
  void flush(Nanos t);

 private:
  EventLog* log_;
  std::string line_;
  std::uint8_t pending_end_ = 0;  // the CR or LF that ended the last line, until a later byte
};

}  // namespace sim
