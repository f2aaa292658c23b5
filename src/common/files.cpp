#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace velko::files {

namespace {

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

// Writes `text` to a new file at `path` (see replace_file). Returns 0 or an
// errno value.
int write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) return errno;
    // The umask may have taken bits away: the file gets exactly `mode`.
    if (::fchmod(file.get(), mode) != 0) return errno;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before a rename gives the file its final
    // name, or a crash of the system could leave an empty or partial file.
    while (::fsync(file.get()) != 0) {
        if (errno != EINTR) return errno;
    }
    return file.close();
}

}  // namespace

std::string error_text(int error) { return std::system_category().message(error); }

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit) {
    // Non-blocking, so that opening a FIFO in place of the file cannot stall;
    // its type is then checked on the open descriptor.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;

    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            // The file grew since fstat: read on, up to one byte past the limit.
            if (text.size() > limit) return std::nullopt;
            text.resize(static_cast<std::size_t>(limit) + 1);
        }
        const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return std::nullopt;
    text.resize(done);
    return text;
}


int create_private_folders(const std::filesystem::path& folder) {
    constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
    std::filesystem::path path;
    for (const auto& part : folder) {
        path /= part;
        if (part.empty() || part == path.root_path()) continue;
        if (::mkdir(path.c_str(), PRIVATE_FOLDER_MODE) == 0) {
            // The umask may have taken the owner's bits away: the folder gets
            // exactly 0700. (Only someone who may write in the parent folder
            // could have put something else under its name meanwhile, and
            // such a one could replace the folder anyway.)
            if (::chmod(path.c_str(), PRIVATE_FOLDER_MODE) != 0) return errno;
            continue;
        }
        const int error = errno;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            return ENOTDIR;
        }
        return error;
    }
    return 0;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& target,
                                           const std::filesystem::path& temporary, std::string_view text,
                                           mode_t mode) {
    if (const int error = write_new_file(temporary, text, mode); error != 0) return ReplaceFailure{false, error};
    if (::rename(temporary.c_str(), target.c_str()) != 0) return ReplaceFailure{true, errno};
    // Makes the rename durable. Best effort.
    FileHandle dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return std::nullopt;
}

}  // namespace velko::files
