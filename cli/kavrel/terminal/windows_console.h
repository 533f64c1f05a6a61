#pragma once
// The Windows console calls the start-up needs (code pages, virtual-terminal processing), behind
// a small interface: the real kernel32 binding is compiled on Windows only, and the logic that
// drives it is tested anywhere against a fake.

#include <cstdint>
#include <memory>
#include <optional>

namespace zelkor::kavrel {

// GetStdHandle identifiers.
inline constexpr int std_output_handle_id = -11;
inline constexpr int std_error_handle_id = -12;
// The UTF-8 code page.
inline constexpr unsigned utf8_code_page = 65001;
// Console mode bits.
inline constexpr std::uint32_t enable_processed_output = 0x0001;
inline constexpr std::uint32_t enable_virtual_terminal_processing = 0x0004;

// The kernel32 functions used here, with their return conventions (non-zero is success).
// Console handles travel as integers; 0 and -1 (INVALID_HANDLE_VALUE) mean "no console".
class WindowsConsoleApi {
public:
    virtual ~WindowsConsoleApi() = default;

    // GetStdHandle; absent when the call gives no handle at all.
    virtual std::optional<std::intptr_t> get_std_handle(int std_handle_id) = 0;
    // GetConsoleMode; fills `mode` on success.
    virtual int get_console_mode(std::intptr_t handle, std::uint32_t& mode) = 0;
    virtual int set_console_mode(std::intptr_t handle, std::uint32_t mode) = 0;
    virtual int set_console_cp(unsigned code_page) = 0;
    virtual int set_console_output_cp(unsigned code_page) = 0;
};

// Turns on ENABLE_PROCESSED_OUTPUT and ENABLE_VIRTUAL_TERMINAL_PROCESSING for the console behind
// `std_handle` (other mode bits kept). True when both are on afterwards; false without kernel32,
// without a console handle (e.g. a redirected stream), or when a call fails. SetConsoleMode is
// not called when the bits are already set. Never throws.
bool _enable_windows_vt_mode(WindowsConsoleApi* kernel32, int std_handle);

// The real kernel32 binding: loads kernel32 and looks up the five functions; null when any of
// that fails. Always null when not built for Windows.
std::shared_ptr<WindowsConsoleApi> load_windows_kernel32();

}  // namespace zelkor::kavrel
