// Fuzz target: baro-log's parser on arbitrary bytes, in arbitrary chunks and pauses.
//
// Input layout: the first four bytes seed the chunking (a xorshift generator), the rest is the
// stream. The stream is read three times: whole; in chunks of 0 to 63 bytes with the rows and
// problems taken at random points; and in chunks with pauses (idle) between some of them.
// Checks:
// - chunking never changes the result: the chunked read gives the whole read's rows and
//   problems, field by field;
// - every ok row, in every read, is a reading the stream really holds: at the row's offset the
//   stream has "Temperatura T, Pressure P" with the row's numbers, not followed by a digit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baro_log/parser.h"
#include "chunks.h"

namespace {

struct Read {
  std::vector<baro_log::Row> rows;
  std::vector<baro_log::Problem> problems;

  void take(baro_log::Parser& parser) {
    for (baro_log::Row& row : parser.take_rows()) rows.push_back(row);
    for (baro_log::Problem& problem : parser.take_problems()) problems.push_back(problem);
  }
};

// Feeds the stream in chunks; with pauses, some chunk boundaries are pauses of the link.
Read chunked(std::span<const std::uint8_t> stream, std::uint32_t seed, bool pauses) {
  Chunks chunks(seed);
  baro_log::Parser parser;
  Read read;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::uint32_t r = chunks.next();
    const std::size_t n = std::min<std::size_t>(r & 63, stream.size() - at);
    parser.feed(stream.subspan(at, n));
    at += n;
    if ((r >> 8) % 4 == 0) read.take(parser);
    if (pauses && (r >> 12) % 3 == 0) parser.idle();
  }
  parser.finish();
  read.take(parser);
  return read;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "log_parser_fuzz: %s\n", what.c_str());
  std::abort();
}

void check_readings(std::string_view stream, const Read& read, const char* how) {
  for (const baro_log::Row& row : read.rows) {
    if (row.status != baro_log::Status::ok) continue;
    const std::string text = "Temperatura " + std::to_string(row.temperature) + ", Pressure " +
                             std::to_string(row.pressure);
    const bool held =
        row.offset <= stream.size() && stream.substr(row.offset).starts_with(text) &&
        (row.offset + text.size() == stream.size() || stream[row.offset + text.size()] < '0' ||
         stream[row.offset + text.size()] > '9');
    if (!held)
      fail(std::string(how) + ": ok row '" + text + "' at offset " + std::to_string(row.offset) +
           " is not in the stream");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t seed =
      data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  const std::span<const std::uint8_t> stream(data + 4, size - 4);
  const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());

  Read whole;
  {
    baro_log::Parser parser;
    parser.feed(stream);
    parser.finish();
    whole.take(parser);
  }
  const Read pieces = chunked(stream, seed, false);
  if (pieces.rows.size() != whole.rows.size()) {
    fail("chunks give " + std::to_string(pieces.rows.size()) + " rows, one piece " +
         std::to_string(whole.rows.size()));
  }
  for (std::size_t i = 0; i < whole.rows.size(); ++i) {
    const baro_log::Row& a = whole.rows[i];
    const baro_log::Row& b = pieces.rows[i];
    if (a.cycle != b.cycle || a.status != b.status || a.temperature != b.temperature ||
        a.pressure != b.pressure || a.offset != b.offset || a.time_s != b.time_s) {
      fail("chunks change row " + std::to_string(i) + " (offset " + std::to_string(a.offset) + ")");
    }
  }
  if (pieces.problems.size() != whole.problems.size()) {
    fail("chunks give " + std::to_string(pieces.problems.size()) + " problems, one piece " +
         std::to_string(whole.problems.size()));
  }
  for (std::size_t i = 0; i < whole.problems.size(); ++i) {
    const baro_log::Problem& a = whole.problems[i];
    const baro_log::Problem& b = pieces.problems[i];
    if (a.offset != b.offset || a.what != b.what || a.corrupt != b.corrupt) {
      fail("chunks change problem " + std::to_string(i) + " ('" + a.what + "' at " +
           std::to_string(a.offset) + ")");
    }
  }
  check_readings(text, whole, "one piece");
  check_readings(text, chunked(stream, seed, true), "with pauses");
  return 0;
}
