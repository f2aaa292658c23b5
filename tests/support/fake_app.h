// A program on the fake desktop with a temporary configuration folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/fake/fake_clock.h"
#include "desktop/fake/fake_desktop.h"
#include "main/app_state.h"
#include "runtime/runtime.h"

namespace velko::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velko-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
