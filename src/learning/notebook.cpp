#include "learning/notebook.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/json_text.h"

namespace velko {

namespace {

// The notebook holds what the user wrote: it is the user's alone.
constexpr mode_t NOTEBOOK_MODE = 0600;

}  // namespace

Book new_book(bool enabled) {
    Book book;
    book.enabled = enabled;
    return book;
}

// ---------------------------------------------------------------------------
// Writing

json::Ordered entry_to_json(const Entry& entry) {
    json::Ordered item = json::Ordered::object();
    item["id"] = entry.id;
    item["before"] = json::text(entry.before);
    item["after"] = json::text(entry.after);
    item["count"] = entry.count;
    item["last_seen"] = entry.last_seen;
    item["mastered"] = entry.mastered;
    return item;
}

std::string book_to_json(const Book& book) {
    json::Ordered entries = json::Ordered::array();
    for (const Entry& entry : book.entries) entries.push_back(entry_to_json(entry));
    json::Ordered out = json::Ordered::object();
    out["version"] = book.version;
    out["enabled"] = book.enabled;
    out["corrections"] = book.corrections;
    out["skipped"] = book.skipped;
    out["next_id"] = book.next_id;
    out["entries"] = std::move(entries);
    return json::write(out, 2);
}

std::expected<void, std::string> save_book(const std::filesystem::path& path, const Book& book) {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(std::string(MSG_NOTEBOOK_NO_FOLDER));

    if (const int error = files::create_private_folders(folder); error != 0)
        return std::unexpected(files::error_text(error));

    const std::string text = book_to_json(book);
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    if (const auto failed = files::replace_file(path, temporary, text, NOTEBOOK_MODE)) {
        // Only a failed rename carries the sentence; a failed write is the system's text alone.
        const std::string reason = files::error_text(failed->error);
        return std::unexpected(failed->renaming ? std::string(MSG_NOTEBOOK_RENAME_FAILED) + reason : reason);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Unsigned numbers are plain non-negative integers: a fraction, an exponent,
// a minus sign (also "-0") or a value beyond the width is refused. The reader
// keeps literals with a minus sign as signed integers and those with a
// fraction, an exponent or too many digits as floating point.
template <typename T>
bool read_unsigned(const json::Value& value, T& out) {
    if (!value.is_number_unsigned()) return false;
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(number);
    return true;
}

bool read_bool(const json::Value& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

bool read_string(json::Value& value, std::string& out) {
    if (!value.is_string()) return false;
    out = std::move(value.get_ref<std::string&>());
    return true;
}

// Gathers the members of an object form by key into the positional order of
// `keys`. Unknown keys are skipped; every listed key must be present (the
// strict reader has already refused repeated keys).
template <std::size_t N>
bool members_in_order(json::Value& value, const std::array<std::string_view, N>& keys,
                      std::array<json::Value*, N>& fields) {
    fields.fill(nullptr);
    if (value.is_array()) {
        if (value.size() != N) return false;
        for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
        return true;
    }
    if (!value.is_object()) return false;
    for (auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key == keys[i]) {
                fields[i] = &member;
                break;
            }
        }
    }
    for (const json::Value* field : fields)
        if (!field) return false;
    return true;
}

constexpr std::array<std::string_view, 6> BOOK_KEYS = {"version", "enabled", "corrections",
                                                       "skipped", "next_id", "entries"};
constexpr std::array<std::string_view, 6> ENTRY_KEYS = {"id", "before", "after", "count", "last_seen", "mastered"};

bool read_entry(json::Value& value, Entry& entry) {
    std::array<json::Value*, 6> f;
    return members_in_order(value, ENTRY_KEYS, f) && read_unsigned(*f[0], entry.id) &&
           read_string(*f[1], entry.before) && read_string(*f[2], entry.after) &&
           read_unsigned(*f[3], entry.count) && read_unsigned(*f[4], entry.last_seen) &&
           read_bool(*f[5], entry.mastered);
}

}  // namespace

std::optional<Book> read_book(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    std::array<json::Value*, 6> f;
    Book book;
    if (!members_in_order(*parsed, BOOK_KEYS, f) || !read_unsigned(*f[0], book.version) ||
        !read_bool(*f[1], book.enabled) || !read_unsigned(*f[2], book.corrections) ||
        !read_unsigned(*f[3], book.skipped) || !read_unsigned(*f[4], book.next_id))
        return std::nullopt;
    json::Value& entries = *f[5];
    if (!entries.is_array() || book.version != BOOK_VERSION || entries.size() > MAX_ENTRIES) return std::nullopt;
    book.entries.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!read_entry(entries[i], book.entries[i])) return std::nullopt;
    return book;
}

LoadedBook load_book(const std::filesystem::path& config_dir) {
    LoadedBook loaded{config_dir / NOTEBOOK_FILE_NAME, LearningState{}};

    struct stat info {};
    if (::stat(loaded.path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        loaded.state.book = new_book(true);  // no notebook yet: the first save creates it
        return loaded;
    }
    // Any other failure to look at the file counts as an unusable notebook:
    // treating it as missing would let the next save replace the user's data.
    std::optional<Book> book;
    // Only a regular file of bounded size (a FIFO in its place cannot stall
    // the start).
    if (auto text = files::read_regular_file(loaded.path, MAX_NOTEBOOK_BYTES)) book = read_book(*text);
    if (book) {
        loaded.state.book = std::move(*book);
    } else {
        loaded.state.book = new_book(false);
        loaded.state.error = std::string(MSG_NOTEBOOK_UNREADABLE);
        loaded.state.load_failed = true;
    }
    return loaded;
}

}  // namespace velko
