/*
 * Turns the JSON configuration text into an AppConfig, or into a text that names the first thing
 * wrong with it. Parsing runs from the root inwards: the root keys, the windows, then the security
 * section, whose policy and permissions are read last. Each object goes through a check for
 * unknown keys before its fields are read by small typed readers, and VELKO_TRY passes the first
 * failure straight up to the caller. The policy is assembled as one string, with build-time hashes
 * put in where the configuration names a file. The functions share no mutable state; a half-filled
 * result is dropped on failure.
 */
#include "desktop/qt/app_config.h"

#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "velko/app_config_data.h"

namespace velko::desktop::qt {

namespace {

using Json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;

constexpr std::string_view HASH_TOKEN = "sha256:";
constexpr std::string_view PERMISSION_LISTEN = "event:listen";
constexpr std::string_view PERMISSION_INVOKE = "command:invoke";

// Catches misspelled keys. Without it a wrong name for an optional flag would go unnoticed, since
// read_flag treats a missing key as "keep the default". A new configuration key must therefore be
// added to the caller's list as well as read.
Result only_keys(const Json& object, std::string_view where, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) return std::unexpected(std::string(where) + ": unknown key \"" + key + "\"");
    }
    return {};
}

// A missing key, a value of another type and an empty string all give the same failure, and `out`
// is then left as it was. Callers may rely on a non-empty text after success.
Result read_text(const Json& object, std::string_view where, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::unexpected(std::string(where) + "." + key + " must be a non-empty string");
    out = it->get<std::string>();
    return {};
}

// The value already in `out` is the default, so defaults live in the member initialisers of
// WindowConfig and nowhere here. A key that is present must be a real boolean: 1 or "true" is
// refused.
Result read_flag(const Json& object, std::string_view where, const char* key, bool& out) {
    const auto it = object.find(key);
    if (it == object.end()) return {};  // the default stands
    if (!it->is_boolean()) return std::unexpected(std::string(where) + "." + key + " must be true or false");
    out = it->get<bool>();
    return {};
}

Result read_size(const Json& object, std::string_view where, const char* key, int& out) {
    const auto it = object.find(key);
    // Accepts 1 to 100000, which keeps the cast to int below from losing anything. 640.0 is
    // refused, because the JSON library holds it as a floating-point number. The type test comes
    // first, as get would throw on a string.
    if (it == object.end() || !it->is_number_integer() || it->get<long long>() <= 0 || it->get<long long>() > 100000)
        return std::unexpected(std::string(where) + "." + key + " must be a positive whole number of pixels");
    out = static_cast<int>(it->get<long long>());
    return {};
}

// Returns from the enclosing function, so it fits only functions whose result is an expected with
// a std::string error. The do/while makes it a single statement that takes a semicolon.
#define VELKO_TRY(expression)                                   \
    do {                                                        \
        if (auto velko_try_result = (expression); !velko_try_result) \
            return std::unexpected(velko_try_result.error());   \
    } while (false)

// `where` prefixes each message, so a bad width in the first window reads
// "configuration.windows[0].width must be ...". The object test has to precede the key check and
// the readers, which look members up by name.
std::expected<WindowConfig, std::string> read_window(const Json& object, const std::string& where) {
    if (!object.is_object()) return std::unexpected(where + " must be an object");
    VELKO_TRY(only_keys(object, where,
                        {"label", "title", "page", "width", "height", "center", "visible", "decorations",
                         "transparent", "alwaysOnTop", "skipTaskbar", "resizable", "shadow", "focus", "fullscreen",
                         "maximized"}));
    WindowConfig window;
    VELKO_TRY(read_text(object, where, "label", window.label));
    VELKO_TRY(read_text(object, where, "title", window.title));
    VELKO_TRY(read_text(object, where, "page", window.page));
    VELKO_TRY(read_size(object, where, "width", window.width));
    VELKO_TRY(read_size(object, where, "height", window.height));
    VELKO_TRY(read_flag(object, where, "center", window.center));
    VELKO_TRY(read_flag(object, where, "visible", window.visible));
    VELKO_TRY(read_flag(object, where, "decorations", window.decorations));
    VELKO_TRY(read_flag(object, where, "transparent", window.transparent));
    VELKO_TRY(read_flag(object, where, "alwaysOnTop", window.always_on_top));
    VELKO_TRY(read_flag(object, where, "skipTaskbar", window.skip_taskbar));
    VELKO_TRY(read_flag(object, where, "resizable", window.resizable));
    VELKO_TRY(read_flag(object, where, "shadow", window.shadow));
    VELKO_TRY(read_flag(object, where, "focus", window.focus));
    VELKO_TRY(read_flag(object, where, "fullscreen", window.fullscreen));
    VELKO_TRY(read_flag(object, where, "maximized", window.maximized));
    // front() needs a non-empty string, which read_text has ensured. Two dots are refused anywhere
    // in the path, so "a..b.html" fails as well as "../a.html".
    if (window.page.find("..") != std::string::npos || window.page.front() == '/')
        return std::unexpected(where + ".page must be a path inside the page folder");
    return window;
}

// One directive's sources: plain sources are kept, "sha256:<file>" becomes
// the hash source computed for that file at build time.
std::expected<std::string, std::string> resolve_sources(const std::string& directive, const std::string& sources,
                                                        const std::vector<ScriptHashSource>& hashes) {
    std::string out;
    std::size_t start = 0;
    while (start < sources.size()) {
        std::size_t end = sources.find(' ', start);
        if (end == std::string::npos) end = sources.size();
        std::string_view token(sources.data() + start, end - start);
        // For the last token this steps one past the end of the text, which ends the loop. Doubled
        // spaces give an empty token, skipped below.
        start = end + 1;
        if (token.empty()) continue;
        std::string resolved;
        if (token.starts_with(HASH_TOKEN)) {
            const std::string_view file = token.substr(HASH_TOKEN.size());
            for (const ScriptHashSource& hash : hashes)
                if (hash.file == file) resolved = std::string(hash.source);
            // Also reached when the matching entry has an empty source, so an unresolved hash
            // stops the start instead of vanishing from the policy.
            if (resolved.empty())
                return std::unexpected("security.csp." + directive + ": no build-time hash for \"" +
                                       std::string(file) + "\"");
        } else {
            // A semicolon would end the directive early, because read_policy joins directives with
            // "; ": the source "a;b" would begin a new directive named b.
            if (token.find_first_of(";,\"<>") != std::string_view::npos)
                return std::unexpected("security.csp." + directive + ": invalid source \"" + std::string(token) +
                                       "\"");
            resolved = std::string(token);
        }
        if (!out.empty()) out += ' ';
        out += resolved;
    }
    return out;
}

// The ordered JSON type keeps the directives as configured. For example, {"default-src": "'self'",
// "img-src": "'self' data:"} becomes "default-src 'self'; img-src 'self' data:".
std::expected<std::string, std::string> read_policy(const Json& csp, const std::vector<ScriptHashSource>& hashes) {
    if (!csp.is_object() || csp.empty()) return std::unexpected("security.csp must be a non-empty object");
    std::string policy;
    for (const auto& [directive, sources] : csp.items()) {
        if (directive.empty() || directive.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
            return std::unexpected("security.csp: invalid directive name \"" + directive + "\"");
        if (!sources.is_string()) return std::unexpected("security.csp." + directive + " must be a string");
        auto resolved = resolve_sources(directive, sources.get<std::string>(), hashes);
        if (!resolved) return std::unexpected(resolved.error());
        if (!policy.empty()) policy += "; ";
        policy += directive;
        // A directive with no sources is written as its name alone, without a trailing space.
        if (!resolved->empty()) policy += " " + *resolved;
    }
    return policy;
}

}  // namespace

// The pointer refers into `windows`, so it holds only while that vector lives and is not changed.
// Null means no such label; parse_app_config refuses duplicates, so in its results a match is the
// only one.
const WindowConfig* AppConfig::find_window(std::string_view label) const {
    for (const WindowConfig& window : windows)
        if (window.label == label) return &window;
    return nullptr;
}

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text,
                                                       const std::vector<ScriptHashSource>& hashes) {
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // reports together with a root that is not an object.
    Json root = Json::parse(json_text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::unexpected("the configuration is not a JSON object");
    VELKO_TRY(only_keys(root, "configuration",
                        {"identifier", "productName", "version", "description", "packageName", "windows",
                         "security"}));
    AppConfig config;
    VELKO_TRY(read_text(root, "configuration", "identifier", config.identifier));
    VELKO_TRY(read_text(root, "configuration", "productName", config.product_name));
    VELKO_TRY(read_text(root, "configuration", "version", config.version));
    VELKO_TRY(read_text(root, "configuration", "description", config.description));
    VELKO_TRY(read_text(root, "configuration", "packageName", config.package_name));

    const auto windows = root.find("windows");
    if (windows == root.end() || !windows->is_array() || windows->empty())
        return std::unexpected("configuration.windows must be a non-empty array");
    std::set<std::string> labels;
    for (std::size_t i = 0; i < windows->size(); ++i) {
        auto window = read_window((*windows)[i], "configuration.windows[" + std::to_string(i) + "]");
        if (!window) return std::unexpected(window.error());
        // Must come before the move below, which takes the label out of `window`.
        if (!labels.insert(window->label).second)
            return std::unexpected("configuration.windows: the label \"" + window->label + "\" is used twice");
        config.windows.push_back(std::move(*window));
    }

    const auto security = root.find("security");
    if (security == root.end() || !security->is_object())
        return std::unexpected("configuration.security must be an object");
    VELKO_TRY(only_keys(*security, "security", {"csp", "permissions"}));
    const auto csp = security->find("csp");
    if (csp == security->end()) return std::unexpected("security.csp is missing");
    auto policy = read_policy(*csp, hashes);
    if (!policy) return std::unexpected(policy.error());
    config.content_security_policy = std::move(*policy);

    const auto permissions = security->find("permissions");
    if (permissions == security->end() || !permissions->is_array())
        return std::unexpected("security.permissions must be an array");
    for (const Json& permission : *permissions) {
        // A value that is not a string becomes an empty name, matches neither permission and ends
        // in the failure, where dump() can show any JSON type. An empty array is valid and leaves
        // both permissions off.
        const std::string name = permission.is_string() ? permission.get<std::string>() : std::string();
        if (name == PERMISSION_LISTEN) config.allow_listen = true;
        else if (name == PERMISSION_INVOKE) config.allow_invoke = true;
        else return std::unexpected("security.permissions: unknown permission " + permission.dump());
    }
    return config;
}

// The resolved sources are copied into the policy string, so the local list need not outlive the
// call.
std::expected<AppConfig, std::string> build_app_config() {
    std::vector<ScriptHashSource> hashes;
    for (const auto& hash : generated::SCRIPT_HASHES) hashes.push_back({hash.file, hash.source});
    return parse_app_config(generated::APP_CONFIG_JSON, hashes);
}

#undef VELKO_TRY

}  // namespace velko::desktop::qt
