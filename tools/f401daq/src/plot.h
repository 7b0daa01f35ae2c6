// Plots a capture's CSV with gnuplot: value (or volts, for an ADC capture) against device
// time, to PNG (pngcairo) or SVG chosen by the output's extension.
#pragma once

#include <string>

namespace f401daq {

enum class PlotFormat { Png, Svg };

// Throws std::invalid_argument when the output cannot be written: an extension other than
// .png or .svg, a missing folder, a folder without write permission.
PlotFormat check_plot_output(const std::string& out);

// Throws std::runtime_error with gnuplot's own message when the plot fails.
void plot_csv(const std::string& csv, const std::string& out);

}  // namespace f401daq
