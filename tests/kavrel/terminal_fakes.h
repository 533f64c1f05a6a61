#pragma once
// Fakes for the terminal runtime: platform answers for the probes and a kernel32 that records
// its calls.

#include "kavrel/terminal/console_runtime.h"
#include "kavrel/terminal/windows_console.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel::testing {

// A kernel32 whose handles and console modes are set by the test; every call is logged as text,
// e.g. "GetStdHandle -11", "GetConsoleMode 7", "SetConsoleMode 7 5", "SetConsoleOutputCP 65001".
class FakeKernel32 final : public WindowsConsoleApi {
public:
    // Handle returned per identifier (absent: GetStdHandle gives no handle).
    std::map<int, std::optional<std::intptr_t>> handles;
    // Mode per handle; a handle without an entry is not a console (GetConsoleMode fails).
    std::map<std::intptr_t, std::uint32_t> modes;
    int set_console_mode_result = 1;
    bool output_cp_throws = false;
    bool get_console_mode_throws = false;
    std::vector<std::string> calls;

    std::optional<std::intptr_t> get_std_handle(int std_handle_id) override {
        calls.push_back("GetStdHandle " + std::to_string(std_handle_id));
        const auto it = handles.find(std_handle_id);
        return it == handles.end() ? std::nullopt : it->second;
    }
    int get_console_mode(std::intptr_t handle, std::uint32_t& mode) override {
        calls.push_back("GetConsoleMode " + std::to_string(handle));
        if (get_console_mode_throws) throw std::runtime_error("call failed");
        const auto it = modes.find(handle);
        if (it == modes.end()) return 0;
        mode = it->second;
        return 1;
    }
    int set_console_mode(std::intptr_t handle, std::uint32_t mode) override {
        calls.push_back("SetConsoleMode " + std::to_string(handle) + " " + std::to_string(mode));
        if (set_console_mode_result != 0) modes[handle] = mode;
        return set_console_mode_result;
    }
    int set_console_cp(unsigned code_page) override {
        calls.push_back("SetConsoleCP " + std::to_string(code_page));
        return 1;
    }
    int set_console_output_cp(unsigned code_page) override {
        calls.push_back("SetConsoleOutputCP " + std::to_string(code_page));
        if (output_cp_throws) throw std::runtime_error("refused");
        return 1;
    }
};

// The platform as the probes see it. Answers are read at each call, so a test may change them
// between probes.
struct FakeTerminal {
    std::array<bool, 3> open{true, true, true};
    std::array<bool, 3> tty{false, false, false};
    std::string stdout_encoding = "utf-8";
    // A terminal names itself in TERM.
    std::map<std::string, std::string> env{{"TERM", "xterm-256color"}};
    bool windows = false;
    std::shared_ptr<WindowsConsoleApi> kernel32;
    bool tty_throws = false;
    bool env_throws = false;

    std::vector<int> open_asked;
    int stdout_tty_asks = 0;
    int kernel32_loads = 0;

    ProbeInputs inputs() {
        return ProbeInputs{
            .stream_is_open =
                [this](int fd) {
                    open_asked.push_back(fd);
                    return open.at(static_cast<std::size_t>(fd));
                },
            .stream_is_terminal =
                [this](int fd) {
                    if (fd == 1) ++stdout_tty_asks;
                    if (tty_throws) throw std::runtime_error("closed stream");
                    return open.at(static_cast<std::size_t>(fd)) && tty.at(static_cast<std::size_t>(fd));
                },
            .stream_encoding =
                [this](int fd) { return fd == 1 ? stdout_encoding : std::string(); },
            .get_env =
                [this](std::string_view name) -> std::optional<std::string> {
                    if (env_throws) throw std::runtime_error("environment unreadable");
                    const auto it = env.find(std::string(name));
                    if (it == env.end()) return std::nullopt;
                    return it->second;
                },
            .windows_runtime = windows,
            .load_kernel32 =
                [this] {
                    ++kernel32_loads;
                    return kernel32;
                },
        };
    }
};

}  // namespace zelkor::kavrel::testing
