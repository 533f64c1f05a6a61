/*
 * Turns exceptions into decisions and text: is_cancellation spots Asio's operation_aborted,
 * directly or inside a multiple_exceptions, and rethrow_if_cancellation builds on it, while
 * error_kind_name, error_detail and full_error_text produce display text, the last walking
 * std::throw_with_nested chains.
 */
#include "platform/errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace zelkor::platform {

bool is_cancellation(const std::exception& error) noexcept {
    if (const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error)) {
        return system_error->code() == boost::asio::error::operation_aborted;
    }
    // `a || b` of Asio's awaitable operators, cancelled, ends both branches and reports them as
    // one multiple_exceptions holding the first branch's cancellation.
    if (const auto* several = dynamic_cast<const boost::asio::multiple_exceptions*>(&error)) {
        try {
            // first_exception() is an exception_ptr, so rethrowing it is the only way to inspect
            // it; the recursion also unwraps a multiple_exceptions nested inside another.
            std::rethrow_exception(several->first_exception());
        } catch (const std::exception& first) {
            return is_cancellation(first);
        } catch (...) {
        }
    }
    return false;
}

void rethrow_if_cancellation(const std::exception& error) {
    if (is_cancellation(error)) {
        // The bare throw rethrows the exception being handled, so this must run inside a catch
        // handler; called outside one, std::terminate follows.
        throw;  // NOLINT: rethrows the exception being handled
    }
}

std::string error_kind_name(const std::exception& error) {
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns malloc'd memory, hence std::free as deleter; a failed demangle falls
    // back to the mangled name.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    if (name == "std::runtime_error" || name == "std::exception") return "RuntimeError";
    // Keeps the last component, so "boost::system::system_error" becomes "system_error".
    if (const auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
    return name;
}

std::string error_detail(const std::exception& error) {
    std::string text = error.what();
    return text.empty() ? error_kind_name(error) : text;
}

std::string full_error_text(const std::exception& error) {
    std::string text = error.what();
    try {
        // Throws only when `error` carries a nested exception; e.g. "save failed" wrapping "disk
        // full" yields "save failed: disk full", and an empty outer message yields just "disk
        // full".
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        const std::string inner = full_error_text(cause);
        if (!inner.empty()) text = text.empty() ? inner : text + ": " + inner;
    } catch (...) {
    }
    return text;
}

}  // namespace zelkor::platform
