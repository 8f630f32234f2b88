/*
 * Turns a fault given as KIND, KIND@FROM or KIND@FROM-TO, with times in seconds, into a
 * FaultWindow in nanoseconds, and kinds back into names. Both directions read fault_names. Parsing
 * goes left to right and stops at the first problem, which fills error and returns nullopt; on
 * success error is left untouched.
 */
#include "sim/faults.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "sim/text.h"

namespace sim {
namespace {

struct FaultName {
  FaultKind kind;
  const char* name;
};
// A new FaultKind needs an entry here, or it cannot be parsed and its name comes out as "unknown".
constexpr std::array<FaultName, 7> fault_names{{{FaultKind::absent, "absent"},
                                                {FaultKind::nack_data, "nack-data"},
                                                {FaultKind::bus_error, "bus-error"},
                                                {FaultKind::arbitration_lost, "arbitration-lost"},
                                                {FaultKind::stuck_sda, "stuck-sda"},
                                                {FaultKind::busy_lock, "busy-lock"},
                                                {FaultKind::stuck_scl, "stuck-scl"}}};

// Callers check the range first: max_seconds gives 1e18, which fits llround's result, while a
// negative value would wrap in the unsigned Nanos.
Nanos to_nanos(double seconds) {
  return static_cast<Nanos>(std::llround(seconds * static_cast<double>(ns_per_s)));
}

}  // namespace

std::optional<FaultWindow> parse_fault_window(std::string_view text, std::string& error) {
  const auto fail = [&](const std::string& what) -> std::optional<FaultWindow> {
    error = what + "; " + fault_accepted;
    return std::nullopt;
  };
  const std::size_t at = text.find('@');
  const std::string_view kind_name = text.substr(0, at);
  const FaultName* found = nullptr;
  for (const FaultName& f : fault_names) {
    if (kind_name == f.name) found = &f;
  }
  if (found == nullptr) return fail("unknown kind " + quoted(kind_name));
  FaultWindow window{found->kind, 0, forever};
  if (at != std::string_view::npos) {
    const std::string_view span = text.substr(at + 1);
    const char* const first = span.data();
    const char* const last = first + span.size();
    double from = 0;
    auto [end, ec] = std::from_chars(first, last, from);
    // from_chars stops at the first character it cannot use: "2-5" leaves end at '-', while
    // "1e-3-2" takes 1e-3 whole. It also accepts "inf" and "nan", and a NaN would pass the
    // comparisons below, hence isfinite.
    if (ec != std::errc() || !std::isfinite(from) || (end != last && *end != '-'))
      return fail(quoted(text) + " has a bad FROM");
    // Stands in for a missing TO so that the checks below hold; the window itself then gets
    // forever.
    double to = max_seconds;
    bool has_to = false;
    if (end != last) {
      const auto t =
          parse_double(std::string_view(end + 1, static_cast<std::size_t>(last - end - 1)));
      if (!t) return fail(quoted(text) + " has a bad TO");
      to = *t;
      has_to = true;
    }
    if (from < 0 || from > max_seconds || to > max_seconds)
      return fail(quoted(text) + " is out of range");
    // Equal times pass and give a window that is never active, since its end is exclusive.
    if (to < from) return fail(quoted(text) + " ends before it starts");
    window.from = to_nanos(from);
    window.to = has_to ? to_nanos(to) : forever;
  }
  return window;
}

const char* fault_kind_name(FaultKind kind) {
  for (const FaultName& f : fault_names) {
    if (f.kind == kind) return f.name;
  }
  return "unknown";
}

}  // namespace sim
