/*
 * Publishes the shared state through one atomic pointer that leaves null just once; a second
 * registration, or a fetch before the first, ends the process.
 */
#include "app/app_state.h"

#include <cstdio>
#include <cstdlib>

namespace velko {

void App::manage(std::unique_ptr<AppState> state) {
    AppState* expected = nullptr;
    if (!state_.compare_exchange_strong(expected, state.get(), std::memory_order_acq_rel)) {
        std::fputs("the shared state is registered twice\n", stderr);
        std::abort();
    }
    // The pointer owns the state from here; ~App deletes it.
    state.release();
}

AppState& App::state() const {
    AppState* state = try_state();
    if (!state) {
        std::fputs("the shared state was fetched before the setup step registered it\n", stderr);
        std::abort();
    }
    return *state;
}

App::~App() { delete state_.load(); }

}  // namespace velko
