// Build-time generator: writes a C++ header holding the application
// configuration text (config/velko.json) and the content-security-policy hash
// source of each page script, computed from the files exactly as they are
// compiled into the program.
//
//   gen_app_config OUTPUT.h CONFIG.json SCRIPT.js...
//
// Each script is named in the header by its file name; the program matches
// those names against the "sha256:<file>" tokens of the configured policy.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// SHA-256 (FIPS 180-4).
class Sha256 {
public:
    void update(std::string_view data) {
        for (unsigned char byte : data) {
            block_[block_size_++] = byte;
            if (block_size_ == 64) {
                compress();
                block_size_ = 0;
            }
        }
        length_bits_ += static_cast<std::uint64_t>(data.size()) * 8;
    }

    std::array<std::uint8_t, 32> finish() {
        const std::uint64_t length = length_bits_;
        block_[block_size_++] = 0x80;
        if (block_size_ > 56) {
            while (block_size_ < 64) block_[block_size_++] = 0;
            compress();
            block_size_ = 0;
        }
        while (block_size_ < 56) block_[block_size_++] = 0;
        for (int i = 7; i >= 0; --i) block_[block_size_++] = static_cast<std::uint8_t>(length >> (i * 8));
        compress();
        std::array<std::uint8_t, 32> digest{};
        for (std::size_t i = 0; i < 8; ++i)
            for (std::size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
        return digest;
    }

private:
    static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static constexpr std::array<std::uint32_t, 64> k = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{block_[i * 4]} << 24) | (std::uint32_t{block_[i * 4 + 1]} << 16) |
                   (std::uint32_t{block_[i * 4 + 2]} << 8) | std::uint32_t{block_[i * 4 + 3]};
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
        state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
    }

    std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t block_size_ = 0;
    std::uint64_t length_bits_ = 0;
};

// Standard base64 (RFC 4648, section 4) with padding.
std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                    (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                    (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[chunk & 63] : '=';
    }
    return out;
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

// Known digests (empty, short, a padding block of its own, several blocks)
// guard the implementation on every build.
static bool self_check() {
    const auto hash = [](std::string_view text) {
        Sha256 sha;
        sha.update(text);
        const auto digest = sha.finish();
        return base64(digest.data(), digest.size());
    };
    return hash("") == "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=" &&
           hash("abc") == "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=" &&
           hash(std::string(56, 'a')) == "s1Q5pKxvCUi21vnjxq8PX1kM4g8b3nCQ73lwaG7Gc4o=" &&
           hash(std::string(1000, 'a')) == "Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM=";
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.h CONFIG.json [SCRIPT.js...]\n", argv[0]);
        return 2;
    }
    if (!self_check()) {
        std::fprintf(stderr, "gen_app_config: SHA-256 self-check failed\n");
        return 1;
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
        Sha256 sha;
        sha.update(script);
        const auto digest = sha.finish();
        header << "    {" << literal(file_name(argv[i])) << ", \"'sha256-" << base64(digest.data(), digest.size())
               << "'\"},\n";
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
