#pragma once
// Recognising a run launched by the OpenClaw agent host for a Feishu or Lark chat, from markers
// in the configuration object, and giving the object its thread source.

#include "platform/json.h"

#include <optional>

namespace zelkor::kavrel {

// True when the value (the whole configuration object, a nested value, or absent as nullptr)
// carries a marker of an agent-host run:
//  - any text, at any depth, containing "openclaw" and one of "feishu", "lark", "channel", or
//    containing "channel:feishu";
//  - under a key "channel", "source_channel", "platform" or "source_platform" the text "feishu",
//    "lark" or "openclaw_feishu";
//  - under a key "source", "client" or "platform_name" the text "openclaw".
// Keys and values are compared lower-cased (Unicode rules), never trimmed; keys are never
// searched for words.
bool _config_indicates_openclaw_feishu(const platform::Json* value);
bool _config_indicates_openclaw_feishu(const platform::Json& value);

// Gives the object a "source" unless one of "thread_source", "source", "client" or
// "platform_name" already names something: KAVREL_SOURCE (trimmed) when set and not blank, else
// "openclaw" for an agent-host run and "zelkor-cli" otherwise. Changes the object in place (an
// absent object becomes a new empty one first) and returns it.
platform::Json& _inject_default_thread_source(std::optional<platform::Json>& config_payload);
platform::Json& _inject_default_thread_source(platform::Json& config_payload);

}  // namespace zelkor::kavrel
