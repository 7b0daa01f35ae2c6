// The figures of a benchmark run, each beside its target and verdict, as text for people and
// as JSON for tools. Building the report is kept apart from running the board, so that the
// verdicts can be checked on made-up runs.
#pragma once

#include "image_size.h"
#include "speed_run.h"
#include "targets.h"
#include "timing_run.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace f401bench {

struct Figure {
    std::string name;
    // A distribution prints min, median and max; a single figure prints `value`.
    std::string min, median, max;
    std::string value;
    std::optional<Target> target;
    double checked = 0;  // the number held against the target (the worst case of a distribution)
    nlohmann::json data = nlohmann::json::object();

    bool met() const { return target && target->met(checked); }
};

struct Block {
    std::string title;
    std::vector<Figure> figures;
    std::vector<std::string> notes;
};

Block timing_block(const TimingRun& run);
Block profile_block(const TimingRun& run, std::size_t top);
Block size_block(const ImageSize& size);
// The deepest main stack pointer over all runs against the image's stack top and the stack
// it reserves.
Block stack_block(std::uint32_t stack_top, std::uint32_t stack_size, std::uint32_t msp_lowest);
Block speed_block(const std::vector<SpeedRun>& runs);

void print_block(std::ostream& os, const Block& b);
// The closing list: every figure that has a target, with its verdict, and the count missed.
void print_verdicts(std::ostream& os, const std::vector<Block>& blocks);
nlohmann::json to_json(const std::vector<Block>& blocks);

}  // namespace f401bench
