#include "renderer/live_status_ticker.h"

namespace zelkor::renderer {

platform::awaitable<void> drive_live_status(StreamRenderer& renderer, std::chrono::duration<double> interval) {
    for (;;) {
        co_await platform::sleep_for(interval);
        renderer.tick_live_status();
    }
}

}  // namespace zelkor::renderer
