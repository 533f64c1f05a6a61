#pragma once
// Holds zelkor inside a window of its terminal handling, for a test that widens it: zelkor runs
// with the library of tests/support/preload preloaded, and the test says what to hold and when to
// let go (see that library for what can be held).

#include "support/temp_dir.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

class TerminalHold {
public:
    TerminalHold();
    ~TerminalHold();
    TerminalHold(const TerminalHold&) = delete;
    TerminalHold& operator=(const TerminalHold&) = delete;

    // The environment of a zelkor that can be held (the preloaded library and its control file).
    std::map<std::string, std::string> environment() const;
    // `env` and its NAME=value words, to put before zelkor's command line: only zelkor is held,
    // not the shell that starts it.
    std::vector<std::string> command_prefix() const;

    // From now on, zelkor is held at `what` (as the library names it), each time, until release().
    void arm(std::string_view what);
    // Lets zelkor go on, and holds nothing more.
    void release();

    // Times zelkor was held so far, and times it was let go.
    int held() const;
    int done() const;
    // True once zelkor has been held `count` times (let go `count` times); false after `timeout`.
    bool wait_held(int count, std::chrono::milliseconds timeout) const;
    bool wait_done(int count, std::chrono::milliseconds timeout) const;

private:
    int count(std::string_view what) const;

    TempDir dir_;
    std::string control_;
};

}  // namespace zelkor::testing
