// Timing marks for the benchmarks (start-up, and the steps of showing the
// window). With VELKO_BENCH=1 each mark prints one line on standard error:
//   velko-bench <name> since_main_ms=<ms> epoch_us=<microseconds since 1970>
// Otherwise marks cost a flag test and print nothing.
#pragma once

#include <string_view>

namespace velko::desktop::qt::startup_marks {

// At the top of main: reads the switch and notes the time.
void begin();
void mark(std::string_view name);

}  // namespace velko::desktop::qt::startup_marks
