#include "desktop/x11/pty_master.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace velko::desktop::x11 {

bool holds_pty_master(std::uint32_t pid) {
    if (pid == 0) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const int descriptors = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0) return false;
    DIR* entries = fdopendir(descriptors);
    if (!entries) {
        close(descriptors);
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(entries);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        // Each entry links to what the descriptor has open. A buffer one byte
        // longer than the longest name looked for: a longer target fills it
        // and matches neither.
        char target[15];
        const ssize_t size = readlinkat(descriptors, entry->d_name, target, sizeof target);
        if (size <= 0) continue;
        const std::string_view opened(target, static_cast<std::size_t>(size));
        found = opened == "/dev/ptmx" || opened == "/dev/pts/ptmx";
    }
    closedir(entries);
    return found;
}

}  // namespace velko::desktop::x11
