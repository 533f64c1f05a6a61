#pragma once
// The stream renderer: draws every agent message, notice, banner, help text and error of a run
// on the styled console. The session runner makes one per run (and a bootstrap one before the
// run's modes are known) and calls it on the event-loop thread only.
//
// What is drawn follows the runner's own notion of user-visible output, so that "nothing was
// shown" is true exactly when nothing was drawn:
//  - plain output: agent text, generated files and commentary whose phase is "complete"; nothing
//    else (questions are asked by the question dialog, progress is not shown);
//  - styled output: agent text, generated files, questions, collection plans, turn and resume
//    markers, and any other kind briefly (dim); progress and thinking kinds feed only the one-line
//    live status and the thinking cache; end-of-turn, connection-error and metadata kinds draw
//    nothing.
// Apart from that, in both: a message with members the client could not read, and a message it
// skipped for its size, get one line saying so (a notice, not output of the agent).
// Every server value is stripped of control characters and escaped before it meets the markup.
//
// The live status is a single line redrawn in place at the bottom of the output. It is drawn
// only on a terminal (never into a pipe or a file) and never in plain output; while it is on
// screen, anything else written to the console first erases it and then puts it back below; a
// prompt or dialog open meanwhile shows it above itself.
// Nothing animates by itself: tick_live_status() advances it, so whoever owns the event loop
// drives the animation.
//
// Methods are virtual so that the runner's tests can substitute a recorder.

#include "platform/console.h"
#include "platform/json.h"
#include "renderer/ask_prompt_request.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::renderer {

enum class RenderProfile {
    im,        // output relayed to a chat: text only, no markers, no live status
    terminal,  // a person at a terminal
};
inline constexpr RenderProfile RENDER_PROFILE_IM = RenderProfile::im;
inline constexpr RenderProfile RENDER_PROFILE_TERMINAL = RenderProfile::terminal;

// One row of the command help.
struct HelpRow {
    std::string command;      // as the user types it, e.g. "/resume <thread_id>"
    std::string description;
};

struct StreamRendererOptions {
    platform::Console& console;
    bool plain_output = false;
    RenderProfile render_profile = RENDER_PROFILE_TERMINAL;
    // true: every change of a collection plan is drawn as it arrives (the interactive shell);
    // false: only the latest plan of a stretch is drawn, when other output follows, the turn
    // ends or flush_deferred_output() runs. Absent for the bootstrap renderer (treated as false).
    std::optional<bool> sticky_collection_plan_live = std::nullopt;
    // The rows render_help() shows, in order.
    std::vector<HelpRow> help_rows = {};
    // Monotonic seconds for the live status's elapsed time; the steady clock when empty.
    std::function<double()> clock = {};
};

struct RenderMessageOptions {
    bool historical = false;  // replayed history rather than a live message
};

struct SessionNoticeOptions {
    bool warning = false;
};

// The error view of a classified failure.
struct InvocationErrorView {
    std::string summary;
    std::string hint;
    std::optional<std::string> detail = std::nullopt;
    bool debug = false;  // show the detail in full instead of its first line
};

struct BannerOptions {
    std::string endpoint;
    std::string user_id;
    std::string thread_id;
    std::optional<std::string> language;
    bool hide_session_details = false;
};

class StreamRenderer {
public:
    //   StreamRenderer({.console = console, .plain_output = p, .render_profile = profile,
    //                   .sticky_collection_plan_live = sticky, .help_rows = rows})
    explicit StreamRenderer(StreamRendererOptions options);
    virtual ~StreamRenderer();
    StreamRenderer(const StreamRenderer&) = delete;
    StreamRenderer& operator=(const StreamRenderer&) = delete;

    bool plain_output() const noexcept { return plain_output_; }
    RenderProfile render_profile() const noexcept { return render_profile_; }
    std::optional<bool> sticky_collection_plan_live() const noexcept { return sticky_plan_option_; }

    // Draws one server message. Returns the question request of a live question; a question in
    // replayed history is held (nothing returned) until flush_pending_historical_asks(). A live
    // question that lost part of what it asks (see live_question_unread) returns nothing. The
    // request, or the question held, takes the question's id and list out of `msg` (the rest of
    // it stays as it was): a list as large as a message is not held twice.
    // A generated file of a live file_monitor is written under the thread hint and announced
    // with one "Generated a file: <label> (<path>)" line per file; replayed history never
    // writes or announces a file again.
    virtual std::optional<AskPromptRequest> render_message(platform::Json& msg, const RenderMessageOptions& options = {});

    // One line naming the members of `msg` the client could not read and left out, and why;
    // nothing when there are none. render_message() draws it itself, for messages the runner
    // does not render (metadata, config) it is called on its own. A live message that lost a
    // member the renderer draws or saves counts as lost content.
    virtual void render_unread_members(const platform::Json& msg, const RenderMessageOptions& options = {});

    // Shows the questions held during a replay, each once, and forgets them; silent when none.
    virtual void flush_pending_historical_asks();

    // The next historical message opens a new history section (with its header) even when one
    // was open before the reconnect.
    virtual void begin_historical_replay();

    virtual void render_session_notice(std::string_view text, const SessionNoticeOptions& options = {});
    virtual void render_invocation_error(const InvocationErrorView& error);
    virtual void render_help();
    // Without a prefix: every cached thinking block, briefly. With one: in full, the blocks whose
    // message id starts with it.
    virtual void render_thinking_history(std::optional<std::string_view> id_prefix = std::nullopt);
    virtual void render_banner(const BannerOptions& banner);

    virtual void set_live_status_enabled(bool flag);
    // Erases the live status at once; it comes back with the next progress message.
    virtual void _stop_thinking_status();
    // Advances the live status animation (spinner and elapsed time) when it is showing.
    virtual void tick_live_status();
    // Whether the live status is on the screen now, so that ticks would animate it.
    virtual bool live_status_shown() const;
    // `listener` is called each time the live status comes onto the screen (not on each redraw);
    // it replaces the one before.
    void on_live_status_shown(std::function<void()> listener);
    // Draws the live status again, fitted to the console's width now (the window changed size),
    // when it is showing.
    virtual void redraw_live_status();

    // Before each query: per-turn drawing state starts afresh (held output is drawn first).
    virtual void reset_turn_state();
    // Draws what was held back during the turn (the latest collection plan) and ends the live
    // status.
    virtual void flush_deferred_output();

    virtual void set_artifact_thread_hint(std::string_view thread_id);

    // Whether a live message drawn so far lost part of what it carried: a part the renderer
    // draws or saves was not read, or a generated file could not be saved. Its line says so; the
    // answer is incomplete, and a one-shot run that met one does not end with success.
    virtual bool live_content_lost() const;

    // Whether the live message rendered last was a question that could not be read as it was
    // sent (a question, its text, its choices or their labels, or its id left out): it was not
    // returned to be answered, since answers to what nobody saw would answer nothing, and its
    // line says so. It also counts as lost content.
    virtual bool live_question_unread() const;

    // Thinking blocks kept for render_thinking_history (oldest first, at most this many, holding
    // at most this much text together: a block's text past it is counted, not kept).
    static constexpr std::size_t kThinkingCacheLimit = 100;
    static constexpr std::size_t kThinkingCacheBytes = std::size_t{16} << 20;

private:
    struct ThinkingBlock {
        std::optional<std::string> id;
        std::string text;
        std::size_t cut = 0;  // bytes of its text past the cache's room, not kept
    };

    class LiveStatus;

    bool styled() const noexcept { return !plain_output_; }
    void print(const std::string& markup);
    void draw_message(platform::Json& msg, bool historical, std::optional<AskPromptRequest>& ask);
    void draw_agent_text(const platform::Json& msg, bool historical);
    void draw_file_monitor(const platform::Json& msg, bool historical);
    void draw_commentary(const platform::Json& msg, bool historical);
    void draw_question(const AskPromptRequest& request, bool historical, bool with_options);
    void draw_plan(const platform::Json& msg, bool historical);
    void draw_brief(const platform::Json& msg, bool historical);
    void draw_skipped(const platform::Json& msg, bool historical);
    void note_progress(const platform::Json& msg, bool historical);
    void cache_thinking(const platform::Json& msg);
    void open_history_section_if_needed(bool historical);
    void flush_held_plan();
    void hold_question(AskPromptRequest request);

    platform::Console& console_;
    bool plain_output_;
    RenderProfile render_profile_;
    std::optional<bool> sticky_plan_option_;
    bool sticky_plan_live_;
    std::vector<HelpRow> help_rows_;

    std::optional<std::string> thread_hint_;
    bool in_history_section_ = false;
    std::vector<AskPromptRequest> held_questions_;
    std::optional<std::string> held_plan_;        // markup of the latest plan not drawn yet
    std::optional<std::string> last_drawn_plan_;  // markup of the last plan drawn this turn
    std::deque<ThinkingBlock> thinking_;
    std::size_t thinking_bytes_ = 0;  // the text the blocks hold together
    std::unique_ptr<LiveStatus> status_;
    bool live_content_lost_ = false;
    bool live_question_unread_ = false;
};

}  // namespace zelkor::renderer
