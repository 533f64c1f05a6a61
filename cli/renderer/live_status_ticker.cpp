#include "renderer/live_status_ticker.h"

#include <memory>

namespace zelkor::renderer {

platform::awaitable<void> drive_live_status(StreamRenderer& renderer, std::chrono::duration<double> interval) {
    // Shared with the renderer's listener, which may outlive this task.
    const auto shown = std::make_shared<platform::Event>();
    renderer.on_live_status_shown([shown] { shown->set(); });
    for (;;) {
        if (!renderer.live_status_shown()) {
            shown->clear();
            co_await shown->wait();
            continue;
        }
        co_await platform::sleep_for(interval);
        renderer.tick_live_status();
    }
}

}  // namespace zelkor::renderer
