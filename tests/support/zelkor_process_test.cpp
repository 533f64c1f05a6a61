#include "support/zelkor_process.h"

#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

namespace zelkor::testing {
namespace {

using ::testing::HasSubstr;

// Once wait() has returned, the transcript of the program's terminal holds all it wrote, also
// when the machine has not yet collected its last output (held here until the next settle()).
TEST(ZelkorProcessOnATerminal, WaitLeavesTheProgramsLastOutputInTheTranscript) {
    for (const bool job_control : {false, true}) {
        SCOPED_TRACE(job_control);
        PseudoTerminal terminal;
        terminal.hold_output();
        TempDir home;
        const ZelkorOptions run{.args = {"-c", "printf 'last words'"},
                                .program = "/bin/sh",
                                .home = home.path(),
                                .terminal = ::ttyname(terminal.slave()),
                                .job_control = job_control};
        ZelkorProcess process(run);
        const ZelkorResult result = process.wait(std::chrono::seconds(10));
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        EXPECT_THAT(terminal.transcript(), HasSubstr("last words"));
    }
}

}  // namespace
}  // namespace zelkor::testing
