// agent-sim: a local stand-in for the agent service, for demonstrations and manual runs.
//
//   agent-sim [--token T] [--user-id U] [--flood N] [--env-file PATH]
//   agent-sim --help
//
// Listens on 127.0.0.1 (free ports) with a WebSocket endpoint and an HTTP endpoint that serves
// the user-service look-ups and the attachment upload, prints the settings zelkor needs as
// NAME=value lines (and writes them to --env-file when given, once both servers listen), and
// runs until SIGINT or SIGTERM.
//
// Every connection is bound at once: "metadata" with its thread (the request's thread_id, or for a
// request without one a new thread of its own, as the service does) and is_new, true for a thread
// not seen before. A thread seen before then gets its history: the
// answers of its last turns as they were sent, then "resume_complete". Every query is answered
// with progress, an agent message, one question (the rest waits for the answer), a generated
// file and "complete". --flood N adds N short agent messages before the answer. The query
// "slow N" (N from 1 to 600) is answered after N seconds instead, with no question and no file:
// a long turn to try what comes during one.

#include "platform/standard_streams.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zelkor::testing::Actions;
using zelkor::testing::ConnectionRecord;
using zelkor::testing::FakeAgentServer;
using zelkor::testing::FakeHttpService;
using zelkor::testing::Json;
using zelkor::testing::ReceivedFrame;
using zelkor::testing::Script;

struct SimOptions {
    std::string token = "demo-token";
    std::string user_id = "demo-user";
    long flood = 0;
    std::filesystem::path env_file;
};

constexpr std::string_view kUsage =
    "usage: agent-sim [--token T] [--user-id U] [--flood N] [--env-file PATH]\n"
    "\n"
    "A local stand-in for the agent service: its WebSocket side, user service and file API on\n"
    "127.0.0.1 (free ports). Prints the settings zelkor needs as NAME=value lines and runs until\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  --token T        the login token its user service knows (default demo-token)\n"
    "  --user-id U      the user of that token (default demo-user)\n"
    "  --flood N        N short agent messages before every answer (default 0)\n"
    "  --env-file PATH  also writes the settings to PATH, once both servers listen\n"
    "  --help, -h       this text\n"
    "\n"
    "The query \"slow N\" (N from 1 to 600) is answered after N seconds.\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "agent-sim: " << problem << "\n" << kUsage;
    std::exit(2);
}

SimOptions parse_options(int argc, char** argv) {
    SimOptions options;
    const std::vector<std::string> words(argv + 1, argv + argc);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= words.size()) usage(word + " needs a value");
            return words[++i];
        };
        if (word == "--help" || word == "-h") {
            std::cout << kUsage << std::flush;
            std::exit(0);
        }
        if (word == "--token") {
            options.token = value();
        } else if (word == "--user-id") {
            options.user_id = value();
        } else if (word == "--env-file") {
            options.env_file = value();
        } else if (word == "--flood") {
            const std::string& text = value();
            char* end = nullptr;
            options.flood = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || options.flood < 0) usage("--flood takes a count");
        } else {
            usage("unknown argument " + word);
        }
    }
    return options;
}

Json message(std::string_view type) {
    Json m = Json::object();
    m["type"] = type;
    return m;
}

Json agent_text(std::string_view text) {
    Json m = message("agent_message");
    m["content"] = text;
    return m;
}

// A replay holds at most this many of a thread's latest turns.
constexpr std::size_t kReplayedTurns = 3;

// The threads this simulator has seen, each with the answers of its latest turns (the messages
// a resumed thread's history replays). Connections and replies run on the server's one thread.
using Turn = std::vector<Json>;
std::map<std::string, std::vector<Turn>>& known_threads() {
    static std::map<std::string, std::vector<Turn>> threads;
    return threads;
}

// The thread each connection was bound to, by connection index.
std::map<std::size_t, std::string>& connection_threads() {
    static std::map<std::size_t, std::string> threads;
    return threads;
}

// The thread a connection is bound to: the one it asked for, or else a new one of its own.
std::string thread_of(const ConnectionRecord& connection) {
    const auto [bound, is_new] = connection_threads().try_emplace(connection.index);
    if (is_new) {
        bound->second = connection.target.param("thread_id").value_or("");
        if (bound->second.empty()) bound->second = boost::uuids::to_string(boost::uuids::random_generator()());
    }
    return bound->second;
}

// The binding of a new connection, and for a thread seen before its replayed history.
Actions bind_connection(const ConnectionRecord& connection) {
    const std::string thread = thread_of(connection);
    const auto [entry, is_new] = known_threads().try_emplace(thread);

    Json metadata = message("metadata");
    metadata["thread_id"] = thread;
    metadata["is_new"] = is_new;
    Actions actions;
    actions.send(metadata);
    if (is_new) return actions;
    for (const Turn& turn : entry->second) {
        for (const Json& sent : turn) actions.send(sent);
    }
    actions.send(message("resume_complete"));
    return actions;
}

// The seconds of a query "slow N", N from 1 to 600; 0 for any other query.
long slow_seconds(const std::string& text) {
    if (text.rfind("slow ", 0) != 0) return 0;
    const std::string digits = text.substr(5);
    char* end = nullptr;
    const long seconds = std::strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str() || *end != '\0' || seconds < 1 || seconds > 600) return 0;
    return seconds;
}

Actions answer_query(const ReceivedFrame& frame, const ConnectionRecord& connection, long flood) {
    const Json query = frame.json();
    const std::string text = query.is_object() && query.contains("query") && query["query"].is_string()
                                 ? query["query"].get<std::string>()
                                 : std::string();
    if (const long seconds = slow_seconds(text); seconds > 0) {
        const Json done = agent_text("Done after " + std::to_string(seconds) + " s.");
        std::vector<Turn>& turns = known_threads()[thread_of(connection)];
        turns.push_back(Turn{done, message("complete")});
        if (turns.size() > kReplayedTurns) turns.erase(turns.begin());
        Actions slow;
        slow.send(agent_text("Working for " + std::to_string(seconds) + " s…"))
            .pause(std::chrono::seconds(seconds))
            .send(done)
            .send(message("complete"));
        return slow;
    }

    Json step = message("step_started");
    step["content"] = "Reading the question";
    Json commentary = message("commentary");
    commentary["phase"] = "progress";
    commentary["content"] = "Looking at what was asked…";

    Json question = message("ask_message");
    question["message_id"] = "sim-ask-1";
    Json option_a = Json::object();
    option_a["label"] = "Markdown";
    Json option_b = Json::object();
    option_b["label"] = "Plain text";
    Json asked = Json::object();
    asked["question"] = "Which format should the summary file use?";
    asked["options"] = Json::array({option_a, option_b});
    question["questions"] = Json::array({asked});

    Json file = message("file_monitor");
    file["file_type"] = "file";
    file["file_path"] = "summary.md";
    file["content"] = "# Summary\n\nYou asked: " + text + "\n\nThis file was generated by the local agent simulator.\n";

    const Json hello = agent_text("Hello from the local agent simulator. You asked: " + text);
    const Json wrote = agent_text("I wrote the summary to summary.md.");
    const Json complete = message("complete");
    // What a later resume of this thread replays of this turn: its answers, not its progress,
    // question, file or flood.
    std::vector<Turn>& turns = known_threads()[thread_of(connection)];
    turns.push_back(Turn{hello, wrote, complete});
    if (turns.size() > kReplayedTurns) turns.erase(turns.begin());

    Actions actions;
    actions.send(step).pause(std::chrono::milliseconds(100)).send(commentary);
    for (long i = 1; i <= flood; ++i) {
        actions.send(agent_text("Flood message " + std::to_string(i) + " of " + std::to_string(flood) + "."));
    }
    actions.send(hello).send(question).wait_for("ask_message").send(file).send(wrote).send(complete);
    return actions;
}

Actions answer_interrupt(const ReceivedFrame&, const ConnectionRecord&) {
    Actions actions;
    actions.send(agent_text("Interrupted.")).send(message("terminated"));
    return actions;
}

void write_env_file(const std::filesystem::path& path, const std::string& text) {
    // Written beside and renamed, so a reader never sees half of it.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}

}  // namespace

// Descriptors 0, 1 and 2 that the caller left closed are held before any library's initialisers
// run (see platform/standard_streams.h): a closed output must not become a listener's socket.
[[gnu::used, gnu::section(".preinit_array")]] static void (*const hold_standard_streams)(int, char**, char**) =
    zelkor::platform::hold_closed_standard_streams;

int main(int argc, char** argv) {
    const SimOptions options = parse_options(argc, argv);

    // The servers' threads inherit this mask, so the signals reach sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        FakeHttpService http;
        serve_user_service(http, {.tokens = {{options.token, options.user_id}}});
        serve_file_api(http, {});

        FakeAgentServer agent;
        const long flood = options.flood;
        agent.default_script(Script{}
                                 .on_open(bind_connection)
                                 .on("query", [flood](const ReceivedFrame& frame, const ConnectionRecord& connection) {
                                     return answer_query(frame, connection, flood);
                                 })
                                 .on("interrupt", answer_interrupt));

        const std::string settings = "KAVREL_URL=" + agent.url("/v3") + "\n" +
                                     "KAVREL_FILE_API_URL=" + http.base_url() + "\n" +
                                     "ZELKOR_OAUTH_BASE_URL=" + http.base_url() + "/\n" +
                                     "ZELKOR_AUTH_TOKEN=" + options.token + "\n" +
                                     "KAVREL_USER_ID=" + options.user_id + "\n";
        std::cout << settings << std::flush;
        if (!options.env_file.empty()) write_env_file(options.env_file, settings);

        int received = 0;
        sigwait(&stop_signals, &received);
        agent.stop();
    } catch (const std::exception& error) {
        std::cerr << "agent-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
