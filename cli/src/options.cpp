// The parser and the help text, both read from the table of options (option_table.cpp).
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "sim/text.h"

namespace cli {
namespace {

using sim::quoted;

// What a tool adds to the options: its arguments and the text around the options in --help.
struct Tool {
  const char* name;
  bool takes_image;      // one argument: the firmware's ELF file
  const char* about;     // the top of --help: usage, and what the tool runs
  const char* statuses;  // the end of --help: the exit statuses of its own
};

constexpr std::array<Tool, 2> tools{{
    {"baro-sim", false,
     "usage: baro-sim [OPTIONS]\n\n"
     "Runs the application on the host board with a simulated BMP085.\n",
     ""},
    {"baro-emu", true,
     "usage: baro-emu [OPTIONS] IMAGE.elf\n\n"
     "Runs the firmware image on an emulated board wired to a simulated BMP085.\n",
     "3 when the CPU faults or locks up; 4 when the image touches an address or a register\n"
     "bit that no model covers.\n"},
}};

const Tool& tool(Runner runner) { return tools[runner == Runner::sim ? 0 : 1]; }

// The column where --help's text of each option starts.
constexpr std::size_t help_column = 23;

// The option a command-line name reads; nullptr for a name that is none (the options answered
// before any is read included).
const Option* find_option(std::string_view name) {
  const auto table = option_table();
  const auto found = std::find_if(table.begin(), table.end(), [name](const Option& o) {
    return o.name == name && o.read != nullptr;
  });
  return found == table.end() ? nullptr : &*found;
}

// Names joined as a sentence lists them: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// "--fault and --left": the options that may be given more than once, of either tool.
std::string repeating_options() {
  std::vector<std::string_view> names;
  for (const Option& o : option_table()) {
    if (o.repeats) names.push_back(o.name);
  }
  return listed(names);
}

// "baro-emu": the tools that take an option.
std::string accepting_tools(Tools option_tools) {
  std::vector<std::string_view> names;
  for (const Runner runner : {Runner::sim, Runner::emu}) {
    if (option_tools.has(runner)) names.emplace_back(tool(runner).name);
  }
  return listed(names);
}

class Parser {
 public:
  Parser(Runner runner, int argc, const char* const* argv)
      : runner_(runner), argc_(argc), argv_(argv) {}

  ParseResult run();

 private:
  // An argument that is no option: baro-emu's image.
  bool argument(std::string_view arg);
  // "--name", "--name=value" or "--name value" (the value then the next argument).
  bool option(std::string_view arg);
  // The value of an option that takes one: after '=' or the next argument.
  std::optional<std::string_view> value(const Option& option,
                                        std::optional<std::string_view> inline_value);
  // The message for options that cannot go together; empty when they can.
  std::string combination_error() const;
  // Of the names, the one given last; nullptr when none was given.
  const char* last_given(std::initializer_list<const char*> names) const;
  bool error(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Runner runner_;
  int argc_;
  const char* const* argv_;
  int next_ = 1;
  RunOptions options_;
  bool have_image_ = false;
  std::vector<std::string_view> seen_;  // the options given so far
  std::string error_;
};

ParseResult Parser::run() {
  // Help wins over any error elsewhere on the line.
  for (int i = 1; i < argc_; ++i) {
    const std::string_view arg = argv_[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return {std::nullopt, true, "", false};
  }
  for (int i = 1; i < argc_; ++i) {
    const std::string_view arg = argv_[i];
    if (arg == "--") break;
    if (arg == "--version") return {std::nullopt, false, "", true};
  }
  bool options_done = false;
  for (; next_ < argc_; ++next_) {
    const std::string_view arg = argv_[next_];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      if (!argument(arg)) return {std::nullopt, false, error_, false};
    } else if (arg == "--") {
      options_done = true;
    } else if (!option(arg)) {
      return {std::nullopt, false, error_, false};
    }
  }
  if (std::string combination = combination_error(); !combination.empty())
    return {std::nullopt, false, std::move(combination), false};
  return {std::move(options_), false, "", false};
}

bool Parser::argument(std::string_view arg) {
  if (!tool(runner_).takes_image)
    return error("unexpected argument " + quoted(arg) + "; accepted: options only (see --help)");
  if (have_image_)
    return error("unexpected argument " + quoted(arg) + "; accepted: one image file (ELF)");
  options_.image = arg;
  have_image_ = true;
  return true;
}

bool Parser::option(std::string_view arg) {
  std::string_view name = arg;
  std::optional<std::string_view> inline_value;
  if (const auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
    name = arg.substr(0, eq);
    inline_value = arg.substr(eq + 1);
  }
  const Option* const option = find_option(name);
  // A second value would silently replace the first: only an option that repeats adds one.
  if ((option == nullptr || !option->repeats) &&
      std::find(seen_.begin(), seen_.end(), name) != seen_.end()) {
    return error(std::string(name) + ": given twice; accepted: each option once (" +
                 repeating_options() + " repeat)");
  }
  if (option == nullptr)
    return error("unknown option " + quoted(name) + "; accepted: the options of --help");
  if (!option->tools.has(runner_)) {
    return error(std::string(name) + ": not an option of " + tool(runner_).name +
                 "; accepted: " + accepting_tools(option->tools) + " only");
  }
  std::string_view text;
  if (option->placeholder.empty()) {
    if (inline_value) {
      return error(std::string(name) + ": takes no value; accepted: " + std::string(name) +
                   " alone");
    }
  } else {
    const auto given = value(*option, inline_value);
    if (!given) return false;
    text = *given;
  }
  OptionReader reader(*option, options_, error_);
  if (!option->read(reader, text)) return false;
  seen_.push_back(name);
  return true;
}

std::optional<std::string_view> Parser::value(const Option& option,
                                              std::optional<std::string_view> inline_value) {
  if (inline_value) return inline_value;
  if (next_ + 1 >= argc_) {
    error(std::string(option.name) + ": missing value; " + option.accepted);
    return std::nullopt;
  }
  return std::string_view(argv_[++next_]);
}

std::string Parser::combination_error() const {
  if (options_.gdb_wait && !options_.gdb_port)
    return "--gdb-wait: needs --gdb PORT; accepted: --gdb PORT --gdb-wait";
  if (options_.world) {
    if (const char* air = last_given({"--temperature", "--pressure"})) {
      return std::string("--world and ") + air +
             " both set the air; accepted: one file for the whole air, or fixed values";
    }
    if (const char* raw = last_given({"--raw-ut", "--raw-up"})) {
      return std::string("--world and ") + raw +
             " both set what the sensor reads; accepted: the air of a file, or fixed raw words";
    }
  }
  if (tool(runner_).takes_image && !have_image_ && options_.flash_path.empty()) {
    return "missing image; accepted: the firmware's ELF file as argument, or --flash FILE (the "
           "flash it holds)";
  }
  if (options_.serial_pty && options_.rx_flood > 0)
    return "--rx-flood and --serial both feed USART1's RX line; accepted: one of them";
  return {};
}

const char* Parser::last_given(std::initializer_list<const char*> names) const {
  for (auto seen = seen_.rbegin(); seen != seen_.rend(); ++seen) {
    for (const char* name : names) {
      if (*seen == name) return name;
    }
  }
  return nullptr;
}

// An option's lines in --help: its name and value, then its text from the help column (on a
// line of its own when the name reaches that column).
void append_help(std::string& text, const Option& option, Runner runner) {
  const std::size_t start = text.size();
  text += "  ";
  if (!option.short_name.empty()) {
    text += option.short_name;
    text += ", ";
  }
  text += option.name;
  if (!option.placeholder.empty()) {
    text += ' ';
    text += option.placeholder;
  }
  const std::size_t label = text.size() - start;
  if (label < help_column) {
    text.append(help_column - label, ' ');
  } else {
    text += '\n';
    text.append(help_column, ' ');
  }
  const std::string_view help =
      runner == Runner::emu && option.emu_help != nullptr ? option.emu_help : option.help;
  for (const char c : help) {
    text += c;
    if (c == '\n') text.append(help_column, ' ');
  }
  text += '\n';
}

}  // namespace

const char* tool_name(Runner runner) { return tool(runner).name; }

bool OptionReader::number(std::string_view text, double lo, double hi, double& out, bool above_lo) {
  const auto v = sim::parse_double(text);
  if (!v) return refuse_value(text, "is not a number");
  if (*v < lo || (above_lo && *v == lo) || *v > hi) return refuse_value(text, "is out of range");
  out = *v;
  return true;
}

bool OptionReader::integer(std::string_view text, std::int64_t lo, std::int64_t hi,
                           std::int64_t& out) {
  const auto v = sim::parse_wide_int(text);
  if (!v) return refuse_value(text, "is not an integer");
  if (*v < lo || *v > hi) return refuse_value(text, "is out of range");
  out = *v;
  return true;
}

bool OptionReader::file_name(std::string_view text, std::string& out) {
  if (text.empty()) return refuse("empty file name");
  out = text;
  return true;
}

bool OptionReader::refuse(std::string_view what) {
  error_ = std::string(option_.name) + ": " + std::string(what) + "; " + option_.accepted;
  return false;
}

bool OptionReader::refuse_value(std::string_view text, std::string_view what) {
  return refuse(quoted(text) + " " + std::string(what));
}

bool OptionReader::fail(std::string_view message) {
  error_ = std::string(option_.name) + ": " + std::string(message);
  return false;
}

ParseResult parse_run_options(Runner runner, int argc, const char* const* argv) {
  return Parser(runner, argc, argv).run();
}

std::string help_text(Runner runner) {
  std::string text = tool(runner).about;
  text +=
      "Console bytes go to stdout and nothing else; messages go to stderr.\n"
      "\n"
      "Options (--opt VALUE or --opt=VALUE; each once, --fault as often as needed):\n";
  for (const Option& option : option_table()) {
    if (option.tools.has(runner)) append_help(text, option, runner);
  }
  text +=
      "\n"
      "Exit status: 0 at the end of the run or on an interrupt; 1 when the console stream or\n"
      "the event log could not be written (a closed standard output included); 2 for bad\n"
      "options or an output that is another file of the run (one line on stderr).\n";
  text += tool(runner).statuses;
  return text;
}

}  // namespace cli
