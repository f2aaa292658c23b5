// The application configuration compiled into the program (config/velko.json
// plus the page-script hashes computed at build time), read and checked once
// at start-up.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velko::desktop::qt {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // path of the page inside the page folder
    int width = 0;     // logical pixels at creation
    int height = 0;
    bool center = false;
    bool visible = false;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool shadow = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string description;
    std::string package_name;
    std::vector<WindowConfig> windows;
    // The content security policy of the page, directives in configured order.
    std::string content_security_policy;
    bool allow_listen = false;  // the page may listen to the program's events
    bool allow_invoke = false;  // the page may call the program's commands

    const WindowConfig* find_window(std::string_view label) const;
};

// Reads `json_text` and resolves every "sha256:<file>" source of the policy
// with `hashes` (file name, hash source). The failure names what is wrong.
struct ScriptHashSource {
    std::string_view file;
    std::string_view source;
};
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text,
                                                       const std::vector<ScriptHashSource>& hashes);

// The configuration compiled into this program.
std::expected<AppConfig, std::string> build_app_config();

}  // namespace velko::desktop::qt
