#include "baro_log/parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "baro/console.h"
#include "baro/settings.h"

namespace baro_log {

std::string_view status_name(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::unverified:
      return "unverified";
    case Status::sensor_error:
      return "sensor-error";
    case Status::corrupt:
      return "corrupt";
  }
  return "corrupt";
}

namespace {

namespace console = baro::console;

// The fixed text of a format between its conversions: piece 0 before the first, piece n after
// the nth ("%ld" and the like are one conversion each).
consteval std::string_view format_piece(std::string_view format, int n) {
  std::size_t begin = 0;
  for (int i = 0; i < n; ++i) {
    begin = format.find('%', begin) + 1;
    while (std::string_view("0123456789-+ #.hlLjzt").find(format[begin]) != std::string_view::npos)
      ++begin;
    ++begin;  // the conversion's letter
  }
  return format.substr(begin, format.find('%', begin) - begin);
}

// The longest text both begin with.
consteval std::string_view common_start(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return a.substr(0, n);
}

constexpr std::string_view kHeading = console::calibration_heading;
constexpr std::string_view kNbyte = console::byte_count_prefix;
constexpr std::string_view kByteEnd = console::byte_end;
constexpr std::string_view kPairValue = format_piece(console::pair_value_format, 0);
constexpr std::string_view kPairSecond = format_piece(console::pair_value_format, 1);
constexpr std::string_view kWordValue = format_piece(console::word_value_format, 0);
constexpr std::string_view kWordSecond = format_piece(console::word_value_format, 1);
// What the two value lines begin with, and a pair value line's start up to its first space:
// a line with that start is a pair value line, if damaged.
constexpr std::string_view kValueStart = common_start(kPairValue, kWordValue);
constexpr std::string_view kPairStart = kPairValue.substr(0, kValueStart.size() + 1);
constexpr std::string_view kResult = format_piece(console::result_format, 0);
constexpr std::string_view kResultSecond = format_piece(console::result_format, 1);
constexpr std::string_view kSensorError = console::sensor_error;
using Labels = std::array<std::string_view, console::coefficient_count>;
consteval Labels label_texts() {
  Labels labels;
  std::copy(std::begin(console::coefficient_labels), std::end(console::coefficient_labels),
            labels.begin());
  return labels;
}
constexpr Labels kLabels = label_texts();
// AC4, AC5 and AC6 are unsigned words; the others are signed.
constexpr bool label_unsigned(int index) { return index >= 3 && index <= 5; }

// Texts that only ever begin a line. Two lines of the stream run on without a line ending
// (the pressure value and the result line), so these also end whatever line precedes them.
constexpr std::array<std::string_view, 5> kStarts = {kHeading, kNbyte, kValueStart, kResult,
                                                     kSensorError};
constexpr std::size_t kLongestStart = std::max(
    {kHeading.size(), kNbyte.size(), kValueStart.size(), kResult.size(), kSensorError.size()});
// No line of the stream is this long; past it the line is noise and is cut.
constexpr std::size_t kMaxLine = 64;

constexpr std::uint32_t kPairMax = 0xFFFF;
constexpr std::uint32_t kWordMax = 0xFFFFFF;

// How a line ended: not at all (the line was ended by the text that follows it, or is still
// open), by a run of CR and LF bytes in any mix, or by such a run that the input ends in.
enum class Term { none, end, final };

struct Line {
  std::string text;
  Term term = Term::none;
  std::uint64_t offset = 0;
  std::optional<double> time;
};

// Cuts the byte stream into lines: at every run of CR and LF bytes (the board ends lines with
// CR LF or LF CR; a capture may have either byte alone or doubled), and in front of every text
// that begins a line. A line ended by a run is handed out when the run is over, so that the
// end of the input right after it can be told from one inside the stream.
class Lexer {
 public:
  template <class Out>
  void push(std::uint8_t byte, std::uint64_t offset, std::optional<double> time, Out&& out) {
    if (byte == '\r' || byte == '\n') {
      if (!text_.empty()) held_ = true;
      return;
    }
    release(Term::end, out);
    if (text_.empty()) start_ = offset, time_ = time;
    text_.push_back(static_cast<char>(byte));
    for (std::string_view start : kStarts) {
      if (text_.size() > start.size() && std::string_view(text_).ends_with(start)) {
        emit(text_.size() - start.size(), Term::none, out);
        time_ = time;
        return;
      }
    }
    if (text_.size() > kMaxLine) {
      // Keep a tail long enough to still recognise a line start that straddles the cut.
      const std::size_t keep = kLongestStart - 1;
      emit(text_.size() - keep, Term::none, out);
    }
  }

  // Hands out a line whose line end has been read, ending it with `term`.
  template <class Out>
  void release(Term term, Out&& out) {
    if (!held_) return;
    held_ = false;
    emit(text_.size(), term, out);
  }

  // Ends the line in hand as it stands, at the end of input.
  template <class Out>
  void flush(Out&& out) {
    if (held_) {
      release(Term::final, out);
      return;
    }
    if (text_.empty()) return;
    // A line may end in the first bytes of the text that would have begun the next one.
    std::size_t tail = 0;
    for (std::string_view start : kStarts) {
      for (std::size_t n = std::min(start.size() - 1, text_.size() - 1); n > tail; --n) {
        if (std::string_view(text_).ends_with(start.substr(0, n))) tail = n;
      }
    }
    if (tail > 0) emit(text_.size() - tail, Term::none, out);
    if (!text_.empty()) emit(text_.size(), Term::none, out);
  }

  // The line in hand as it would end now, for a look at it before ending it.
  Line pending() const { return Line{text_, held_ ? Term::end : Term::none, start_, time_}; }

 private:
  // Hands out the first `length` characters as a line; the rest stays.
  template <class Out>
  void emit(std::size_t length, Term term, Out&& out) {
    Line line{text_.substr(0, length), term, start_, time_};
    text_.erase(0, length);
    start_ += length;
    out(std::move(line));
  }

  std::string text_;
  std::uint64_t start_ = 0;
  std::optional<double> time_;
  bool held_ = false;  // text_ is a whole line, ended by the CR and LF bytes read since
};

// A canonical decimal number at the front of `s` (no leading zeros, no "-0"), consumed.
std::optional<std::int64_t> take_number(std::string_view& s, bool allow_negative) {
  std::size_t i = 0;
  const bool negative = allow_negative && !s.empty() && s[0] == '-';
  if (negative) ++i;
  const std::size_t first = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 11) ++i;
  const std::size_t digits = i - first;
  if (digits == 0 || digits > 10) return std::nullopt;
  if (digits > 1 && s[first] == '0') return std::nullopt;
  if (negative && digits == 1 && s[first] == '0') return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t k = first; k < i; ++k) value = value * 10 + (s[k] - '0');
  s.remove_prefix(i);
  return negative ? -value : value;
}

bool take_text(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

std::optional<std::int64_t> take_in_range(std::string_view& s, std::int64_t lo, std::int64_t hi) {
  auto v = take_number(s, lo < 0);
  if (v && (*v < lo || *v > hi)) return std::nullopt;
  return v;
}

enum class Kind {
  heading,
  nbyte,
  bytes,
  pair_value,
  word_value,
  report,
  result,
  sensor_error,
  garbage
};

// A line, recognised. `damaged` means it begins as its kind does but is not exactly of its
// form; the fields that could still be read are kept.
struct Record {
  Kind kind = Kind::garbage;
  bool damaged = false;
  std::uint64_t offset = 0;
  std::optional<double> time;
  std::optional<std::int64_t> a, b;  // nbyte: N; values: the two values; result: T and P
  std::array<std::uint8_t, 3> bytes{};
  int count = 0;   // bytes: how many
  int label = -1;  // report: which coefficient
};

Record recognise(const Line& line) {
  // Most lines end in a line end; the pressure trace's value line and the result line have
  // none, but the input may end right after them.
  const bool ended = line.term != Term::none;
  const bool unended = line.term != Term::end;
  Record r;
  r.offset = line.offset;
  r.time = line.time;
  std::string_view s = line.text;
  bool exact = false;
  if (s.starts_with(kHeading)) {
    r.kind = Kind::heading;
    exact = s.size() == kHeading.size() && ended;
  } else if (take_text(s, kNbyte)) {
    r.kind = Kind::nbyte;
    r.a = take_in_range(s, 2, 3);
    exact = r.a && s.empty() && ended;
  } else if (take_text(s, kPairValue)) {
    r.kind = Kind::pair_value;
    r.a = take_in_range(s, 0, kPairMax);
    if (r.a && take_text(s, kPairSecond)) r.b = take_in_range(s, 0, kPairMax);
    exact = r.a && r.b && s.empty() && ended;
  } else if (take_text(s, kWordValue)) {
    r.kind = Kind::word_value;
    r.a = take_in_range(s, 0, kWordMax);
    if (r.a && take_text(s, kWordSecond)) r.b = take_in_range(s, 0, kWordMax);
    exact = r.a && r.b && s.empty() && unended;
  } else if (s.starts_with(kPairStart)) {
    r.kind = Kind::pair_value;
  } else if (take_text(s, kResult)) {
    r.kind = Kind::result;
    r.a = take_in_range(s, INT32_MIN, INT32_MAX);
    if (r.a && take_text(s, kResultSecond)) r.b = take_in_range(s, INT32_MIN, INT32_MAX);
    exact = r.a && r.b && s.empty() && unended;
  } else if (s.starts_with(kSensorError)) {
    r.kind = Kind::sensor_error;
    exact = s.size() == kSensorError.size() && ended;
  } else {
    for (int i = 0; i < static_cast<int>(kLabels.size()); ++i) {
      if (!take_text(s, kLabels[i])) continue;
      r.kind = Kind::report;
      r.label = i;
      r.a = label_unsigned(i) ? take_in_range(s, 0, 0xFFFF) : take_in_range(s, -32768, 32767);
      exact = r.a && s.empty() && ended;
      break;
    }
    if (r.kind == Kind::garbage && s.ends_with(kByteEnd) && ended) {
      // The received bytes: "B." up to three times.
      r.kind = Kind::bytes;
      while (!s.empty() && r.count < 3) {
        auto v = take_in_range(s, 0, 255);
        if (!v || !take_text(s, kByteEnd)) break;
        r.bytes[r.count++] = static_cast<std::uint8_t>(*v);
      }
      if (!s.empty()) r.kind = Kind::garbage;
      exact = r.kind == Kind::bytes;
    }
  }
  r.damaged = r.kind != Kind::garbage && !exact;
  return r;
}

enum class Shape { unknown, pair, word };

// One register read as traced: its count, bytes and two values, put together.
struct Trace {
  Shape shape = Shape::unknown;
  bool began_with_count = false;  // its "nbyte:" line was read
  bool ok = false;                // every line exact and bytes and values agree
  std::optional<std::uint32_t> from_bytes;
  std::optional<std::int64_t> first, second;
  std::uint64_t offset = 0;
  std::optional<double> time;
  std::optional<Problem> problem;  // the first thing wrong with it
};

// The result of one cycle, as far as the cycle machine knows it.
struct Unit {
  std::optional<Trace> pair, word;
  bool damaged = false;
  std::uint64_t offset = 0;
  std::optional<double> time;
  bool empty() const { return !pair && !word && !damaged; }
};

struct Block {
  bool open = false;
  int next = 0;
  std::array<std::optional<std::uint16_t>, 11> words;
};

}  // namespace

struct Parser::Impl {
  explicit Impl(std::optional<int> oversampling) : pinned(oversampling) {}

  Lexer lexer;
  std::uint64_t offset = 0;
  bool at_end = false;

  // Trace assembly.
  std::optional<Trace> trace;
  int trace_stage = 0;  // 1: count read, 2: bytes read
  int trace_bytes = 0;

  // Cycle machine.
  bool synced = false;
  Unit unit;
  Block block;
  bool after_block = false;  // the last thing seen was the end of a calibration block
  std::optional<sim::Calibration> cal;
  std::uint64_t cycles = 0;
  // The oversampling setting result lines are checked under, if pinned; else any.
  std::optional<int> pinned;

  std::vector<Row> rows;
  std::vector<Problem> problems;

  void on_line(const Line& line) { on_record(recognise(line)); }

  // ---- trace assembly -----------------------------------------------------------------

  void damage_trace(std::uint64_t at, std::string what) {
    trace->ok = false;
    if (!trace->problem) trace->problem = Problem{at, std::move(what)};
  }

  void open_trace(const Record& r, bool with_count) {
    trace = Trace{};
    trace->began_with_count = with_count;
    trace->offset = r.offset;
    trace->time = r.time;
    trace->ok = true;
    trace_stage = 0;
    trace_bytes = 0;
    if (!with_count) damage_trace(r.offset, "trace without its \"nbyte:\" line");
  }

  void close_trace(std::uint64_t at) {
    if (!trace) return;
    damage_trace(at, "trace cut short");
    emit_trace();
  }

  void emit_trace() {
    Trace t = std::move(*trace);
    trace.reset();
    on_trace(std::move(t));
  }

  void on_record(const Record& r) {
    switch (r.kind) {
      case Kind::nbyte:
        if (trace && trace_stage == 1) {
          // A repeated count line: the trace has nothing else yet, so it goes on.
          damage_trace(r.offset, "repeated \"nbyte:\" line");
          return;
        }
        close_trace(r.offset);
        open_trace(r, true);
        if (r.damaged) damage_trace(r.offset, "damaged \"nbyte:\" line");
        if (r.a) trace->shape = *r.a == 2 ? Shape::pair : Shape::word;
        trace_stage = 1;
        return;
      case Kind::bytes:
        if (trace && trace_stage != 1) close_trace(r.offset);
        if (!trace) open_trace(r, false);
        trace_stage = 2;
        trace_bytes = r.count;
        {
          std::uint32_t v = 0;
          for (int i = 0; i < r.count; ++i) v = (v << 8) | r.bytes[i];
          trace->from_bytes = v;
        }
        if (trace->shape == Shape::unknown && r.count >= 2) {
          trace->shape = r.count == 2 ? Shape::pair : Shape::word;
        }
        return;
      case Kind::pair_value:
      case Kind::word_value:
        if (!trace) open_trace(r, false);
        complete_trace(r);
        return;
      case Kind::garbage:
        if (trace) {
          damage_trace(r.offset, "unreadable line in a trace");
          return;
        }
        on_garbage(r);
        return;
      default:
        close_trace(r.offset);
        on_other(r);
        return;
    }
  }

  void complete_trace(const Record& r) {
    Trace& t = *trace;
    const Shape shape = r.kind == Kind::pair_value ? Shape::pair : Shape::word;
    const int n = shape == Shape::pair ? 2 : 3;
    if (t.shape != Shape::unknown && t.shape != shape)
      damage_trace(r.offset, "trace of mixed shape");
    t.shape = shape;
    t.first = r.a;
    t.second = r.b;
    if (r.damaged) damage_trace(r.offset, "damaged value line");
    if (trace_stage != 2) damage_trace(r.offset, "trace without its bytes line");
    if (trace_stage == 2 && trace_bytes != n) damage_trace(r.offset, "wrong number of trace bytes");
    if (t.ok && !(t.from_bytes && t.first && t.second && *t.first == *t.from_bytes &&
                  *t.second == *t.from_bytes)) {
      damage_trace(r.offset, "trace bytes and values disagree");
    }
    emit_trace();
  }

  // ---- cycle machine ------------------------------------------------------------------

  void report(std::uint64_t at, std::string what) {
    if (synced) problems.push_back(Problem{at, std::move(what)});
  }

  void report_trace(const Trace& t) {
    if (t.problem) report(t.problem->offset, t.problem->what);
  }

  void add_row(Status status, std::uint64_t at, std::optional<double> time, std::int32_t t = 0,
               std::int32_t p = 0) {
    Row row;
    row.cycle = ++cycles;
    row.time_s = time;
    row.status = status;
    row.temperature = t;
    row.pressure = p;
    row.offset = at;
    rows.push_back(row);
  }

  void reset_unit() { unit = Unit{}; }

  void start_unit(std::uint64_t at, std::optional<double> time) {
    if (!unit.empty()) return;
    unit.offset = at;
    unit.time = time;
  }

  // A cycle whose result line never came (or came unreadable).
  void lose_cycle() {
    if ((unit.pair || unit.word) && synced) {
      report(unit.offset, "cycle without a readable result line");
      add_row(Status::corrupt, unit.offset, unit.time);
    }
    reset_unit();
  }

  void on_trace(Trace t) {
    if (!synced) {
      // Sync at the first trace that starts a unit cleanly.
      if (!(t.began_with_count && t.shape == Shape::pair)) return;
      synced = true;
    }
    report_trace(t);
    if (t.shape == Shape::word) close_block(t.offset);
    after_block = false;
    const bool new_cycle = unit.word || (unit.pair && t.shape == Shape::pair);
    if (new_cycle) {
      if (unit.pair && !unit.word && block.open && block.next < 11) {
        // A calibration word whose report line was lost.
        ++block.next;
        reset_unit();
      } else {
        lose_cycle();
      }
    }
    start_unit(t.offset, t.time);
    if (!unit.pair && t.shape != Shape::word) {
      unit.pair = std::move(t);
    } else {
      if (!unit.pair) unit.damaged = true;
      unit.word = std::move(t);
    }
  }

  void on_garbage(const Record& r) {
    if (!synced) return;
    report(r.offset, "unreadable line");
    // Between cycles it harms no reading: the next cycle's lines carry their own checks.
    if (!unit.empty()) unit.damaged = true;
  }

  void on_other(const Record& r) {
    switch (r.kind) {
      case Kind::heading:
        on_heading(r);
        return;
      case Kind::report:
        on_report(r);
        return;
      case Kind::result:
      case Kind::sensor_error:
        on_outcome(r);
        return;
      default:
        return;
    }
  }

  void on_heading(const Record& r) {
    if (synced && r.damaged) report(r.offset, "damaged calibration heading");
    lose_cycle();
    // A block followed by another one was incomplete: the board reads it again.
    if (after_block) cal.reset();
    after_block = false;
    synced = true;
    block = Block{};
    block.open = true;
  }

  void on_report(const Record& r) {
    if (!synced) {
      reset_unit();
      synced = true;
      return;
    }
    if (unit.word) lose_cycle();
    if (r.damaged) report(r.offset, "damaged calibration report line");
    if (!block.open || r.label == 0) block = Block{true, 0, {}};
    block.words[r.label] = agreed_word(r);
    if (!block.words[r.label]) {
      report(r.offset, std::string("calibration word ") + std::string(kLabels[r.label]) +
                           "could not be read");
    }
    block.next = r.label + 1;
    reset_unit();
    if (r.label == 10) {
      close_block(r.offset);
      after_block = true;
    }
  }

  // The word of a calibration report: it appears four times (two trace bytes, the trace's
  // two values, the report); it is taken when at least three of them agree.
  std::optional<std::uint16_t> agreed_word(const Record& r) {
    std::array<std::optional<std::int64_t>, 4> copies;
    if (unit.pair) {
      copies[0] = unit.pair->from_bytes;
      copies[1] = unit.pair->first;
      copies[2] = unit.pair->second;
    }
    if (r.a && !r.damaged) copies[3] = *r.a & 0xFFFF;
    for (const auto& candidate : copies) {
      if (!candidate || *candidate < 0 || *candidate > kPairMax) continue;
      int votes = 0;
      for (const auto& c : copies) votes += c == candidate ? 1 : 0;
      if (votes < 3) continue;
      if (votes < 4 && !r.damaged && !unit.pair->problem) {
        report(r.offset, "calibration report disagrees with its trace");
      }
      return static_cast<std::uint16_t>(*candidate);
    }
    return std::nullopt;
  }

  void close_block(std::uint64_t at) {
    if (!block.open) return;
    block.open = false;
    std::array<std::uint16_t, 11> words{};
    bool complete = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
      complete = complete && block.words[i].has_value();
      words[i] = block.words[i].value_or(0);
    }
    if (complete) {
      cal = sim::Calibration::from_words(words);
      return;
    }
    // A damaged block of the same sensor still confirms the calibration already known.
    bool same = cal.has_value();
    for (std::size_t i = 0; same && i < words.size(); ++i) {
      same = !block.words[i] || *block.words[i] == cal->words()[i];
    }
    if (!same) {
      cal.reset();
      if (synced) {
        problems.push_back(Problem{
            at, "calibration incomplete: readings are unverified until the next block", false});
      }
    }
  }

  void on_outcome(const Record& r) {
    if (!synced) {
      reset_unit();
      synced = true;
      return;
    }
    close_block(r.offset);
    const bool sensor_error = r.kind == Kind::sensor_error;
    if (sensor_error && unit.empty() && after_block) cal.reset();  // calibration incomplete
    after_block = false;
    start_unit(r.offset, r.time);
    if (r.damaged) {
      report(r.offset, sensor_error ? "damaged sensor error line" : "damaged result line");
      add_row(Status::corrupt, r.offset, r.time);
    } else if (sensor_error) {
      add_row(Status::sensor_error, r.offset, r.time);
    } else {
      check_result(r);
    }
    reset_unit();
  }

  void cut_short(std::uint64_t at) {
    problems.push_back(Problem{at, "input ends inside a cycle", false});
    reset_unit();
  }

  void check_result(const Record& r) {
    const auto t = static_cast<std::int32_t>(*r.a);
    const auto p = static_cast<std::int32_t>(*r.b);
    const bool traced = unit.pair && unit.pair->ok && unit.word && unit.word->ok && !unit.damaged;
    if (!traced) {
      report(r.offset, "result line without intact traces");
      return add_row(Status::corrupt, r.offset, r.time);
    }
    if (!cal) return add_row(Status::unverified, r.offset, r.time, t, p);
    const auto ut = static_cast<std::uint32_t>(*unit.pair->from_bytes);
    const auto raw = static_cast<std::uint32_t>(*unit.word->from_bytes);
    // The setting the board runs at is not on the console: the line must be the compensation
    // under one of them (the pinned one, if any). Neighbouring settings often give the same
    // pressure, so every setting the line fits is noted.
    bool cut = false;
    std::uint8_t fit = 0;
    for (int oss = 0; oss < baro::oversampling_settings; ++oss) {
      if (pinned && oss != *pinned) continue;
      const sim::Reading expected = sim::compensate(*cal, ut, raw >> (8 - oss), oss);
      if (expected.temperature == t && expected.pressure == p) fit |= 1u << oss;
      // At the end of input a line that stops short of its value was cut, not damaged.
      cut = cut || (at_end && expected.temperature == t &&
                    std::to_string(expected.pressure).starts_with(std::to_string(p)));
    }
    if (fit != 0) {
      add_row(Status::ok, r.offset, r.time, t, p);
      rows.back().oversampling_fit = fit;
      return;
    }
    if (cut) return cut_short(r.offset);
    report(r.offset, "result line does not match its traced raw words");
    add_row(Status::corrupt, r.offset, r.time);
  }

  // Whether `line`, the last of the input, is the start of the pressure trace's value line
  // that the trace in hand would have ended with: cut by the end of the input, not damaged.
  bool cut_value_line(const Line& line) const {
    if (!trace || !trace->from_bytes || line.term != Term::none) return false;
    const std::string value = std::to_string(*trace->from_bytes);
    const std::string whole = std::string(kWordValue) + value + std::string(kWordSecond) + value;
    return line.text.size() < whole.size() && whole.starts_with(line.text);
  }

  void finish() {
    at_end = true;
    lexer.flush([this](const Line& l) {
      // The last line, if not whole, was cut by the end of input: not a damaged line.
      if (cut_value_line(l)) return;
      Record r = recognise(l);
      if (r.kind != Kind::garbage && !r.damaged) on_record(r);
    });
    if (trace) {
      // Cut by the end of input, not damaged.
      trace->ok = false;
      emit_trace();
    }
    if (synced && !unit.empty()) cut_short(unit.offset);
  }
};

Parser::Parser(std::optional<int> oversampling) : impl_(std::make_unique<Impl>(oversampling)) {}
Parser::~Parser() = default;

void Parser::feed(std::span<const std::uint8_t> bytes, std::optional<double> time_s) {
  Impl& m = *impl_;
  for (std::uint8_t b : bytes) {
    m.lexer.push(b, m.offset, time_s, [&m](const Line& l) { m.on_line(l); });
    ++m.offset;
  }
}

void Parser::feed(std::string_view text, std::optional<double> time_s) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), time_s);
}

void Parser::idle() {
  // A line whose line end has come is over; only a whole result line is ended by a pause
  // (the board waits a second after it). Any other line paused by a slow link goes on when
  // its bytes come.
  impl_->lexer.release(Term::end, [this](const Line& l) { impl_->on_line(l); });
  const Record r = recognise(impl_->lexer.pending());
  if (r.kind == Kind::result && !r.damaged) {
    impl_->lexer.flush([this](const Line& l) { impl_->on_line(l); });
  }
}

void Parser::finish() { impl_->finish(); }

std::vector<Row> Parser::take_rows() { return std::exchange(impl_->rows, {}); }

std::vector<Problem> Parser::take_problems() { return std::exchange(impl_->problems, {}); }

std::optional<sim::Calibration> Parser::calibration() const { return impl_->cal; }

}  // namespace baro_log
