// Plots a capture's CSV with gnuplot: value (or volts, for an ADC capture) against device
// time, to PNG (pngcairo) or SVG chosen by the output's extension.
#pragma once

#include <string>

namespace f401daq {

enum class PlotFormat { Png, Svg };

// Throws std::invalid_argument for a name that does not end in .png or .svg (a wrong command
// line), std::runtime_error when the output cannot be written there: a missing folder, one
// without write permission, something that is not a file. A symbolic link is followed.
PlotFormat check_plot_output(const std::string& out);

// Throws std::runtime_error with gnuplot's own message when the plot fails; an earlier plot
// of that name is then left as it was.
void plot_csv(const std::string& csv, const std::string& out);

}  // namespace f401daq
