// Temperature and pressure drawn with gnuplot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baro_log/parser.h"
#include "baro_log/truth.h"

namespace baro_log {

enum class PlotFormat { png, svg };

// The format a plot file name asks for, by its extension.
std::optional<PlotFormat> plot_format(std::string_view path);

// The gnuplot script: two panels sharing the x axis (time in seconds when every reading has
// one, else the cycle), the readings inline. It takes the output file name as ARG1, so no
// file name is ever written into the script. Empty when there is no reading to draw.
// With truth (one entry per row), the x axis is each cycle's conversion time and the true
// air is drawn as a line under the readings.
std::string plot_script(const std::vector<Row>& rows, PlotFormat format,
                        const std::vector<TrueAir>* truth = nullptr);

// Whether a gnuplot program is on the PATH, to be found out before a long run.
bool gnuplot_on_path();

// Whether the file gnuplot was asked to write holds a whole plot: a regular file, not empty,
// a PNG from its signature to its end chunk or an SVG up to its closing tag. gnuplot exits
// with status 0 after a write that failed (a full disk), so its status alone tells nothing.
// An error message, empty when the plot is whole.
std::string check_plot_file(const std::string& path, PlotFormat format);

// Runs gnuplot (no shell) on the script and checks what it wrote; returns an error message,
// empty on success.
std::string plot(const std::vector<Row>& rows, const std::string& path,
                 const std::vector<TrueAir>* truth = nullptr);

}  // namespace baro_log
