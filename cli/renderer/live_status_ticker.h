#pragma once
// Drives the stream renderer's live status from the event loop: the renderer never animates by
// itself (no thread, no timer of its own).
//
//   auto ticker = platform::spawn(executor, drive_live_status(renderer, LIVE_STATUS_TICK_INTERVAL));
//   ...
//   ticker.cancel();  // before the renderer goes away

#include "platform/async.h"
#include "renderer/stream_renderer.h"

#include <chrono>

namespace zelkor::renderer {

inline constexpr std::chrono::milliseconds LIVE_STATUS_TICK_INTERVAL{125};

// Calls renderer.tick_live_status() every `interval` while the live status is on the screen,
// until cancelled. While none is shown no timer is armed: the task waits for the renderer to
// draw one. `renderer` must outlive the task.
platform::awaitable<void> drive_live_status(StreamRenderer& renderer, std::chrono::duration<double> interval);

}  // namespace zelkor::renderer
