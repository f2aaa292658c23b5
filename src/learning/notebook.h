// The learning notebook: its record, its file (learning.json) and its state in
// memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velko {

inline constexpr std::uint32_t BOOK_VERSION = 1;
inline constexpr std::size_t MAX_ENTRIES = 200;
inline constexpr std::uintmax_t MAX_NOTEBOOK_BYTES = 2'000'000;

inline constexpr std::string_view NOTEBOOK_FILE_NAME = "learning.json";

inline constexpr std::string_view MSG_NOTEBOOK_UNREADABLE =
    "Carnet illisible : collecte suspendue. Le fichier est conservé. Effacez le carnet pour repartir de zéro.";
inline constexpr std::string_view MSG_NOTEBOOK_NO_FOLDER = "Dossier du carnet introuvable.";
inline constexpr std::string_view MSG_NOTEBOOK_RENAME_FAILED = "Impossible d’enregistrer le carnet : ";

// One changed passage.
struct Entry {
    std::uint64_t id = 0;
    std::string before;  // empty when the model inserted text
    std::string after;   // empty when the model removed text
    std::uint32_t count = 1;
    std::uint64_t last_seen = 0;  // seconds since 1970-01-01 UTC
    bool mastered = false;

    bool operator==(const Entry&) const = default;
};

// The whole notebook. Entries are kept in order of creation, oldest first.
struct Book {
    std::uint32_t version = BOOK_VERSION;
    bool enabled = true;
    std::uint32_t corrections = 0;
    std::uint32_t skipped = 0;
    std::uint64_t next_id = 1;
    std::vector<Entry> entries;

    bool operator==(const Book&) const = default;
};

// An empty notebook; only `enabled` is chosen by the caller.
Book new_book(bool enabled);

// The notebook in memory (held by a Notebook under its lock).
struct LearningState {
    Book book;
    std::optional<std::string> error;  // last load or save failure
    bool load_failed = false;          // learning.json existed but was unusable

    bool operator==(const LearningState&) const = default;
};

struct LoadedBook {
    std::filesystem::path path;  // learning.json in the configuration folder
    LearningState state;
};

// Loads learning.json from `config_dir`. Never fails, creates no folder and
// writes nothing: a missing file gives a new enabled notebook; an unusable one
// gives a disabled empty notebook with MSG_NOTEBOOK_UNREADABLE and
// `load_failed`, and the file is left as it is.
LoadedBook load_book(const std::filesystem::path& config_dir);

// Writes `book` to `path` through a temporary file in the same folder
// (`path` with the extension "tmp"), flushed to disk and then renamed over
// `path`, so that `path` always holds either the old or the new notebook.
// Changes nothing in memory; on failure returns the text to show. The caller
// holds learning_state.
std::expected<void, std::string> save_book(const std::filesystem::path& path, const Book& book);

// The text of learning.json: two-space indentation, no final line feed.
std::string book_to_json(const Book& book);
// One entry as learning.json holds it, members in the file's order.
nlohmann::ordered_json entry_to_json(const Entry& entry);

// Reads the text of learning.json (object or six-element array forms). Any
// problem gives std::nullopt; the cause is never shown.
std::optional<Book> read_book(std::string_view text);

}  // namespace velko
