// The key decoder on any terminal input: every text it emits is valid UTF-8, it holds nothing
// once the input went quiet, and how the bytes were split across reads changes nothing.

#include "fuzz_support.h"
#include "platform/unicode.h"
#include "tui/key_decoder.h"

#include <vector>

using namespace zelkor;

namespace {

std::vector<tui::KeyEvent> decode(std::string_view bytes, std::size_t chunk) {
    tui::KeyDecoder decoder;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) decoder.feed(bytes.substr(at, chunk));
    decoder.flush_timeout();
    FUZZ_CHECK(!decoder.has_pending_escape());
    return decoder.take_keys();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    const std::vector<tui::KeyEvent> whole = decode(bytes, bytes.size() + 1);
    for (const tui::KeyEvent& event : whole) {
        FUZZ_CHECK(platform::is_valid_utf8(event.text));
        if (event.key == tui::Key::Text) {
            FUZZ_CHECK(platform::code_point_length(event.text) == 1);
            FUZZ_CHECK(fuzz::free_of_controls(event.text));
        } else if (event.key != tui::Key::Paste) {
            FUZZ_CHECK(event.text.empty());
        }
    }
    FUZZ_CHECK(decode(bytes, 1) == whole);
    return 0;
}
