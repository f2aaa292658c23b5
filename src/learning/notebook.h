// The learning notebook: its record, its file and its state in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velko {

inline constexpr std::uint32_t BOOK_VERSION = 1;
inline constexpr std::size_t MAX_ENTRIES = 200;

struct Entry {
    std::uint64_t id = 0;
    std::string before;
    std::string after;
    std::uint32_t count = 1;
    std::uint64_t last_seen = 0;
    bool mastered = false;

    bool operator==(const Entry&) const = default;
};

struct Book {
    std::uint32_t version = BOOK_VERSION;
    bool enabled = true;
    std::uint32_t corrections = 0;
    std::uint32_t skipped = 0;
    std::uint64_t next_id = 1;
    std::vector<Entry> entries;

    bool operator==(const Book&) const = default;
};

struct LearningState {
    Book book;
    std::optional<std::string> error;
    bool load_failed = false;
};

struct LoadedBook {
    std::filesystem::path path;  // learning.json in the configuration folder
    LearningState state;
};

// Loads learning.json from `config_dir`. Never fails: an unusable file gives
// a disabled notebook that carries the error text.
LoadedBook load_book(const std::filesystem::path& config_dir);

}  // namespace velko
