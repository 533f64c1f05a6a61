// console_safe on any outside text: no control character reaches the console (line breaks and
// tabs only where a text may span lines), the result is valid UTF-8, and its markup form prints
// exactly as its plain form.

#include "fuzz_support.h"
#include "platform/console.h"
#include "platform/unicode.h"

#include <string>

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    for (const bool one_line : {false, true}) {
        const std::string plain = platform::console_safe(text, {.one_line = one_line, .markup = false});
        FUZZ_CHECK(platform::is_valid_utf8(plain));
        FUZZ_CHECK(fuzz::free_of_controls(plain, one_line ? "" : "\n\t"));
        const std::string markup = platform::console_safe(text, {.one_line = one_line, .markup = true});
        FUZZ_CHECK(platform::render_markup(markup, false) == plain);
        // No style was asked for, so not even a colour console adds a sequence.
        FUZZ_CHECK(platform::render_markup(markup, true) == plain);
    }
    return 0;
}
