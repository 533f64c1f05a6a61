/*
 * Checks that SkippedMessageWalker, fed a message in pieces, reports through kept_members a JSON
 * object holding only the small top-level members it found. It reports "{}" when the text breaks
 * the rules of a single JSON object. Each case is fed whole and in pieces of 1, 7 and 4096 bytes,
 * so the result may not depend on where the pieces split, and every result must pass
 * platform::is_json_text. The flag given to kept_members says whether the text reached its end:
 * with false, members seen before the cut are still returned, while a truncated text reported as
 * ended keeps nothing, as the "not ended" case shows.
 */
#include "tessly/skipped_message.h"

#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::tessly {
namespace {

// What the walk keeps of `text` fed in pieces of `piece` bytes (0: whole).
std::string kept_of(std::string_view text, std::size_t piece, bool ended = true) {
    // A fresh walker for each call, so no state carries over from one piece size to the next.
    SkippedMessageWalker walker;
    if (piece == 0) {
        walker.feed(text);
    } else {
        // substr clamps the last piece: 10 bytes in pieces of 7 are fed as 7 bytes, then 3.
        for (std::size_t at = 0; at < text.size(); at += piece) walker.feed(text.substr(at, piece));
    }
    return walker.kept_members(ended);
}

// deep(2, "x") gives "[[x]]"; the cases nest 100,000 lists to go past the depth the walk tracks.
std::string deep(std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// deep_objects(2) gives {"a": {"a": 1}}, nesting objects where deep nests lists.
std::string deep_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a": )";
    return text + "1" + std::string(levels, '}');
}

// The small top-level members the client uses are kept wherever they stand, whatever the pieces
// the text comes in; nested ones, other names and large values are not; a text that is no JSON
// object keeps nothing.
TEST(SkippedMessageWalk, KeepsTheSmallTopLevelMembersTheClientUsesWhereverTheyStand) {
    // A 100,000-byte value: far larger than any kept member and larger than every piece size
    // below.
    const std::string big(100'000, 's');
    const struct {
        const char* name;
        std::string text;
        std::string kept;
        // Defaults to true, so only the cut-off cases need to set it.
        bool ended = true;
    } cases[] = {
        {"type first", R"({"type": "complete", "summary": ")" + big + "\"}", R"({"type":"complete"})"},
        {"keys sorted: type last", R"({"summary": ")" + big + R"(", "type": "complete"})", R"({"type":"complete"})"},
        {"ids and a state around a large member",
         R"({"message_id": "m-1", "rows": [)" + std::string(5000, '1') + R"(, {"type": "inner"}], "state": "idle", "thread_id": "t-9", "type": "turn_state"})",
         R"({"type":"turn_state","message_id":"m-1","state":"idle","thread_id":"t-9"})"},
        {"numbers, literals and escapes",
         R"({"bytes": -12.5e+3, "is_new": true, "raw": null, "t\u0079pe": "a\"b\u00e9", "limit": 0})",
         R"({"type":"a\"b\u00e9","raw":null,"bytes":-12.5e+3,"limit":0,"is_new":true})"},
        {"strings that look like members", R"({"x": "\"type\": \"no\", {[", "k": ["}", "]"], "type": "t"})", R"({"type":"t"})"},
        {"white space and a byte-order mark", "\xEF\xBB\xBF \n{ \"type\"\t:\r\n\"t\" , \"id\" : 7 } \n", R"({"type":"t","id":7})"},
        {"the last of two", R"({"type": "first", "x": 1, "type": "second"})", R"({"type":"second"})"},
        {"the last of two is a list", R"({"type": "first", "type": ["second"]})", "{}"},
        {"the last of two is large", R"({"type": "first", "type": ")" + std::string(600, 't') + "\"}", "{}"},
        {"a large value is not kept", R"({"type": "t", "content": ")" + std::string(600, 'c') + "\"}", R"({"type":"t"})"},
        {"a list or an object is not kept", R"({"type": "t", "payload": {"id": "inner"}, "steps": []})", R"({"type":"t"})"},
        {"deeper than the tracked depth", R"({"a": )" + deep(100'000, R"("]]\"[[", {"type": "deep"})") + R"(, "type": "t"})",
         R"({"type":"t"})"},
        {"objects deeper than the tracked depth", R"({"type": "t", "a": )" + deep_objects(2000) + "}", R"({"type":"t"})"},
        {"an object without a key", R"({"type": "t", "a": {{"b": 1}}})", "{}"},
        {"the valid start of a message cut off", R"({"id": "i", "type": "complete", "summary": "xx)", R"({"type":"complete","id":"i"})", false},
        {"cut off deep", R"({"type": "t", "a": )" + std::string(100'000, '['), R"({"type":"t"})", false},
        {"cut off inside the type", R"({"summary": "x", "type": "compl)", "{}", false},
        {"not ended", R"({"type": "complete", "summary": "xx)", "{}"},
        {"a list", R"(["type", "complete"])", "{}"},
        {"a string", R"("type")", "{}"},
        {"many brackets", std::string(100'000, '['), "{}", false},
        {"text after the object", R"({"type": "t"} x)", "{}"},
        {"two objects", R"({"type": "t"}{})", "{}"},
        {"a trailing comma", R"({"type": "t",})", "{}"},
        {"a missing colon", R"({"type" "t"})", "{}"},
        {"brackets that do not match", R"({"a": [1}, "type": "t"})", "{}"},
        {"a bad escape", R"({"type": "t", "x": "\q"})", "{}"},
        {"a short unicode escape", R"({"type": "t", "x": "\u12g4"})", "{}"},
        {"a control character in a string", "{\"type\": \"t\", \"x\": \"a\nb\"}", "{}"},
        {"a NUL outside a string", std::string("{\"type\": \"t\"\0}", 14), "{}"},
        {"a number with a leading zero", R"({"type": "t", "n": 01})", "{}"},
        {"a number without digits after its point", R"({"type": "t", "n": 1.})", "{}"},
        {"a misspelt literal", R"({"type": "t", "n": nul})", "{}"},
    };
    for (const auto& c : cases) {
        // Piece 0 is a single feed; 1 puts each byte in its own call; 7 splits keys, escapes and
        // numbers mid-token; 4096 splits only the large cases.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            // The case name and piece size are printed because the same case runs four times.
            EXPECT_EQ(kept_of(c.text, piece, c.ended), c.kept) << c.name << ", pieces of " << piece;
        }
        // Whatever the walk keeps is JSON.
        EXPECT_TRUE(platform::is_json_text(kept_of(c.text, 0, c.ended))) << c.name;
    }
}

}  // namespace
}  // namespace zelkor::tessly
