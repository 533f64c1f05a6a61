/*
 * Drives the preloaded hold library through files in a private TempDir: arm writes the control
 * file naming what to hold, release deletes it, and the counts read the lines of the control path
 * plus ".hits". The destructor releases, so a test that ends early lets zelkor go on.
 */
#include "support/terminal_hold.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace zelkor::testing {

TerminalHold::TerminalHold() : control_((dir_.path() / "hold").string()) {}

TerminalHold::~TerminalHold() { release(); }

std::map<std::string, std::string> TerminalHold::environment() const {
    return {{"LD_PRELOAD", ZELKOR_TERMINAL_HOLD_LIBRARY}, {"ZELKOR_TEST_HOLD", control_}};
}

std::vector<std::string> TerminalHold::command_prefix() const {
    std::vector<std::string> words{"env"};
    for (const auto& [name, value] : environment()) words.push_back(name + "=" + value);
    return words;
}

void TerminalHold::arm(std::string_view what) {
    // Written whole under another name first: the library reads it at any moment.
    const std::string staged = control_ + ".new";
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out << what;
    }
    // rename replaces the control file in one step, so a reader sees either the old or the new
    // contents, never a partial write.
    std::filesystem::rename(staged, control_);
}

void TerminalHold::release() {
    std::error_code ignored;
    std::filesystem::remove(control_, ignored);
}

int TerminalHold::count(std::string_view what) const {
    // Before anything is logged the file does not open, the loop never runs and the count is 0.
    std::ifstream in(control_ + ".hits", std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == what ? 1 : 0;
    return n;
}

int TerminalHold::held() const { return count("held"); }

int TerminalHold::done() const { return count("done"); }

namespace {

template <typename Counted>
bool wait_for_count(Counted counted, int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so even a zero timeout succeeds when the count is
    // already reached; otherwise it polls every 2 ms.
    while (counted() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

bool TerminalHold::wait_held(int count, std::chrono::milliseconds timeout) const {
    return wait_for_count([this] { return held(); }, count, timeout);
}

bool TerminalHold::wait_done(int count, std::chrono::milliseconds timeout) const {
    return wait_for_count([this] { return done(); }, count, timeout);
}

}  // namespace zelkor::testing
