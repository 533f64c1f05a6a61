/*
 * Tests the process's SIGINT owner. Once it is installed, a Ctrl+C from a real signal or from
 * simulate_sigint is counted as a pending press and the process goes on, and check_interrupt turns
 * a pending press into a KeyboardInterrupt. The fixture starts each test with no pending presses.
 * It ends each test with loop mode off, the presses drained and the owner uninstalled, so no press
 * leaks into the next test.
 */
#include "platform/sigint.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace zelkor::platform {
namespace {

class SigintOwner : public ::testing::Test {
protected:
    void SetUp() override {
        install_sigint_owner();
        // Drops any press left from before install, so each test's counts start at zero.
        take_sigint_presses();
    }
    void TearDown() override {
        // Loop mode goes off before the last drain, and the owner is removed only after it.
        set_sigint_loop_mode(false);
        take_sigint_presses();
        uninstall_sigint_owner();
    }
};

TEST_F(SigintOwner, RealSignalIsCountedNotFatal) {
    std::raise(SIGINT);
    EXPECT_EQ(sigint_pending_presses(), 1u);
    // check_interrupt consumes the press it throws for: the count falls from 1 to 0, so the next
    // call passes.
    EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
    EXPECT_EQ(sigint_pending_presses(), 0u);
    EXPECT_NO_THROW(check_interrupt());
}

// Only a press the terminal sent is a key typed (which the terminal echoes): one sent from outside
// with kill() or raise() is a press as well, but no key.
TEST_F(SigintOwner, APressSentFromOutsideIsNoKeyTyped) {
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    std::raise(SIGINT);
    simulate_sigint();
    // kill(), raise() and simulate_sigint each add one press, 3 in all, yet none of them is a
    // typed key.
    EXPECT_EQ(take_sigint_presses(), 3u);
    EXPECT_FALSE(take_typed_sigint_press());

    siginfo_t info{};
    // Null info is not from the terminal, and neither is SI_USER (kill) or SI_TKILL (raise). Only
    // SI_KERNEL, which a signal the kernel itself sends carries, counts.
    EXPECT_FALSE(signal_sent_by_terminal(nullptr));
    info.si_code = SI_USER;
    EXPECT_FALSE(signal_sent_by_terminal(&info));
    info.si_code = SI_TKILL;
    EXPECT_FALSE(signal_sent_by_terminal(&info));
    info.si_code = SI_KERNEL;
    EXPECT_TRUE(signal_sent_by_terminal(&info));
}

TEST_F(SigintOwner, LoopModeLeavesPressesForTheLoop) {
    set_sigint_loop_mode(true);
    simulate_sigint();
    EXPECT_NO_THROW(check_interrupt());
    // In loop mode a plain check leaves the press for the loop. Only even_in_loop_mode throws, and
    // the press stays counted afterwards.
    EXPECT_THROW(check_interrupt(/*even_in_loop_mode=*/true), KeyboardInterrupt);
    EXPECT_EQ(take_sigint_presses(), 1u);
}

TEST_F(SigintOwner, SleepEndsPromptlyOnCtrlC) {
    const auto start = std::chrono::steady_clock::now();
    std::thread presser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        simulate_sigint();
    });
    // The press comes from another thread after 30 ms, so the 5 s sleep must throw well within 1
    // s.
    EXPECT_THROW(interruptible_sleep(std::chrono::seconds(5)), KeyboardInterrupt);
    presser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SigintOwner, SleepRunsItsCourseWithoutPress) {
    const auto start = std::chrono::steady_clock::now();
    interruptible_sleep(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace zelkor::platform
