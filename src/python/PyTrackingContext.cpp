/*
 * Registers the Python class for tracking contexts as a subclass of HeContext held by shared_ptr,
 * so HeContext has to be registered first. One method returns the statistics as text, the other
 * restarts the operation tracking.
 */
#include "python/PyBindings.h"

#include "hebase/mockup/TrackingContext.h"

#include <memory>
#include <sstream>
#include <string>

namespace vostrine {

void bindTrackingContext(py::module_& m)
{
  // No constructor: its members are reached through MockupContext objects.
  py::class_<TrackingContext, HeContext, std::shared_ptr<TrackingContext>>(m, "TrackingContext")
      .def(
          "get_stats_and_clear",
          [](const TrackingContext& he) {
            std::ostringstream out;
            he.printStatsAndClear(out);
            return std::move(out).str();
          },
          "Returns an overview of current statistics, and clears stats.")
      .def("start_operation_count_track", &TrackingContext::startOperationCountTrack,
           "Start the CPU time tracking from 0");
}

} // namespace vostrine
