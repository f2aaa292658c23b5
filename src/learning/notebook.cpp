#include "learning/notebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_text.h"

namespace velko {

Book new_book(bool enabled) {
    Book book;
    book.enabled = enabled;
    return book;
}

// ---------------------------------------------------------------------------
// Writing

std::string book_to_json(const Book& book) {
    json::Ordered entries = json::Ordered::array();
    for (const Entry& entry : book.entries) {
        json::Ordered item = json::Ordered::object();
        item["id"] = entry.id;
        item["before"] = json::text(entry.before);
        item["after"] = json::text(entry.after);
        item["count"] = entry.count;
        item["last_seen"] = entry.last_seen;
        item["mastered"] = entry.mastered;
        entries.push_back(std::move(item));
    }
    json::Ordered out = json::Ordered::object();
    out["version"] = book.version;
    out["enabled"] = book.enabled;
    out["corrections"] = book.corrections;
    out["skipped"] = book.skipped;
    out["next_id"] = book.next_id;
    out["entries"] = std::move(entries);
    return json::write(out, 2);
}

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// Closes a descriptor on every path out of a scope.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the error of close(2) as an errno value (0: ok).
    int close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes `text` to a new file at `path`, replacing whatever had that name,
// and flushes it to the disk. Returns 0 or an errno value.
int write_new_file(const std::filesystem::path& path, std::string_view text) {
    // Remove the old name first: a left-over file, or a link that would make
    // us write somewhere else, is replaced rather than written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) return errno;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the rename makes it the notebook,
    // or a crash of the system could leave an empty or partial learning.json.
    while (::fsync(file.get()) != 0) {
        if (errno != EINTR) return errno;
    }
    return file.close();
}

// Makes a finished rename durable. Best effort: the rename has happened and
// the notebook in the folder is whole either way.
void sync_folder(const std::filesystem::path& folder) {
    FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::expected<void, std::string> save_book(const std::filesystem::path& path, const Book& book) {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(std::string(MSG_NOTEBOOK_NO_FOLDER));

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());

    const std::string text = book_to_json(book);
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    if (const int error = write_new_file(temporary, text); error != 0)
        return std::unexpected(system_text(error));

    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return std::unexpected(std::string(MSG_NOTEBOOK_RENAME_FAILED) + system_text(errno));
    sync_folder(folder);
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

namespace {

// Reads a regular file of at most MAX_NOTEBOOK_BYTES. Anything else (too
// large, growing past the limit while read, not a regular file, an I/O error)
// gives std::nullopt.
std::optional<std::string> read_notebook_file(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO in place of the file cannot stall the start.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > MAX_NOTEBOOK_BYTES) return std::nullopt;

    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            // The file grew since fstat: read on, up to one byte past the limit.
            if (text.size() > MAX_NOTEBOOK_BYTES) return std::nullopt;
            text.resize(static_cast<std::size_t>(MAX_NOTEBOOK_BYTES) + 1);
        }
        const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > MAX_NOTEBOOK_BYTES) return std::nullopt;
    text.resize(done);
    return text;
}

}  // namespace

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
    if (auto text = read_notebook_file(loaded.path)) book = read_book(*text);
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
