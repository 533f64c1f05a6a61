#include "platform/console_prompt.h"

#include <utility>

namespace zelkor::platform {

awaitable<std::string> ask_async(Console& console, std::string prompt_markup,
                                 std::optional<std::string> default_value) {
    console.show_prompt(prompt_markup, default_value);
    auto read = [reader = console.line_reader()] { return reader(); };
    std::optional<std::string> line = co_await run_blocking(std::move(read));
    co_return console.take_answer(std::move(line), default_value);
}

}  // namespace zelkor::platform
