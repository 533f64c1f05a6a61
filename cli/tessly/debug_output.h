#pragma once
// The client's debug output: one line per frame sent or received, and the session block after
// each successful connect. Token values never appear whole.

#include "tessly/tessly_config.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::tessly {

enum class FrameKind { text, binary };

// When `text` is a JSON object: the same text with the string value of every member named
// user_token, defaultToken, accessToken or refreshToken, at any depth, replaced by its
// platform::shorten_token form (an empty text stays empty); every other byte as it was, so a
// received frame reads as it came. Any other text unchanged.
std::string mask_token_values(std::string_view text);

// The byte-string notation of `bytes`: b'...' with printable ASCII as itself, \\ and the quote
// escaped, \t \n \r, and \xhh for every other byte; double quotes when the bytes hold a single
// quote and no double quote.
std::string byte_string_notation(std::string_view bytes);

// "[DEBUG][<direction>] " and the frame, masked, with a line feed. A binary frame that is not
// UTF-8 shows in byte-string notation. Control characters of the frame are left out and its line
// breaks and tabs become spaces, so that nothing a server sends can steer the terminal or start
// a line of its own.
std::string frame_line(std::string_view direction, std::string_view frame, FrameKind kind);

// "[DEBUG][RECV] " and the first bytes of a skipped message, masked (a token value they cut short
// left out), then why it was skipped: " ... (<n> bytes, past the message limit: skipped)".
std::string skipped_frame_line(std::string_view first_bytes, std::string_view why);

// "[DEBUG][SESSION]" and the endpoint, user id, thread, language and explicit-thread lines
// (absent as None, booleans as True/False), ended by a line feed. Never the token; values
// without control characters, one line each.
std::string session_block(const TesslyConfig& config);

}  // namespace zelkor::tessly
