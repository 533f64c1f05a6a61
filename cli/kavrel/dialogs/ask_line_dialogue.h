#pragma once
// The line-based answer to a question request: numbered choices and line prompts, or automatic
// answers when the run is non-interactive.

#include "kavrel/dialogs/answer_map.h"
#include "platform/async.h"
#include "platform/console.h"
#include "renderer/ask_prompt_request.h"

#include <string>

namespace zelkor::kavrel {

struct BasicInputOptions {
    bool non_interactive;
    std::string default_freeform_answer;
    bool suppress_output;
};

// Prints through `console`; asks its line prompts on tui::default_prompt_console() (the
// terminal, in colour only when `console` is), each line read off the event loop
// (tui::ask_async), so that the loop goes on while the user types. Returns the answer map,
// questions with an empty text kept under "". End of input at a prompt answers that question by
// default; Ctrl+C at a prompt propagates as KeyboardInterrupt; a question of the wrong shape
// throws platform::TypeError when it is reached.
platform::awaitable<AnswerMap> _prompt_and_answer_with_basic_input(platform::Console& console,
                                                                   const renderer::AskPromptRequest& ask_request,
                                                                   const BasicInputOptions& options);

}  // namespace zelkor::kavrel
