// Build-time generator: writes a C++ header holding the application
// configuration text (config/velko.json) and the content-security-policy hash
// source of each page script, computed from the files exactly as they are
// compiled into the program.
//
//   gen_app_config OUTPUT.h CONFIG.json SCRIPT.js...
//
// Each script is named in the header by its file name; the program matches
// those names against the "sha256:<file>" tokens of the configured policy.
#include <QByteArray>
#include <QCryptographicHash>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The policy's hash source of a script: 'sha256-<base64 of its SHA-256>'.
std::string hash_source(const std::string& script) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(script.data(), static_cast<qsizetype>(script.size())),
                                 QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A C++ string literal holding `text` byte for byte (octal escapes never run
// into the next character, unlike hexadecimal ones).
std::string literal(std::string_view text) {
    std::string out = "\"";
    int column = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n\"\n    \"";
            column = 0;
            continue;
        } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would risk trigraph-like warnings
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
        if (++column > 100) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    out += '"';
    return out;
}

std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.h CONFIG.json [SCRIPT.js...]\n", argv[0]);
        return 2;
    }
    std::string config;
    if (!read_file(argv[2], config)) {
        std::fprintf(stderr, "gen_app_config: cannot read %s\n", argv[2]);
        return 1;
    }

    std::ostringstream header;
    header << "// Generated at build time by tools/gen_app_config.cpp. Do not edit.\n"
              "#pragma once\n\n#include <array>\n#include <string_view>\n\n"
              "namespace velko::desktop::qt::generated {\n\n"
              "inline constexpr std::string_view APP_CONFIG_JSON =\n    "
           << literal(config) << ";\n\n"
           << "struct ScriptHash {\n    std::string_view file;    // as named in the page folder\n"
              "    std::string_view source;  // 'sha256-<base64 digest>'\n};\n\n"
           << "inline constexpr std::array<ScriptHash, " << (argc - 3) << "> SCRIPT_HASHES{{\n";
    for (int i = 3; i < argc; ++i) {
        std::string script;
        if (!read_file(argv[i], script)) {
            std::fprintf(stderr, "gen_app_config: cannot read %s\n", argv[i]);
            return 1;
        }
        header << "    {" << literal(file_name(argv[i])) << ", " << literal(hash_source(script)) << "},\n";
    }
    header << "}};\n\n}  // namespace velko::desktop::qt::generated\n";

    // Written only when it changes, so that dependants are not rebuilt for nothing.
    const std::string text = header.str();
    std::string previous;
    if (read_file(argv[1], previous) && previous == text) return 0;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "gen_app_config: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
