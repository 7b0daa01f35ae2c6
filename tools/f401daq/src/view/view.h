// f401daq view: a live page of the board's records in the browser, served on loopback.
#pragma once

#include "view/view_session.h"

namespace f401daq {

// Returns the exit code; messages go to standard error, the page's address to standard output.
int run_view(const ViewOptions& o);

}  // namespace f401daq
