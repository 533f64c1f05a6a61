/*
 * Builds the answers line by line on the console, one question at a time in request order. Each
 * raw question is read with _read_ask_question. A question with option labels prints a numbered
 * list and takes a number, falling back to the typed text. A question without labels takes a free
 * line. A non-interactive run fills in the first label or the default free-form answer without
 * asking. Each answer goes into an AnswerMap under its question text.
 */
#include "kavrel/dialogs/ask_line_dialogue.h"

#include "kavrel/dialogs/ask_navigator.h"
#include "platform/unicode.h"
#include "tui/line_prompt.h"
#include "tui/screen.h"

#include <optional>

namespace zelkor::kavrel {
namespace {

// A question's line waits for its answer: it gives the line to nobody.
constexpr tui::AskLineOptions kAnswerLine{.yields = false};

// An outside value inserted into markup: printed as it is, without control characters.
std::string literal(std::string_view value) { return platform::console_safe(value); }

// The choice a reply names: a number made of decimal digits of any script, 1 to `count`;
// absent for anything else (a reply of any length is read without overflow).
std::optional<std::size_t> choice_number(std::string_view reply, std::size_t count) {
    // The reply is checked per code point, so digits outside ASCII count as digits too.
    const std::u32string code_points = platform::decode_utf8(reply);
    if (code_points.empty()) return std::nullopt;
    std::size_t value = 0;
    bool too_large = false;
    for (char32_t c : code_points) {
        const auto digit = platform::decimal_digit_value(c);
        if (!digit) return std::nullopt;
        // Once the value passes `count`, digits are only checked, no longer added, so the value
        // stays below count * 10 + 10. For example, "12" with count 3 gives 1, then 12 > 3, so the
        // result is absent.
        if (!too_large) {
            value = value * 10 + static_cast<std::size_t>(*digit);
            too_large = value > count;
        }
    }
    // "0" and "00" end at value 0 and are rejected, like any value above `count`.
    if (too_large || value < 1) return std::nullopt;
    return value;
}

}  // namespace

platform::awaitable<AnswerMap> _prompt_and_answer_with_basic_input(platform::Console& console,
                                                                   const renderer::AskPromptRequest& ask_request,
                                                                   const BasicInputOptions& options) {
    AnswerMap answers;
    // One entry per question is expected; duplicate question texts end up in fewer entries.
    answers.reserve(ask_request.questions.size());
    if (!options.suppress_output) {
        console.print("[bold cyan]Agent asked for input[/bold cyan] id=" +
                      literal(_ask_message_id_text(ask_request.message_id)));
    }
    // The prompt console is built at most once, and only when a question actually needs a typed
    // line, so non-interactive runs never create it.
    std::optional<platform::Console> prompts;
    for (const auto& raw_question : ask_request.questions) {
        const AskQuestion question = _read_ask_question(raw_question);
        std::string answer;
        if (!question.labels.empty()) {
            if (options.non_interactive) {
                answer = question.labels.front();
                if (!options.suppress_output) {
                    console.print("[dim]auto-selected[/dim] " + literal(question.text) + ": " + literal(answer));
                }
            } else {
                console.print("\n[bold]" + literal(question.text) + "[/bold]");
                for (std::size_t i = 0; i < question.labels.size(); ++i) {
                    console.print("  " + std::to_string(i + 1) + ". " + literal(question.labels[i]));
                }
                if (!prompts) prompts.emplace(tui::default_prompt_console(console.color_enabled()));
                std::string reply;
                try {
                    std::string prompt = "Your answer";
                    std::optional<std::string> default_choice = "1";
                    const std::string typed =
                        co_await tui::ask_async(*prompts, std::move(prompt), std::move(default_choice), kAnswerLine);
                    reply = platform::trim_white_space(typed);
                } catch (const platform::EndOfInput&) {
                    // End of input picks the first option, the same as an empty reply and the
                    // offered default "1".
                    reply = "1";
                }
                if (reply.empty()) reply = "1";
                const auto number = choice_number(reply, question.labels.size());
                // A reply that is not a valid choice number becomes the answer as typed. For
                // example, "5" with three options is sent as the text "5".
                answer = number ? question.labels[*number - 1] : reply;
            }
        } else if (options.non_interactive) {
            answer = options.default_freeform_answer;
            if (!options.suppress_output) {
                console.print("[dim]auto-filled[/dim] " + literal(question.text) + ": " + literal(answer));
            }
        } else {
            if (!prompts) prompts.emplace(tui::default_prompt_console(console.color_enabled()));
            try {
                std::string prompt = literal(question.text);
                std::optional<std::string> no_default;
                answer = co_await tui::ask_async(*prompts, std::move(prompt), std::move(no_default), kAnswerLine);
            } catch (const platform::EndOfInput&) {
                answer = options.default_freeform_answer;
            }
        }
        // A repeated question text replaces the earlier answer but keeps the position of its first
        // appearance.
        answers.set(question.text, std::move(answer));
    }
    co_return answers;
}

}  // namespace zelkor::kavrel
