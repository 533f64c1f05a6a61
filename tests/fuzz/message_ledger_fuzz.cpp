// The ledger of what messages bring, on any bytes from a server: it reads them the same however
// they are split, its figures never count more than came, a bound is passed only by one more than
// it allows, and its account is a line of plain text.

#include "fuzz_support.h"
#include "tessly/message_ledger.h"

#include <string>

using namespace zelkor;

namespace {

using Bound = tessly::MessageAccount::Bound;

struct Read {
    tessly::MessageAccount account;
    bool in_message = false;
    bool refused = false;
};

Read read(const tessly::MessageBounds& bounds, std::string_view bytes, std::size_t cut) {
    tessly::MessageLedger ledger(bounds);
    Read out;
    out.refused = !ledger.take(bytes.substr(0, cut));
    if (!out.refused) out.refused = !ledger.take(bytes.substr(cut));
    out.account = ledger.account();
    out.in_message = ledger.in_message();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    // Small bounds, so that every one is met; the first byte chooses where the bytes are cut.
    const tessly::MessageBounds bounds{.message_limit = 16, .bytes = 64, .idle_frames = 4, .frames_past_limit = 4};
    const std::string_view bytes = input.empty() ? input : input.substr(1);
    const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (bytes.size() + 1);
    const Read whole = read(bounds, bytes, bytes.size());
    const Read split = read(bounds, bytes, cut);
    FUZZ_CHECK(whole.account == split.account);
    FUZZ_CHECK(whole.in_message == split.in_message);
    FUZZ_CHECK(whole.refused == split.refused);
    FUZZ_CHECK(whole.refused == (whole.account.passed != Bound::none));

    const tessly::MessageAccount& a = whole.account;
    FUZZ_CHECK(a.bytes <= bytes.size());
    FUZZ_CHECK(a.empty_frames + a.frames_past_limit <= 2 * a.frames);
    FUZZ_CHECK(a.empty_frames <= a.frames && a.frames_past_limit <= a.frames);
    FUZZ_CHECK(a.bytes <= bounds.bytes || a.passed == Bound::bytes);
    FUZZ_CHECK(a.empty_frames + a.control_frames <= bounds.idle_frames + (a.passed == Bound::idle_frames ? 1 : 0));
    FUZZ_CHECK(a.frames_past_limit <= bounds.frames_past_limit + (a.passed == Bound::frames_past_limit ? 1 : 0));
    // A message's last frame can pass only the bound of its bytes or of its frames past the limit:
    // the other counts only frames amid it.
    FUZZ_CHECK(!a.passed_in_last_frame || a.passed == Bound::bytes || a.passed == Bound::frames_past_limit);
    const std::string line = tessly::describe_account(a, bounds);
    for (const char c : line) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    return 0;
}
