/*
 * Tests AgentWsV3Client without a live server: how apply_metadata binds the thread the server
 * names, how wait_for_thread_id is released or times out, how sends fail when not connected, how
 * connect retries and pauses, and which thread reconnect switches to. The TesslyConfig is shared
 * through a shared_ptr, so a test can read the thread_id and explicit flag the client wrote back
 * into it. Connect tests pass in a pause function that records each requested pause, so retries
 * run without real sleeping. run_loop drives each coroutine to its end.
 */
#include "tessly/agent_ws_v3_client.h"

#include "platform/errors.h"
#include "tessly_test_helpers.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

namespace zelkor::tessly {
namespace {

using platform::Json;
using test::run_loop;

// Tests that really connect replace base_url with a refused loopback port. explicit_thread sets
// explicit_thread_id, which decides whether a differing server thread counts as an override.
std::shared_ptr<TesslyConfig> make_config(std::optional<std::string> thread_id = std::nullopt, bool explicit_thread = false) {
    return std::make_shared<TesslyConfig>(TesslyConfig{.base_url = "ws://127.0.0.1:9/v3",
                                                       .user_id = "u1",
                                                       .user_token = "tok",
                                                       .thread_id = std::move(thread_id),
                                                       .explicit_thread_id = explicit_thread});
}

// Json::parse throws on malformed text, so a bad payload fails the test at once.
Json metadata(const char* text) { return Json::parse(text); }

// ---- binding -----------------------------------------------------------------------------

struct BindingCase {
    const char* name;
    // The thread the config starts with; it is also what requested_thread_id must report.
    std::optional<std::string> configured_thread;
    bool explicit_thread;
    const char* payload;
    // nullopt: apply_metadata returns nothing and the config's thread_id must stay as configured.
    std::optional<SessionBindingUpdate> expected;
};

// Prints only the case's name in failure output.
void PrintTo(const BindingCase& c, std::ostream* out) { *out << c.name; }


class MetadataBinding : public ::testing::TestWithParam<BindingCase> {};

// apply_metadata writes the bound thread into the shared config, but requested_thread_id and
// explicit_thread_id keep their values from construction.
TEST_P(MetadataBinding, BindsTheThreadTheServerNames) {
    const BindingCase& c = GetParam();
    auto config = make_config(c.configured_thread, c.explicit_thread);
    AgentWsV3Client client(config);
    const std::optional<SessionBindingUpdate> update = client.apply_metadata(metadata(c.payload));
    EXPECT_EQ(update, c.expected);
    // With no update expected, the configured thread (possibly nullopt) must be left untouched.
    EXPECT_EQ(config->thread_id, c.expected ? std::optional<std::string>(c.expected->active_thread_id) : c.configured_thread);
    EXPECT_EQ(client.requested_thread_id(), c.configured_thread);
    EXPECT_EQ(client.explicit_thread_id(), c.explicit_thread);
}

// Builds the expected update in the field order of SessionBindingUpdate.
SessionBindingUpdate bound(std::optional<std::string> requested, std::string active, bool explicit_thread,
                           std::optional<bool> is_new, bool overrode) {
    return {.requested_thread_id = std::move(requested),
            .active_thread_id = std::move(active),
            .explicit_thread_id = explicit_thread,
            .is_new = is_new,
            .server_overrode_requested_thread = overrode};
}

// Missing, null, empty, blank (including U+3000) and zero thread ids give no update. Surrounding
// whitespace is trimmed, 42 becomes "42", and is_new is taken only from a JSON boolean. An
// override is flagged only when the thread is explicit, the request is non-empty and the names
// differ, compared case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataBinding,
    ::testing::Values(
        BindingCase{"missing_thread_id", "t0", false, R"({"type": "metadata"})", std::nullopt},
        BindingCase{"null_thread_id", "t0", false, R"({"type": "metadata", "thread_id": null})", std::nullopt},
        BindingCase{"empty_thread_id", "t0", false, R"({"thread_id": ""})", std::nullopt},
        BindingCase{"blank_thread_id", std::nullopt, false, R"({"thread_id": " \t\u3000 "})", std::nullopt},
        BindingCase{"false_and_zero_count_as_empty", "t0", false, R"({"thread_id": 0})", std::nullopt},
        BindingCase{"trimmed", std::nullopt, false, R"({"thread_id": "  abc \n"})", bound(std::nullopt, "abc", false, std::nullopt, false)},
        BindingCase{"number_as_decimal_text", std::nullopt, false, R"({"thread_id": 42, "is_new": true})", bound(std::nullopt, "42", false, true, false)},
        BindingCase{"is_new_false", "t0", false, R"({"thread_id": "t0", "is_new": false})", bound("t0", "t0", false, false, false)},
        BindingCase{"is_new_text_is_absent", "t0", false, R"({"thread_id": "t0", "is_new": "true"})", bound("t0", "t0", false, std::nullopt, false)},
        BindingCase{"is_new_one_is_absent", "t0", false, R"({"thread_id": "t0", "is_new": 1})", bound("t0", "t0", false, std::nullopt, false)},
        BindingCase{"chosen_thread_overridden", "mine", true, R"({"thread_id": "theirs"})", bound("mine", "theirs", true, std::nullopt, true)},
        BindingCase{"chosen_thread_kept", "mine", true, R"({"thread_id": "mine"})", bound("mine", "mine", true, std::nullopt, false)},
        BindingCase{"comparison_is_case_sensitive", "Mine", true, R"({"thread_id": "mine"})", bound("Mine", "mine", true, std::nullopt, true)},
        BindingCase{"not_chosen_never_overridden", "mine", false, R"({"thread_id": "theirs"})", bound("mine", "theirs", false, std::nullopt, false)},
        BindingCase{"chosen_but_empty_request", "", true, R"({"thread_id": "theirs"})", bound("", "theirs", true, std::nullopt, false)},
        BindingCase{"chosen_but_no_request", std::nullopt, true, R"({"thread_id": "theirs"})", bound(std::nullopt, "theirs", true, std::nullopt, false)}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

// The override is not reported just once: each later metadata naming "theirs" reports it again.
TEST(MetadataBindingRepeat, TheOverrideIsReportedAgainOnEveryLaterMessage) {
    AgentWsV3Client client(make_config("mine", true));
    const Json payload = metadata(R"({"thread_id": "theirs"})");
    ASSERT_TRUE(client.apply_metadata(payload));
    const std::optional<SessionBindingUpdate> again = client.apply_metadata(payload);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->server_overrode_requested_thread);
    EXPECT_EQ(client.thread_id(), "theirs");
}

// ---- waiting for the thread id ------------------------------------------------------------

TEST(WaitForThreadId, ReturnsAtOnceWhenConfigured) {
    // A configured thread releases the wait at once; the one-second bound shows the 30-second wait
    // is not spent.
    AgentWsV3Client client(make_config("t1"));
    EXPECT_EQ(client.thread_id(), "t1");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_loop(client.wait_for_thread_id(30.0)), "t1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// The message writes the seconds as shown: 0.05 gives "(0.05s)" and 0.0 gives "(0.0s)". The
// runtime_error must carry a nested cause, checked with std::rethrow_if_nested.
TEST(WaitForThreadId, TimesOutWithTheSecondsWrittenOutAndTheCause) {
    AgentWsV3Client client(make_config());
    EXPECT_EQ(client.thread_id(), "");
    for (const auto& [seconds, text] : {std::pair{0.05, "(0.05s)"}, std::pair{0.0, "(0.0s)"}}) {
        try {
            run_loop(client.wait_for_thread_id(seconds));
            ADD_FAILURE() << "no time-out";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Timed out waiting for thread_id from websocket metadata ") + text);
            bool has_cause = false;
            try {
                std::rethrow_if_nested(error);
            } catch (const std::exception&) {
                has_cause = true;
            }
            EXPECT_TRUE(has_cause);
        }
    }
}

// The waiter runs as its own task. Neither set_thread_id("") nor blank metadata may release it,
// which the check after the second 20 ms pause confirms. Valid metadata then releases it with
// "bound", well before its 5-second limit.
TEST(WaitForThreadId, IsReleasedByABindingButNotByBlanks) {
    AgentWsV3Client client(make_config());
    auto body = [&client]() -> platform::awaitable<std::string> {
        const auto executor = co_await boost::asio::this_coro::executor;
        platform::Task<std::string> waiter = platform::spawn(executor, client.wait_for_thread_id(5.0));
        co_await platform::sleep_for(std::chrono::milliseconds(20));
        client.set_thread_id("");
        EXPECT_FALSE(client.apply_metadata(metadata(R"({"thread_id": "  "})")));
        co_await platform::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(waiter.done());
        EXPECT_TRUE(client.apply_metadata(metadata(R"({"type": "metadata", "thread_id": "bound"})")));
        co_return co_await waiter.join();
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_loop(body()), "bound");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// The config held "t1" at construction, so the event is already set. Clearing thread_id afterwards
// makes the wait return at once, find nothing and throw this message instead of timing out.
TEST(WaitForThreadId, EmptyThreadAfterTheEventSaysStillUnavailable) {
    auto config = make_config("t1");
    AgentWsV3Client client(config);
    config->thread_id = "";  // the event was set at construction
    EXPECT_EQ(test::error_text([&] { run_loop(client.wait_for_thread_id(1.0)); }), "thread_id is still unavailable");
}

// ---- without a connection -----------------------------------------------------------------

TEST(WithoutConnection, EverySendFailsAndPrintsNothingEvenInDebug) {
    // Debug output is on, yet no failed send may print anything.
    auto config = make_config("t1");
    config->debug = true;
    AgentWsV3Client client(config);
    test::CapturedOutput output;
    // Each lambda makes a fresh awaitable per call, since a coroutine can be awaited only once.
    const std::vector<std::function<platform::awaitable<void>()>> sends = {
        [&] { return client.send_query("hello"); },
        [&] { return client.send_interrupt(); },
        [&] { return client.send_terminate(); },
        [&] {
            const AnswerOptions answer{.message_id = "m", .answers = Json::object()};
            return client.send_answer(answer);
        },
        [&] { return client.send_raw(Json::object()); },
    };
    for (const auto& send : sends) {
        EXPECT_EQ(test::error_text([&] { run_loop(send()); }), "WebSocket is not connected");
    }
    // close() without a connection succeeds; error_text gives "(no error)" when nothing was
    // thrown.
    EXPECT_EQ(test::error_text([&] { run_loop(client.close()); }), "(no error)");
    EXPECT_EQ(output.text(), "");
}

TEST(WithoutConnection, ConnectFailsWithOneAttemptForZeroOrNegativeAttempts) {
    // Zero and negative attempt counts are treated as one attempt: no pause is recorded and the
    // client stays disconnected.
    for (const int attempts : {0, 1, -2}) {
        auto config = make_config();
        config->base_url = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/v3";
        config->reconnect_attempts = attempts;
        std::vector<double> pauses;
        // The pause function records each pause and returns at once, so the test never sleeps.
        AgentWsV3Client client(config, [&pauses](std::chrono::duration<double> pause) -> platform::awaitable<void> {
            pauses.push_back(pause.count());
            co_return;
        });
        const std::string error = test::error_text([&] { run_loop(client.connect()); });
        EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
        EXPECT_TRUE(pauses.empty()) << attempts;
        EXPECT_EQ(test::error_text([&] { run_loop(client.send_interrupt()); }), "WebSocket is not connected");
    }
}

// With the default attempts and backoff, the two recorded pauses grow linearly: 1.5 s, then 3.0 s.
// The error raised is the last attempt's.
TEST(WithoutConnection, ConnectRetriesWithLinearPausesThenRaisesTheLastError) {
    auto config = make_config();
    config->base_url = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/v3";
    std::vector<double> pauses;
    AgentWsV3Client client(config, [&pauses](std::chrono::duration<double> pause) -> platform::awaitable<void> {
        pauses.push_back(pause.count());
        co_return;
    });
    const std::string error = test::error_text([&] { run_loop(client.connect()); });
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
    // The error text must not contain "userToken".
    EXPECT_EQ(error.find("userToken"), std::string::npos) << error;
    EXPECT_EQ(pauses, (std::vector<double>{1.5, 3.0}));
}

// An http scheme fails as a bad URL with exactly this message, and the token "secret" does not
// appear in it.
TEST(WithoutConnection, AMalformedUrlIsAnAttemptFailureWithoutTheToken) {
    auto config = make_config();
    config->base_url = "http://h/v3";
    config->user_token = "secret";
    config->reconnect_attempts = 1;
    AgentWsV3Client client(config);
    const std::string error = test::error_text([&] { run_loop(client.connect()); });
    EXPECT_EQ(error, "invalid WebSocket URL: the scheme must be ws or wss");
}

// A 30-second backoff and a pause function that really sleeps. Cancelling during the first pause
// must end connect with a cancellation well under 5 s.
TEST(WithoutConnection, CancellingConnectDuringThePauseEndsIt) {
    auto config = make_config();
    config->base_url = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/v3";
    config->reconnect_backoff_seconds = 30.0;
    int pauses = 0;
    AgentWsV3Client client(config, [&pauses](std::chrono::duration<double> pause) -> platform::awaitable<void> {
        ++pauses;
        co_await platform::sleep_for(pause);
    });
    auto body = [&]() -> platform::awaitable<bool> {
        const auto executor = co_await boost::asio::this_coro::executor;
        platform::Task<void> connecting = platform::spawn(executor, client.connect());
        while (pauses == 0) co_await platform::sleep_for(std::chrono::milliseconds(2));
        connecting.cancel();
        try {
            co_await connecting.join();
        } catch (const std::exception& error) {
            // True only if the join failed because of the cancellation itself.
            co_return platform::is_cancellation(error);
        }
        co_return false;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_loop(body()));
    EXPECT_EQ(pauses, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// ---- thread switches of reconnect -----------------------------------------------------------

TEST(ReconnectSwitch, AChosenThreadWinsOverNewThreadAndStaysAfterAFailedConnect) {
    // Given both new_thread and thread_id, the explicit thread "abc" wins. It is stored before the
    // failing connect, so it stays afterwards and even a 0.0-second wait returns it.
    auto config = make_config("old");
    config->base_url = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/v3";
    config->reconnect_attempts = 1;
    AgentWsV3Client client(config);
    const ReconnectOptions options{.new_thread = true, .thread_id = "abc"};
    EXPECT_NE(test::error_text([&] { run_loop(client.reconnect(options)); }), "(no error)");
    EXPECT_EQ(config->thread_id, "abc");
    EXPECT_TRUE(config->explicit_thread_id);
    EXPECT_EQ(client.requested_thread_id(), "abc");
    EXPECT_EQ(run_loop(client.wait_for_thread_id(0.0)), "abc");
}

// new_thread alone yields a random version-4 UUID and clears explicit_thread_id, even though the
// config started explicit. A second reconnect yields a different id.
TEST(ReconnectSwitch, NewThreadIsAFreshUuidNotExplicit) {
    auto config = make_config(std::nullopt, true);
    config->base_url = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/v3";
    config->reconnect_attempts = 1;
    AgentWsV3Client client(config);
    const ReconnectOptions options{.new_thread = true};
    EXPECT_NE(test::error_text([&] { run_loop(client.reconnect(options)); }), "(no error)");
    const std::string first = client.thread_id();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    EXPECT_FALSE(config->explicit_thread_id);
    EXPECT_EQ(client.requested_thread_id(), first);
    EXPECT_EQ(run_loop(client.wait_for_thread_id(0.0)), first);
    EXPECT_NE(test::error_text([&] { run_loop(client.reconnect(options)); }), "(no error)");
    EXPECT_NE(client.thread_id(), first);
}

}  // namespace
}  // namespace zelkor::tessly
