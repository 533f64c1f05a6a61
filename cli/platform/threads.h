#pragma once
// Threads of this program. Every thread it starts leaves the signals the main thread handles to
// the main thread: Ctrl+C (SIGINT) and the signals that end, stop or continue the process
// (SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT), and those that end it by default when sent from
// outside (SIGABRT, SIGUSR1, ...: not a fault, which is the faulting thread's own). A signal sent
// to the process then always lands where its handler can wait for a terminal being restored, never
// on a thread that would find the restore half done and end the process with the terminal raw.
// The signals by which the terminal stops a job that uses it from the background (SIGTTIN,
// SIGTTOU) stay open: they must stop a thread that reads or changes the terminal there.

#include <functional>
#include <thread>

namespace zelkor::platform {

// Starts `body` on a new thread that blocks those signals from its first instruction.
std::thread start_thread(std::function<void()> body);

}  // namespace zelkor::platform
