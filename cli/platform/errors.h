#pragma once
// Error kinds shared by every part of zelkor.
//
// "General runtime error" is std::runtime_error; a cause is attached with std::throw_with_nested.
// ProcessExit and KeyboardInterrupt deliberately do not derive from std::exception, so that a
// "catch any ordinary error" site can never swallow them.

#include <exception>
#include <stdexcept>
#include <string>

namespace zelkor::platform {

// Ends the process with `status`; caught only in main().
struct ProcessExit {
    int status = 0;
};

// Ctrl+C, raised at the blocking checkpoints while no session handler owns SIGINT.
struct KeyboardInterrupt {};

// A value of the wrong kind where a given shape is required (a list that is not a list, an
// entry that is not a map).
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `error` is an Asio/Beast cancellation (operation_aborted), which must always propagate;
// also the multiple_exceptions of a cancelled `a || b` whose first exception is one.
bool is_cancellation(const std::exception& error) noexcept;

// The one helper every "catch ordinary errors" site calls first: rethrows the current exception
// when it is a cancellation; otherwise returns and the caller handles the error.
//   try { ... } catch (const std::exception& e) { platform::rethrow_if_cancellation(e); ... }
void rethrow_if_cancellation(const std::exception& error);

// The error's message text, or the name of its kind when that text is empty.
std::string error_detail(const std::exception& error);

// A readable name of the error's kind ("RuntimeError" style names for the standard kinds,
// the unqualified class name otherwise).
std::string error_kind_name(const std::exception& error);

// Joins the messages of a nested-exception chain, outermost first, with ": ".
std::string full_error_text(const std::exception& error);

}  // namespace zelkor::platform
