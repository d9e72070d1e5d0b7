// labels: one placement, from the arguments of `label` to the drawn labels.
#pragma once

#include "params.hpp"

namespace tovan::labels {

// Measure the labels, lay them out in display pixels (force simulation, then
// the clean-up pass) and draw texts and lines on the axes.
void place_labels(const Inputs& in, const Options& opt);

}  // namespace tovan::labels
