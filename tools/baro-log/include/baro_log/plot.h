// Temperature and pressure drawn with gnuplot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baro_log/parser.h"

namespace baro_log {

enum class PlotFormat { png, svg };

// The format a plot file name asks for, by its extension.
std::optional<PlotFormat> plot_format(std::string_view path);

// The gnuplot script: two panels sharing the x axis (time in seconds when every reading has
// one, else the cycle), the readings inline. It takes the output file name as ARG1, so no
// file name is ever written into the script. Empty when there is no reading to draw.
std::string plot_script(const std::vector<Row>& rows, PlotFormat format);

// Runs gnuplot (no shell) on the script; returns an error message, empty on success.
std::string plot(const std::vector<Row>& rows, const std::string& path);

}  // namespace baro_log
