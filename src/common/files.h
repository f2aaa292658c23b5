// Whole-file reads and writes for the program's own small files, on POSIX
// descriptors: a read that takes only a regular file of bounded size (a FIFO,
// a device or a folder in its place never blocks or floods it), and a write
// to a new file that never goes through a link planted under its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velko::files {

// The whole content of the regular file at `path` (a link to one is
// followed), when it holds at most `limit` bytes. Anything else gives
// std::nullopt: no such file, not a regular file, too large (also when it
// grows past the limit while it is read), or a read error.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit);

// What went wrong when a file was replaced: the errno value of writing the
// temporary file or of renaming it over the target.
struct ReplaceFailure {
    bool renaming;
    int error;
};

// Replaces `target` whole without ever leaving it half-written: `text` goes
// to a new file `temporary` (in the same folder) with the permission bits
// `mode` and is flushed to the disk; that file then takes the target's name
// in one rename, made durable with its folder. Whatever had the temporary
// name is removed first, and the file is then created exclusively without
// following links, so that a left-over file or a planted link is replaced,
// never written through.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& target,
                                           const std::filesystem::path& temporary, std::string_view text,
                                           mode_t mode);

// Creates `folder` and every missing folder above it, each for its owner
// alone (mode 0700, whatever the umask); a folder that is already there (or a
// link to one) is left as it is. Returns 0, or the errno value of the step
// that failed (ENOTDIR when something else than a folder is in the way).
int create_private_folders(const std::filesystem::path& folder);

// The text of an errno value.
std::string error_text(int error);

}  // namespace velko::files
