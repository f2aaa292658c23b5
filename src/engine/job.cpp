#include "engine/job.h"

#include "main/app_state.h"

namespace velko {

// The writing engine is not connected yet: a started job does nothing.
void run_moxal_job(App&, MoxalJob) {}

}  // namespace velko
