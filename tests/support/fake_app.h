// A program on the fake desktop with a temporary configuration folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake/fake_clock.h"
#include "desktop/fake/fake_desktop.h"
#include "app/app_state.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace velko::testing {

struct FakeApp {
    explicit FakeApp(std::vector<std::string> arguments = {"velko"}) {
        framework.data_dir = home.path();
        app = std::make_unique<App>(framework, system, *runtime, std::move(arguments), clock);
    }
    ~FakeApp() {
        runtime.reset();  // let every task finish before the state goes
        app.reset();
    }

    std::filesystem::path config_dir() const { return home.path() / "local.velko.desktop"; }

    TempDir home;
    desktop::fake::FakeFramework framework;
    desktop::fake::FakeSystem system;
    desktop::fake::FakeClock clock;
    std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
    std::unique_ptr<App> app;
};

}  // namespace velko::testing
