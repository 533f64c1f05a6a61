// The inline markup parser on any text: it never fails on malformed markup, styles only what the
// markup asks for, and an escaped text prints exactly as it stands.

#include "fuzz_support.h"
#include "platform/console.h"

#include <string>

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view markup = fuzz::as_text(data, size);
    // The first byte, when there is one, picks a fold width (0: none).
    const std::size_t fold = size == 0 ? 0 : data[0] % 16;
    const bool has_escape = markup.find('\x1b') != std::string_view::npos;

    const std::string plain = platform::render_markup(markup, false, fold);
    FUZZ_CHECK(has_escape || plain.find('\x1b') == std::string::npos);
    static_cast<void>(platform::render_markup(markup, true, fold));

    const std::string escaped = platform::escape_markup(markup);
    FUZZ_CHECK(platform::render_markup(escaped, false) == markup);
    return 0;
}
