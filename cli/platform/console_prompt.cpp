#include "platform/console_prompt.h"

#include "platform/sigint.h"

#include <utility>

namespace zelkor::platform {

awaitable<std::string> ask_async(Console& console, std::string prompt_markup,
                                 std::optional<std::string> default_value) {
    // A Ctrl+C from the moment the prompt shows ends this read, also one the worker has not begun.
    const unsigned long presses = sigint_press_count();
    console.show_prompt(prompt_markup, default_value);
    auto read = [reader = console.line_reader(), presses] {
        const SigintPressesSince since(presses);
        return reader();
    };
    std::optional<std::string> line = co_await run_blocking(std::move(read));
    co_return console.take_answer(std::move(line), default_value);
}

}  // namespace zelkor::platform
