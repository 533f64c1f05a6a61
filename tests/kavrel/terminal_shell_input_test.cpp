#include "kavrel/terminal/shell_input.h"

#include "kavrel/terminal/shell_texts.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>

namespace zelkor::kavrel {
namespace {

// Puts a pipe on standard input for one test.
class StdinPipe {
public:
    StdinPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds_[0], STDIN_FILENO);
        ::close(fds_[0]);
    }
    ~StdinPipe() {
        close_writer();
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StdinPipe(const StdinPipe&) = delete;
    StdinPipe& operator=(const StdinPipe&) = delete;

    void write(std::string_view text) {
        EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_writer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// What is written to standard output.
class CapturedStdout {
public:
    CapturedStdout()
        : hook_(platform::stdout_channel(), [this](std::string_view text, const platform::Sink&) { text_ += text; }) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
    platform::ScopedWriteHook hook_;
};

TEST(ReadRawShellInput, ShowsPlaceholderAndPromptAndReturnsTheLine) {
    StdinPipe input;
    input.write("hello world  \r\n");
    CapturedStdout out;
    EXPECT_EQ(_read_raw_shell_input({.placeholder = _build_interactive_placeholder()}), "hello world  ");
    EXPECT_EQ(out.text(), "\nAsk Zelkor anything or type / for commands\n\n> ");
}

TEST(ReadRawShellInput, Lines) {
    StdinPipe input;
    input.write("a\r\r\n   \n\nlast");
    input.close_writer();
    CapturedStdout out;
    EXPECT_EQ(_read_raw_shell_input({.prompt = "$ "}), "a");
    EXPECT_EQ(_read_raw_shell_input({.prompt = "$ ", .placeholder = ""}), "   ");
    EXPECT_EQ(_read_raw_shell_input(), "");  // an empty line is not the end of input
    EXPECT_EQ(_read_raw_shell_input(), "last");
    EXPECT_THROW(_read_raw_shell_input(), platform::EndOfInput);
    EXPECT_EQ(out.text(), "$ $ \n> \n> \n> ");
}

}  // namespace
}  // namespace zelkor::kavrel
