/*
 * Checks the error helpers: only an aborted operation counts as cancellation, and
 * rethrow_if_cancellation lets it escape a handler. error_detail falls back to a kind name when
 * the message is empty, and full_error_text joins nested causes with ": ". ProcessExit and
 * KeyboardInterrupt are not caught by a std::exception handler.
 */
#include "platform/errors.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace zelkor::platform {
namespace {

// Derived type with an empty message: the fallback must name this class, not its
// std::runtime_error base.
struct CustomFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(Errors, CancellationIsRecognisedAndRethrown) {
    const boost::system::system_error aborted(boost::asio::error::operation_aborted);
    const boost::system::system_error refused(boost::asio::error::connection_refused);
    EXPECT_TRUE(is_cancellation(aborted));
    EXPECT_FALSE(is_cancellation(refused));
    EXPECT_FALSE(is_cancellation(std::runtime_error("x")));

    bool rethrown = false;
    try {
        try {
            throw aborted;
        } catch (const std::exception& e) {
            // Only the outer catch for system_error sets rethrown, so the cancellation must leave
            // the inner handler.
            rethrow_if_cancellation(e);
            FAIL() << "cancellation must propagate";
        }
    } catch (const boost::system::system_error&) {
        rethrown = true;
    }
    EXPECT_TRUE(rethrown);
}

TEST(Errors, DetailFallsBackToKindName) {
    EXPECT_EQ(error_detail(std::runtime_error("boom")), "boom");
    EXPECT_EQ(error_detail(std::runtime_error("")), "RuntimeError");
    EXPECT_EQ(error_detail(CustomFailure("")), "CustomFailure");
    // invalid_argument gives "ValueError" rather than "RuntimeError", so the fallback goes by the
    // concrete type.
    EXPECT_EQ(error_detail(std::invalid_argument("")), "ValueError");
}

TEST(Errors, FullTextJoinsNestedCauses) {
    try {
        try {
            throw std::runtime_error("connection refused");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("Failed to refresh token"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(full_error_text(e), "Failed to refresh token: connection refused");
    }
}

TEST(Errors, ProcessExitAndKeyboardInterruptEscapeOrdinaryCatches) {
    // Returns true when the thrower's exception is caught as std::exception; anything not derived
    // from it leaves the lambda for EXPECT_THROW.
    auto swallow_ordinary = [](auto thrower) {
        try {
            thrower();
        } catch (const std::exception&) {
            return true;
        }
        return false;
    };
    EXPECT_THROW(swallow_ordinary([] { throw ProcessExit{3}; }), ProcessExit);
    EXPECT_THROW(swallow_ordinary([] { throw KeyboardInterrupt{}; }), KeyboardInterrupt);
}

}  // namespace
}  // namespace zelkor::platform
