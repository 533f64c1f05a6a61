/*
 * Turns server messages into console output for a session, either live or replayed from history.
 * render_message classifies each message through message_fields.h and draws it by kind, then adds
 * a yellow line naming the members the client left out; a live question is returned to the caller
 * instead of being asked here. Several pieces of shared state tie the output together: a held
 * collection plan that is printed before most later output, a history header printed once per
 * replay, a cache of thinking blocks, and a LiveStatus row. Progress messages set that row's label
 * and spinner, and a question, turn end or error stops it. The live_content_lost_ and
 * live_question_unread_ flags tell the caller what a live message could not show.
 */
#include "renderer/stream_renderer.h"

#include "mirrow/artifact_jobs.h"
#include "mirrow/artifact_writer.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "renderer/message_fields.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

namespace zelkor::renderer {

using platform::Json;

namespace {

// Limits count code points, not bytes or cells. shortened() appends "..." past them, so a cut line
// can run three code points longer.
constexpr std::size_t kBriefLimit = 200;        // code points of a brief (dim) line
constexpr std::size_t kPreviewLimit = 80;       // code points of a thinking preview
constexpr std::size_t kErrorDetailLimit = 300;  // code points of an error detail without debug

// Any outside text made safe for the markup: no control character can reach the terminal and no
// bracket can open or close a style.
std::string safe(std::string_view text) { return platform::console_safe(text); }
// The same for a value inside a line (a name, a path, an id): one line, no bidi controls.
std::string safe_value(std::string_view text) { return platform::console_safe(text, {.one_line = true}); }

// Returns the text before the first '\n', or the whole text when it has none; a leading newline
// gives "".
std::string first_line(std::string_view text) {
    const std::size_t end = text.find('\n');
    return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

// For example, with limit 80, a 81-code-point text becomes its first 80 code points plus "...",
// and an 80-code-point text is kept as it is.
std::string shortened(std::string_view text, std::size_t limit) {
    if (platform::code_point_length(text) <= limit) return std::string(text);
    return platform::cut_to_code_points(text, limit) + "...";
}

// One line of at most `limit` code points: line breaks and tabs become spaces.
std::string one_line(std::string_view text, std::size_t limit) {
    // Tabs and breaks are replaced before trimming, so surrounding ones are trimmed away and the
    // limit counts only the trimmed text.
    std::string flat(text);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::replace(flat.begin(), flat.end(), '\t', ' ');
    return shortened(platform::trim_white_space(flat), limit);
}

// The longest start of `text` that fits in `columns` terminal cells.
std::string fit_to_width(std::string_view text, std::size_t columns) {
    std::string out;
    std::size_t used = 0;
    // Stops at the first character that would overflow rather than skipping it: with one cell
    // left, a two-cell character ends the result even if narrower ones follow.
    for (char32_t c : platform::decode_utf8(text)) {
        // A negative width (one the platform does not measure) counts as zero cells.
        const auto width = static_cast<std::size_t>(std::max(platform::display_width(c), 0));
        if (used + width > columns) break;
        used += width;
        platform::append_utf8(out, c);
    }
    return out;
}

// The start of a message's compact JSON text, enough for a brief line: a message of many members
// is not written whole for it.
constexpr std::size_t kBriefSourceBytes = 64 * 1024;

// The writer streams pieces to the callback; throwing Enough is the only way to stop it early, and
// the catch below swallows just that signal, so any other error still propagates.
std::string compact_start(const Json& msg) {
    struct Enough {};
    std::string start;
    try {
        platform::write_json_to(msg, {.layout = platform::JsonLayout::compact, .non_ascii = platform::NonAscii::utf8},
                                [&start](std::string_view piece) {
                                    // Appends only the room left: with 65,530 bytes held and a
                                    // 20-byte piece, 6 bytes are added and the 64 KiB mark is
                                    // reached, which ends the write.
                                    start.append(piece.substr(0, kBriefSourceBytes - std::min(kBriefSourceBytes, start.size())));
                                    if (start.size() >= kBriefSourceBytes) throw Enough{};
                                });
    } catch (const Enough&) {
    }
    return start;
}

// A monotonic clock, so elapsed seconds in the status never run backwards when the wall clock is
// changed.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- Live status ----------------------------------------------------------------------------

// The one-line status at the bottom of the output: the console channel's live row. The channel
// keeps it below every other write, and above a prompt or dialog open meanwhile.
class StreamRenderer::LiveStatus {
public:
    // capable is fixed for the object's life; enabled_ starts false, so nothing is drawn until
    // set_enabled(true).
    LiveStatus(platform::Console& console, bool capable, std::function<double()> clock)
        : console_(console), capable_(capable), clock_(std::move(clock)) {}

    // Erases its row on destruction so a stale status is not left on the console.
    ~LiveStatus() { stop(); }
    LiveStatus(const LiveStatus&) = delete;
    LiveStatus& operator=(const LiveStatus&) = delete;

    // Disabling erases the row but keeps active_, label_ and the start time, so enabling again
    // redraws the same running status.
    void set_enabled(bool enabled) {
        enabled_ = enabled;
        if (enabled_) {
            redraw();
        } else {
            erase();
        }
    }

    // Starts the status or changes its label; the elapsed time runs from the first call after
    // the last stop().
    void show(std::string label) {
        // Only the first show after a stop resets the clock and spinner; later calls only relabel,
        // so elapsed time spans a whole run of progress messages.
        if (!active_) {
            active_ = true;
            started_at_ = clock_();
            frame_ = 0;
        }
        label_ = std::move(label);
        redraw();
    }

    const std::string& label() const noexcept { return label_; }
    bool shown() const noexcept { return shown_; }
    void on_shown(std::function<void()> listener) { on_shown_ = std::move(listener); }

    // The spinner advances only while drawable, so ticks while hidden or disabled do not move it.
    void tick() {
        if (!may_draw()) return;
        ++frame_;
        redraw();
    }

    // Clearing the label means the next progress message without text falls back to "Working"
    // rather than the old label.
    void stop() {
        erase();
        active_ = false;
        label_.clear();
    }

    // Draws the status as it stands, fitted to the console's width now.
    void redraw() {
        // Calls before enable, before show, or on a non-capable console change nothing on screen.
        if (!may_draw()) return;
        console_.channel().set_live_row(line_bytes());
        // The listener fires only on the change from hidden to shown, not on each redraw or tick.
        const bool appeared = !shown_;
        shown_ = true;
        if (appeared && on_shown_) on_shown_();
    }

private:
    bool may_draw() const noexcept { return capable_ && enabled_ && active_; }

    std::string line_bytes() const {
        static constexpr std::array<std::string_view, 4> spinner{"|", "/", "-", "\\"};
        // Clamped at 0 so an injected clock that goes back never shows negative seconds.
        const double elapsed = std::max(0.0, clock_() - started_at_);
        std::string text = std::string(spinner[frame_ % spinner.size()]) + " " + label_ + " (" +
                           std::to_string(static_cast<long long>(std::floor(elapsed))) + "s)";
        const int width = console_.width();
        // Fitted to one column less than the console width, at least 1: on an 80-column console
        // the line is cut to 79 cells.
        text = fit_to_width(text, width > 1 ? static_cast<std::size_t>(width - 1) : 1);
        // Text is made markup-safe before wrapping, so a bracket in a label cannot close the dim
        // style.
        return platform::render_markup("[dim]" + safe(text) + "[/dim]", console_.color_enabled());
    }

    // Only a row of its own: another renderer's status on the same console stays.
    void erase() {
        // Does nothing when this status has not drawn, so it never clears a live row it did not
        // set.
        if (!shown_) return;
        console_.channel().set_live_row(std::nullopt);
        shown_ = false;
    }

    platform::Console& console_;
    bool capable_;
    std::function<double()> clock_;
    std::function<void()> on_shown_;
    bool enabled_ = false;
    bool active_ = false;
    bool shown_ = false;
    std::string label_;
    double started_at_ = 0.0;
    std::size_t frame_ = 0;
};

// ---- StreamRenderer -------------------------------------------------------------------------

StreamRenderer::StreamRenderer(StreamRendererOptions options)
    : console_(options.console),
      plain_output_(options.plain_output),
      render_profile_(options.render_profile),
      sticky_plan_option_(options.sticky_collection_plan_live),
      sticky_plan_live_(options.sticky_collection_plan_live.value_or(false)),
      help_rows_(std::move(options.help_rows)) {
    // The status is only ever drawn for non-plain output with the terminal profile on a real
    // terminal; otherwise it still tracks labels but stays invisible.
    const bool capable = !plain_output_ && render_profile_ == RENDER_PROFILE_TERMINAL && console_.is_terminal();
    // A clock from the options (e.g. in tests) replaces the steady clock.
    auto clock = options.clock ? std::move(options.clock) : std::function<double()>(steady_seconds);
    status_ = std::make_unique<LiveStatus>(console_, capable, std::move(clock));
}

StreamRenderer::~StreamRenderer() = default;

void StreamRenderer::print(const std::string& markup) { console_.print(markup); }

std::optional<AskPromptRequest> StreamRenderer::render_message(Json& msg, const RenderMessageOptions& options) {
    const bool historical = options.historical;
    // A live message ends any replay section, so the next historical message prints the header
    // again.
    if (!historical) in_history_section_ = false;
    // Reset per message; draw_message may set it, and render_unread_members reads it right after,
    // so the two calls must stay in this order.
    live_question_unread_ = false;
    std::optional<AskPromptRequest> ask;
    draw_message(msg, historical, ask);
    render_unread_members(msg, options);
    return ask;
}

void StreamRenderer::render_unread_members(const Json& msg, const RenderMessageOptions& options) {
    // Read before any output: a message the client read whole prints nothing more.
    const UnreadParts parts = unread_parts(msg);
    if (parts.empty()) return;
    const std::string type = message_type_text(msg);
    std::string line = type.empty() ? std::string("A message")
                                    : "A message of type " + safe_value(one_line(type, kPreviewLimit));
    line += " was not read whole:";
    // Each member named once (every one the client uses, and a few others), then how many more,
    // and how many came past the budget: the line stays short however many were left out.
    std::vector<std::string> pieces;
    for (const platform::UnreadMember& part : parts.named) {
        const std::string piece = "its member " + safe_value(one_line(part.name, kPreviewLimit)) + " (" +
                                  platform::byte_size(part.bytes) + ") " + platform::unread_reason(part);
        // Pieces are de-duplicated by their full text, so repeated paths with the same size and
        // reason are named once.
        if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(piece);
        // Only live messages feed live_content_lost_; a replayed message that lost a drawn member
        // does not.
        if (!options.historical && is_drawn_member(part)) live_content_lost_ = true;
    }
    const std::size_t named = pieces.size();
    // With no named pieces the first count reads "N of its members"; after named ones it reads "N
    // more member(s)".
    const auto counted = [&pieces](std::size_t count, std::size_t bytes, std::string_view why) {
        if (count == 0) return;
        const bool one = count == 1;
        pieces.push_back(std::to_string(count) + (pieces.empty() ? " of its members (" : one ? " more member (" : " more members (") +
                         platform::byte_size(bytes) + ")" + std::string(why) + (one ? " was left out" : " were left out"));
    };
    counted(parts.more, parts.more_bytes, "");
    counted(parts.past_budget, parts.past_budget_bytes, " past its memory budget");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // "and" before the counts that end the line
        line += i == 0 ? " " : i + 1 == pieces.size() && i >= named ? "; and " : "; ";
        line += pieces[i];
    }
    line += ".";
    // Set when draw_message dropped a live question whose request lost parts, so this line
    // explains why no prompt appears.
    if (live_question_unread_) line += " The question it asks was not answered.";
    if (options.historical) open_history_section_if_needed(true);
    flush_held_plan();
    print("[yellow]" + line + "[/yellow]");
}

void StreamRenderer::draw_message(Json& msg, bool historical, std::optional<AskPromptRequest>& ask) {
    const MessageKind kind = message_kind(msg);
    switch (kind) {
        case MessageKind::agent_message:
            draw_agent_text(msg, historical);
            return;
        case MessageKind::file_monitor:
            draw_file_monitor(msg, historical);
            return;
        case MessageKind::commentary:
        case MessageKind::thinking:
        case MessageKind::step:
            if (kind == MessageKind::commentary && plain_output_) {
                draw_commentary(msg, historical);
            } else {
                note_progress(msg, historical);
            }
            return;
        case MessageKind::question: {
            // Checked before the request is taken, because take_question_request moves the id and
            // questions out of msg. Replayed questions are not checked, since they are never
            // answered here.
            if (!historical && msg.is_object() && question_lost(unread_parts(msg))) {
                // Asked without what was lost, it would be answered as another question, or as
                // none: the line of what was not read names it instead.
                status_->stop();
                live_question_unread_ = true;
                live_content_lost_ = true;
                return;
            }
            // Absent only when msg is not a map; an empty question list still gives a request.
            auto request = take_question_request(msg);
            if (!request) return;
            if (historical) {
                // Replayed questions are held until flush_pending_historical_asks, not printed in
                // place.
                hold_question(std::move(*request));
                return;
            }
            // The question dialog takes the screen from here.
            status_->stop();
            // The dialog is the caller's: the question is only echoed here when styled, and the
            // request is returned either way.
            if (styled()) draw_question(*request, false, false);
            ask = std::move(request);
            return;
        }
        case MessageKind::collection_plan:
            if (styled()) draw_plan(msg, historical);
            return;
        case MessageKind::turn_end:
        case MessageKind::connection_error:
            // Replayed ends do not stop the status or flush the plan; only live ones close the
            // turn.
            if (!historical) {
                flush_held_plan();
                status_->stop();
            }
            return;
        case MessageKind::metadata:
            return;
        case MessageKind::turn_state: {
            if (plain_output_) return;
            const std::string state = turn_state(msg);
            // Only an "idle" state (in any case) ends the live status; other states just print a
            // line.
            const bool idle = platform::to_lower(state) == "idle";
            if (idle && !historical) {
                flush_held_plan();
                status_->stop();
            }
            const std::string markup = state.empty() ? "[dim]turn state changed[/dim]" : "[dim]turn " + safe(state) + "[/dim]";
            if (historical) {
                open_history_section_if_needed(true);
                print("[dim]" + markup + "[/dim]");
            } else {
                flush_held_plan();
                print(markup);
            }
            return;
        }
        case MessageKind::resume_complete:
            if (plain_output_) return;
            flush_held_plan();
            print("[dim]session resumed[/dim]");
            return;
        case MessageKind::raw:
        case MessageKind::other:
            if (styled()) draw_brief(msg, historical);
            return;
        case MessageKind::skipped:
            draw_skipped(msg, historical);
            return;
    }
}

void StreamRenderer::open_history_section_if_needed(bool historical) {
    if (!historical || in_history_section_) return;
    in_history_section_ = true;
    flush_held_plan();
    print("[dim]--- earlier in this thread ---[/dim]");
}

void StreamRenderer::draw_agent_text(const Json& msg, bool historical) {
    const std::string text = message_text(msg);
    if (text.empty()) {
        draw_brief(msg, historical);
        return;
    }
    if (historical) {
        open_history_section_if_needed(true);
        print("[dim]" + safe(text) + "[/dim]");
        return;
    }
    flush_held_plan();
    console_.print_text(platform::strip_control_characters(text));
}

void StreamRenderer::draw_commentary(const Json& msg, bool historical) {
    // Plain output shows a commentary once its phase is "complete", compared exactly as the
    // runner's visibility rule compares it.
    if (commentary_phase(msg) != "complete") return;
    draw_agent_text(msg, historical);
}

void StreamRenderer::draw_file_monitor(const Json& msg, bool historical) {
    const FileMonitorPayload payload = file_monitor_payload(msg);
    // A default Json stands in for missing content, so the artifact calls always get a reference.
    static const Json kMissing;
    const Json& content = payload.content != nullptr ? *payload.content : kMissing;
    const std::string name = payload.file_path.empty() ? std::string("(unnamed)") : payload.file_path;
    const std::string type = payload.file_type.empty() ? std::string("file") : payload.file_type;

    if (historical) {
        // Replayed history: the file was written when it was live. Writing it again would leave
        // a second copy under a new name, and a new announcement would hand it to an agent host
        // again; only its labels are shown, and its files are not made.
        open_history_section_if_needed(true);
        std::vector<std::string> labels;
        // Label errors other than cancellation are swallowed, and the path, or "(unnamed)", is
        // shown instead.
        try {
            labels = mirrow::artifact_labels(payload.file_type, payload.file_path, content);
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
        }
        if (labels.empty()) labels.push_back(name);
        for (const auto& label : labels) print("[dim]earlier file: " + safe_value(label) + "[/dim]");
        return;
    }

    flush_held_plan();
    std::vector<mirrow::WrittenArtifact> written;
    try {
        std::optional<std::string_view> hint;
        // The hint is passed only after set_artifact_thread_hint has been called.
        if (thread_hint_) hint = *thread_hint_;
        const mirrow::WriteMirrowRequest request{
            .file_type = payload.file_type, .file_path = payload.file_path, .content = content, .thread_hint = hint};
        written = mirrow::write_mirrow(request);
    } catch (const std::exception& error) {
        // A payload that cannot be written (a malformed table, a full disk) is reported here
        // rather than ending the session's receive loop.
        platform::rethrow_if_cancellation(error);
        live_content_lost_ = true;
        print("[red]Could not save the generated file " + safe_value(name) + ": " + safe(platform::error_detail(error)) + "[/red]");
        return;
    }
    if (written.empty()) {
        print("[yellow]No file saved for " + safe_value(name) + " (type " + safe_value(type) + "): nothing to write.[/yellow]");
        return;
    }
    for (const auto& artifact : written) {
        // The announcement is a contract with agent hosts: printed as it is, never styled.
        console_.print_text(platform::console_safe(mirrow::format_generated_line(artifact.label, artifact.absolute_path),
                                                  {.one_line = true, .markup = false}));
    }
}

void StreamRenderer::draw_question(const AskPromptRequest& request, bool historical, bool with_options) {
    flush_held_plan();
    // Only replayed questions list their options here; a live one leaves them to the caller's
    // dialog.
    if (historical) print("[bold magenta]Question from earlier in this thread[/bold magenta] [dim](not answered here)[/dim]");
    // A question at a time: the list may be as large as a message.
    for (const Json& question : request.questions) {
        const std::string text = question_text(question);
        std::string markup =
            "[bold magenta]?[/bold magenta] [bold]" + safe(text.empty() ? std::string("(no question text)") : text) + "[/bold]";
        if (with_options) {
            for (const auto& label : option_labels(question)) markup += "\n    - " + safe(label);
        }
        print(markup);
    }
    // A request with no questions still shows one prompt line, so the ask is not silent.
    if (request.questions.empty()) print("[bold magenta]?[/bold magenta] [bold]The agent asks for input.[/bold]");
}

void StreamRenderer::hold_question(AskPromptRequest request) {
    // A replay that starts over sends the same questions again: keep each once.
    if (!request.message_id.is_null()) {
        for (const auto& held : held_questions_) {
            // Matches compare the whole id Json, so the first of two equal ids wins and later
            // copies are dropped.
            if (held.message_id == request.message_id) return;
        }
    }
    held_questions_.push_back(std::move(request));
}

void StreamRenderer::flush_pending_historical_asks() {
    if (held_questions_.empty()) return;
    // The list is emptied before drawing, so held questions print once even if drawing prints
    // something else.
    auto held = std::exchange(held_questions_, {});
    for (const auto& request : held) draw_question(request, true, true);
}

void StreamRenderer::draw_plan(const Json& msg, bool historical) {
    const std::string title = plan_title(msg);
    std::string markup = "[bold cyan]Collection plan[/bold cyan]";
    if (!title.empty()) markup += ": " + safe(title);
    bool steps = false;
    // Each step goes into the markup as it is read: the steps are not gathered first.
    for_each_plan_step(msg, [&markup, &steps](const PlanStep& step) {
        steps = true;
        markup += "\n  - " + safe(step.text);
        if (!step.status.empty()) markup += " [dim](" + safe(step.status) + ")[/dim]";
    });
    // A plan with neither title nor steps falls back to a brief line of its JSON.
    if (title.empty() && !steps) {
        draw_brief(msg, historical);
        return;
    }
    if (historical) {
        open_history_section_if_needed(true);
        print("[dim]" + markup + "[/dim]");
        return;
    }
    if (sticky_plan_live_) {
        // Sticky plans print right away but skip a repeat of the exact markup last drawn.
        if (last_drawn_plan_ == markup) return;
        print(markup);
        last_drawn_plan_ = std::move(markup);
        return;
    }
    // A non-sticky plan replaces any plan still held, so only the latest one before the next
    // output is printed.
    held_plan_ = std::move(markup);
}

void StreamRenderer::flush_held_plan() {
    if (!held_plan_) return;
    std::string markup = std::move(*held_plan_);
    held_plan_.reset();
    // A held plan identical to the last one drawn is dropped, so an unchanged plan sent again each
    // step prints once.
    if (last_drawn_plan_ == markup) return;
    print(markup);
    last_drawn_plan_ = std::move(markup);
}

void StreamRenderer::draw_brief(const Json& msg, bool historical) {
    const MessageKind kind = message_kind(msg);
    std::string body;
    if (kind == MessageKind::raw) {
        // A raw frame shows its own text, control characters stripped before flattening; other
        // kinds show their type and the start of their compact JSON.
        body = "raw frame: " + one_line(platform::strip_control_characters(raw_frame_text(msg)), kBriefLimit);
    } else {
        const std::string type = message_type_text(msg);
        body = (type.empty() ? std::string("(no type)") : type) + ": " + one_line(compact_start(msg), kBriefLimit);
    }
    if (historical) open_history_section_if_needed(true);
    flush_held_plan();
    print("[dim]" + safe(body) + "[/dim]");
}

void StreamRenderer::draw_skipped(const Json& msg, bool historical) {
    const SkippedMessage skipped = skipped_message(msg);
    const std::string what = skipped.message_type.empty()
                                 ? std::string("A message")
                                 : "A message of type " + safe_value(one_line(skipped.message_type, kPreviewLimit));
    if (historical) open_history_section_if_needed(true);
    // A skipped message counts as lost only when live.
    if (!historical) live_content_lost_ = true;
    flush_held_plan();
    if (skipped.passed_bound) {
        const std::string account = skipped.account.empty() ? std::string() : ": " + safe_value(one_line(skipped.account, kErrorDetailLimit));
        const char* went = skipped.unended ? " went on without an end" : " passed a bound in its last frame";
        print("[yellow]" + what + went + account + ". It was skipped and the connection ended.[/yellow]");
        return;
    }
    // A limit of 0 means none was given, so the wording names no size.
    const std::string limit = skipped.limit > 0 ? "the " + platform::byte_size(skipped.limit) + " message limit" : std::string("the message limit");
    print("[yellow]" + what + " (" + platform::byte_size_against(skipped.bytes, skipped.limit) +
          ") was skipped: it is larger than " + limit + ".[/yellow]");
}

void StreamRenderer::note_progress(const Json& msg, bool historical) {
    const MessageKind kind = message_kind(msg);
    // Thinking is cached even in replay and plain output, so /thinking can show it later.
    if (kind == MessageKind::thinking) cache_thinking(msg);
    if (historical || plain_output_) return;
    std::string label;
    if (kind == MessageKind::thinking) {
        label = "Thinking";
    } else {
        label = one_line(first_line(message_text(msg)), kPreviewLimit);
        // A step with no text keeps the current label, or "Working" if none has been shown since
        // the last stop.
        if (label.empty()) label = status_->label().empty() ? std::string("Working") : status_->label();
    }
    status_->show(platform::strip_control_characters(label));
}

void StreamRenderer::cache_thinking(const Json& msg) {
    std::string text = message_text(msg);
    if (text.empty()) return;
    std::optional<std::string> id = thinking_id(msg);
    auto block = thinking_.end();
    if (id) {
        // Later pieces of one block carry its id: either the text so far or the next piece.
        for (auto it = thinking_.begin(); it != thinking_.end(); ++it) {
            // No break: with several blocks of one id, the last one is used.
            if (it->id == id) block = it;
        }
    }
    if (block == thinking_.end()) {
        thinking_.push_back(ThinkingBlock{std::move(id), std::move(text)});
        block = std::prev(thinking_.end());
    } else {
        // The block's old size leaves the total now and its new size is added back after the cap
        // below.
        thinking_bytes_ -= block->text.size();
        // A piece that starts with the held text is the whole text so far, so it replaces the
        // block and clears the cut count.
        if (text.rfind(block->text, 0) == 0) {
            block->text = std::move(text);
            block->cut = 0;
        } else if (block->cut > 0) {
            // Once a block has been cut, later pieces are only counted in cut, not appended.
            block->cut += text.size();  // full: the rest of a block is only counted
        } else {
            block->text += text;
        }
    }
    // One block keeps at most the whole cache's room; the oldest others make room for it.
    if (block->text.size() > kThinkingCacheBytes) {
        // Caps one block at the whole cache's room; the bytes beyond it are added to cut and shown
        // as a count later.
        const std::size_t kept = platform::cut_to_bytes(block->text, kThinkingCacheBytes).size();
        block->cut += block->text.size() - kept;
        block->text.resize(kept);
        block->text.shrink_to_fit();
    }
    thinking_bytes_ += block->text.size();
    // The oldest go first, never the block just written (an erase may move the others).
    std::size_t kept = static_cast<std::size_t>(block - thinking_.begin());
    while (thinking_.size() > 1 && (thinking_.size() > kThinkingCacheLimit || thinking_bytes_ > kThinkingCacheBytes)) {
        // The oldest is index 0, unless that is the block just written. For example, with [A, B,
        // C] and B written (kept 1), A goes first and kept becomes 0; a second pass removes C.
        const std::size_t oldest = kept == 0 ? 1 : 0;
        thinking_bytes_ -= thinking_[oldest].text.size();
        thinking_.erase(thinking_.begin() + static_cast<std::ptrdiff_t>(oldest));
        if (oldest < kept) --kept;
    }
}

void StreamRenderer::render_thinking_history(std::optional<std::string_view> id_prefix) {
    // A blank or whitespace-only prefix lists every block instead of matching one.
    std::string prefix = id_prefix ? platform::trim_white_space(*id_prefix) : std::string();
    flush_held_plan();
    if (thinking_.empty()) {
        print("[dim]No thinking blocks cached yet.[/dim]");
        return;
    }
    if (prefix.empty()) {
        std::string markup = "[bold cyan]Cached thinking[/bold cyan]";
        for (const auto& block : thinking_) {
            markup += "\n  " + safe(block.id.value_or("(no id)")) + "  [dim]" +
                      safe(one_line(first_line(block.text), kPreviewLimit)) + "[/dim]";
        }
        markup += "\n[dim]/thinking <id> shows a block in full.[/dim]";
        print(markup);
        return;
    }
    bool found = false;
    for (const auto& block : thinking_) {
        // The prefix matches the start of an id, so several blocks may print; blocks without an id
        // never match.
        if (!block.id || block.id->rfind(prefix, 0) != 0) continue;
        found = true;
        std::string markup = "[bold cyan]Thinking " + safe(*block.id) + "[/bold cyan]\n" + safe(block.text);
        if (block.cut > 0) markup += "\n[dim]… and " + std::to_string(block.cut) + " more bytes that were not kept.[/dim]";
        print(markup);
    }
    if (!found) print("[yellow]No cached thinking block matches " + safe(prefix) + ".[/yellow]");
}

void StreamRenderer::render_session_notice(std::string_view text, const SessionNoticeOptions& options) {
    flush_held_plan();
    if (plain_output_) {
        // Plain output prints the text itself with control characters stripped and no markup; a
        // warning gets a "Warning: " prefix in place of colour.
        console_.print_text((options.warning ? "Warning: " : "") + platform::strip_control_characters(text));
    } else if (options.warning) {
        print("[yellow]" + safe(text) + "[/yellow]");
    } else {
        print("[cyan]" + safe(text) + "[/cyan]");
    }
}

void StreamRenderer::render_invocation_error(const InvocationErrorView& error) {
    status_->stop();
    flush_held_plan();
    std::string markup = "[bold red]Error:[/bold red] " + safe(error.summary);
    if (!error.hint.empty()) markup += "\n[yellow]Hint:[/yellow] " + safe(error.hint);
    if (error.detail && !error.detail->empty()) {
        std::string detail = *error.detail;
        // Without debug only the first line is kept, up to 300 code points, and the note is added
        // only when that changed the detail.
        if (!error.debug) {
            const std::string line = first_line(detail);
            detail = shortened(line, kErrorDetailLimit);
            if (detail != *error.detail) detail += " (--debug shows the full detail)";
        }
        markup += "\n[dim]Detail: " + safe(detail) + "[/dim]";
    }
    print(markup);
}

void StreamRenderer::render_help() {
    flush_held_plan();
    std::size_t width = 0;
    for (const auto& row : help_rows_) width = std::max(width, platform::display_width(row.command));
    std::string markup = "[bold cyan]Commands[/bold cyan]";
    for (const auto& row : help_rows_) {
        // Pads each command to the widest one plus two spaces: for widths 5 and 9, the shorter
        // gets 6 spaces and the longer 2.
        const std::size_t pad = width - platform::display_width(row.command);
        markup += "\n  [bold]" + safe(row.command) + "[/bold]" + std::string(pad + 2, ' ') + safe(row.description);
    }
    print(markup);
}

void StreamRenderer::render_banner(const BannerOptions& banner) {
    flush_held_plan();
    std::string markup = "[bold cyan]Zelkor[/bold cyan] [dim]interactive session[/dim]";
    if (banner.hide_session_details) {
        markup += "\n  [dim]session details hidden[/dim]";
    } else {
        markup += "\n  [dim]endpoint[/dim]  " + safe_value(banner.endpoint);
        markup += "\n  [dim]user[/dim]      " + safe_value(banner.user_id);
        markup += "\n  [dim]thread[/dim]    " + (banner.thread_id.empty() ? std::string("(awaiting metadata)") : safe_value(banner.thread_id));
    }
    const std::string language = banner.language.value_or("");
    markup += "\n  [dim]language[/dim]  " + (language.empty() ? std::string("-") : safe_value(language));
    markup += "\n[dim]Type / for commands; /exit leaves.[/dim]";
    print(markup);
}

void StreamRenderer::set_live_status_enabled(bool flag) { status_->set_enabled(flag); }

void StreamRenderer::_stop_thinking_status() { status_->stop(); }

void StreamRenderer::tick_live_status() { status_->tick(); }

bool StreamRenderer::live_status_shown() const { return status_->shown(); }

void StreamRenderer::on_live_status_shown(std::function<void()> listener) { status_->on_shown(std::move(listener)); }

void StreamRenderer::redraw_live_status() { status_->redraw(); }

void StreamRenderer::reset_turn_state() {
    flush_held_plan();
    // Forgetting the last drawn plan lets the next turn print its plan even if it is identical.
    last_drawn_plan_.reset();
    status_->stop();
}

void StreamRenderer::flush_deferred_output() {
    flush_held_plan();
    status_->stop();
}

void StreamRenderer::begin_historical_replay() {
    status_->stop();
    // The next historical message prints the "earlier in this thread" header again.
    in_history_section_ = false;
}

void StreamRenderer::set_artifact_thread_hint(std::string_view thread_id) { thread_hint_ = std::string(thread_id); }

bool StreamRenderer::live_content_lost() const { return live_content_lost_; }

bool StreamRenderer::live_question_unread() const { return live_question_unread_; }

}  // namespace zelkor::renderer
