#pragma once
// Descriptors 0, 1 and 2 belong to the caller. One that is closed when the program starts (`<&-`,
// `>&-`, `2>&-`) is held by a placeholder before the program opens anything, so that no
// descriptor of its own (an eventfd, a socket, a file being saved) ever takes its number and
// receives what is meant for the stream: a closed standard input then reads as an empty one (end
// of input at once), and writes to a closed standard output or error fail with EBADF ("Bad file
// descriptor"), as they would on the closed descriptor. A failed write to standard output is then
// reported as any failed write; standard error loses only its own lines.
//
// Every program of this project holds them first thing, before any library's initialisers run,
// through an entry in its .preinit_array:
//
//   [[gnu::used, gnu::section(".preinit_array")]] static void (*const hold_standard_streams)(
//       int, char**, char**) = zelkor::platform::hold_closed_standard_streams;

namespace zelkor::platform {

// Holds each of descriptors 0, 1 and 2 that is closed: /dev/null opened for reading (end of input
// for a reader; EBADF for a writer), or, without /dev/null (a bare chroot), the reading end of a
// pipe whose writing end is closed (the same answers). Inherited by the programs zelkor starts,
// as the descriptor would have been. Needs nothing initialised and keeps errno; the arguments are
// those of a .preinit_array entry and are not used.
void hold_closed_standard_streams(int = 0, char** = nullptr, char** = nullptr) noexcept;

}  // namespace zelkor::platform
