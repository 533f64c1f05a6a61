/*
 * Sets console mode bits through WindowsConsoleApi and, on Windows, supplies that interface by
 * loading kernel32 at run time and binding its five console functions by name.
 * _enable_windows_vt_mode only reads the mode and ORs bits into it, so it runs against any
 * implementation. Kernel32 converts the interface's integer handles and 0/1 results to and from
 * the Win32 types, and releases the module reference on destruction. When not built for Windows,
 * the loader yields null.
 */
#include "kavrel/terminal/windows_console.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zelkor::kavrel {

bool _enable_windows_vt_mode(WindowsConsoleApi* kernel32, int std_handle) {
    if (kernel32 == nullptr) return false;
    try {
        const std::optional<std::intptr_t> handle = kernel32->get_std_handle(std_handle);
        if (!handle || *handle == 0 || *handle == -1) return false;
        std::uint32_t mode = 0;
        // Fails when the handle is not a console, for example a redirected stream.
        if (kernel32->get_console_mode(*handle, mode) == 0) return false;
        // Example: a mode of 0x0003 becomes 0x0007. A mode that already holds 0x0005 gives desired
        // == mode, so the result is true without any SetConsoleMode call.
        const std::uint32_t desired = mode | enable_processed_output | enable_virtual_terminal_processing;
        if (desired == mode) return true;
        return kernel32->set_console_mode(*handle, desired) != 0;
    } catch (...) {
        return false;
    }
}

#ifdef _WIN32

namespace {

using GetStdHandleFn = HANDLE(WINAPI*)(DWORD);
using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);
using SetCodePageFn = BOOL(WINAPI*)(UINT);

// Copying is deleted because each object calls FreeLibrary once in its destructor, and a copy
// would release the same module twice.
class Kernel32 final : public WindowsConsoleApi {
public:
    Kernel32(HMODULE module, GetStdHandleFn get_std_handle, GetConsoleModeFn get_console_mode,
             SetConsoleModeFn set_console_mode, SetCodePageFn set_console_cp, SetCodePageFn set_console_output_cp)
        : module_(module),
          get_std_handle_(get_std_handle),
          get_console_mode_(get_console_mode),
          set_console_mode_(set_console_mode),
          set_console_cp_(set_console_cp),
          set_console_output_cp_(set_console_output_cp) {}
    ~Kernel32() override { FreeLibrary(module_); }
    Kernel32(const Kernel32&) = delete;
    Kernel32& operator=(const Kernel32&) = delete;

    std::optional<std::intptr_t> get_std_handle(int std_handle_id) override {
        // The cast to DWORD wraps negative identifiers such as -11 into the unsigned values that
        // GetStdHandle expects.
        const HANDLE handle = get_std_handle_(static_cast<DWORD>(std_handle_id));
        // Only a null handle becomes absent; INVALID_HANDLE_VALUE passes through as -1 for the
        // caller to reject.
        if (handle == nullptr) return std::nullopt;
        return reinterpret_cast<std::intptr_t>(handle);
    }
    int get_console_mode(std::intptr_t handle, std::uint32_t& mode) override {
        DWORD value = 0;
        const BOOL ok = get_console_mode_(reinterpret_cast<HANDLE>(handle), &value);
        // `mode` is left untouched when the call fails.
        if (ok) mode = static_cast<std::uint32_t>(value);
        return ok ? 1 : 0;
    }
    int set_console_mode(std::intptr_t handle, std::uint32_t mode) override {
        return set_console_mode_(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(mode)) ? 1 : 0;
    }
    int set_console_cp(unsigned code_page) override { return set_console_cp_(code_page) ? 1 : 0; }
    int set_console_output_cp(unsigned code_page) override { return set_console_output_cp_(code_page) ? 1 : 0; }

private:
    HMODULE module_;
    GetStdHandleFn get_std_handle_;
    GetConsoleModeFn get_console_mode_;
    SetConsoleModeFn set_console_mode_;
    SetCodePageFn set_console_cp_;
    SetCodePageFn set_console_output_cp_;
};

// Goes through void* to turn GetProcAddress's generic result into the typed pointer; an export
// that is not found yields null.
template <typename Fn>
Fn lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::shared_ptr<WindowsConsoleApi> load_windows_kernel32() {
    try {
        const HMODULE module = LoadLibraryW(L"kernel32.dll");
        if (module == nullptr) return nullptr;
        const auto get_std_handle = lookup<GetStdHandleFn>(module, "GetStdHandle");
        const auto get_console_mode = lookup<GetConsoleModeFn>(module, "GetConsoleMode");
        const auto set_console_mode = lookup<SetConsoleModeFn>(module, "SetConsoleMode");
        const auto set_console_cp = lookup<SetCodePageFn>(module, "SetConsoleCP");
        const auto set_console_output_cp = lookup<SetCodePageFn>(module, "SetConsoleOutputCP");
        if (!get_std_handle || !get_console_mode || !set_console_mode || !set_console_cp || !set_console_output_cp) {
            // Releases the reference taken by LoadLibraryW, since no Kernel32 object exists yet to
            // do it.
            FreeLibrary(module);
            return nullptr;
        }
        // From here on the Kernel32 object owns the module handle.
        return std::make_shared<Kernel32>(module, get_std_handle, get_console_mode, set_console_mode, set_console_cp,
                                          set_console_output_cp);
    } catch (...) {
        return nullptr;
    }
}

#else

std::shared_ptr<WindowsConsoleApi> load_windows_kernel32() { return nullptr; }

#endif

}  // namespace zelkor::kavrel
