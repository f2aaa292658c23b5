// Whether a process holds the master side of a pseudo-terminal, as every
// terminal emulator does for the shell it runs, and as ordinary applications
// do not. Read from /proc, so for processes of this machine only.
#pragma once

#include <cstdint>

namespace velko::desktop::x11 {

// True when one of the open descriptors of process `pid` is a pseudo-terminal
// master (/dev/ptmx, or /dev/pts/ptmx of a private devpts). False when it
// holds none, and when that cannot be told: no such process, or its
// descriptors are not ours to read. Stops at the first master it finds; the
// cost otherwise grows with the number of descriptors the process holds.
bool holds_pty_master(std::uint32_t pid);

}  // namespace velko::desktop::x11
