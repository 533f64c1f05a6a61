// The terminal runtime against the real platform (no injected inputs): locale, SIGPIPE and the
// probes with standard streams redirected by the test itself.
#include "kavrel/terminal/console_runtime.h"

#include "platform/env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

namespace zelkor::kavrel {
namespace {

// Runs against the process's real locale and flags; SetUp clears both detail flags and the locale
// variables, so only what a test sets decides the locale.
class RealTerminalRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        detail::WINDOWS_UTF8_STREAMS_CONFIGURED = false;
        detail::WINDOWS_VT_ENABLED = false;
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LANG"}) platform::unset_env(name);
    }
    void TearDown() override {
        detail::WINDOWS_UTF8_STREAMS_CONFIGURED = false;
        // Puts the locale back to "C" so the locale chosen at start-up does not reach later tests.
        std::setlocale(LC_ALL, "C");
    }
};

// Puts `replacement` on `fd` for the scope (a negative value closes `fd`), then restores it.
class RedirectedFd {
public:
    // saved_ holds a duplicate of the original descriptor, so the destructor can restore it with
    // dup2 even after fd was closed.
    RedirectedFd(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) {
        // Flushing every C output stream first keeps bytes buffered for the old target from
        // landing on the new one; the destructor flushes again before restoring.
        std::fflush(nullptr);
        if (replacement < 0) {
            ::close(fd);
        } else {
            ::dup2(replacement, fd);
        }
    }
    ~RedirectedFd() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor twice.
    RedirectedFd(const RedirectedFd&) = delete;
    RedirectedFd& operator=(const RedirectedFd&) = delete;

private:
    int fd_;
    int saved_;
};

std::string ctype_codeset() { return nl_langinfo(CODESET); }

TEST_F(RealTerminalRuntime, UnicodeEvenUnderLangC) {
    platform::set_env("LANG", "C");
    // LANG=C still ends with a UTF-8 character type; the VT flag stays false on this platform.
    _initialize_console_runtime();
    EXPECT_TRUE(detail::WINDOWS_UTF8_STREAMS_CONFIGURED);
    EXPECT_TRUE(_stdout_supports_unicode());
    EXPECT_FALSE(detail::WINDOWS_VT_ENABLED);
    EXPECT_EQ(ctype_codeset(), "UTF-8");
}

TEST_F(RealTerminalRuntime, NumbersKeepTheirPointWhateverTheLocale) {
    // A UTF-8 locale for everything in the environment: only the character type may follow it.
    platform::set_env("LC_ALL", "C.UTF-8");
    _initialize_console_runtime();
    // Only the character type takes the UTF-8 locale: numeric and time stay "C", so "%.1f" of 10.0
    // keeps its point.
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), "C");
    EXPECT_EQ(std::string(std::setlocale(LC_TIME, nullptr)), "C");
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 10.0);
    EXPECT_STREQ(buffer, "10.0");
    EXPECT_EQ(ctype_codeset(), "UTF-8");
}

TEST_F(RealTerminalRuntime, ClosedPipeIsAnErrorNotAKill) {
    _initialize_console_runtime();
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    // With SIGPIPE ignored, writing to a pipe whose read end is closed returns -1 with EPIPE
    // instead of ending the process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

TEST_F(RealTerminalRuntime, StdinProbeOnPipesAndClosedInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        RedirectedFd pipe_input(STDIN_FILENO, fds[0]);
        EXPECT_FALSE(_stdin_is_interactive());
    }
    {
        RedirectedFd closed(STDIN_FILENO, -1);
        EXPECT_FALSE(_stdin_is_interactive());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(RealTerminalRuntime, StdoutToAFileIsNoTerminal) {
    platform::set_env("TERM", "xterm-256color");
    // /dev/null is no terminal, so the ANSI probe says no although TERM names one.
    const int file = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(file, 0);
    bool ansi = true;
    {
        RedirectedFd redirected(STDOUT_FILENO, file);
        ansi = _stdout_supports_ansi();
    }
    ::close(file);
    EXPECT_FALSE(ansi);
}

TEST_F(RealTerminalRuntime, NoStdoutAtAll) {
    bool unicode = true;
    bool ansi = true;
    bool stream = true;
    {
        // With descriptor 1 closed all three calls answer false; the checks run after the scope,
        // so the test's own output goes to the restored stream.
        RedirectedFd closed(STDOUT_FILENO, -1);
        stream = _reconfigure_utf8_stream(STDOUT_FILENO);
        unicode = _stdout_supports_unicode();
        ansi = _stdout_supports_ansi();
    }
    EXPECT_FALSE(stream);
    EXPECT_FALSE(unicode);
    EXPECT_FALSE(ansi);
}

}  // namespace
}  // namespace zelkor::kavrel
