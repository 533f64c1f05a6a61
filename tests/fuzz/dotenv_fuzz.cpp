// `.env` parsing on any file content: every assignment it keeps has a variable name for its key,
// and every skipped line it reports is a line of the text.

#include "fuzz_support.h"
#include "platform/env.h"

#include <algorithm>

using namespace zelkor;

namespace {

bool is_variable_name(std::string_view key) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (key.empty() || !letter(key.front())) return false;
    return std::all_of(key.begin(), key.end(), [&](char c) { return letter(c) || digit(c); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const platform::DotenvContent content = platform::parse_dotenv_content(text);
    for (const auto& [key, value] : content.entries) FUZZ_CHECK(is_variable_name(key));
    // Lines end at LF, CR LF or a lone CR.
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
    }
    for (const std::size_t line : content.bad_key_lines) FUZZ_CHECK(line >= 1 && line <= lines);
    FUZZ_CHECK(platform::parse_dotenv(text) == content.entries);
    return 0;
}
