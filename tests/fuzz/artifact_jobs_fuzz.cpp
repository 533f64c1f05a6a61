// The file_monitor job builder on any payload: either a refusal it documents or jobs whose
// labels fit on one line and whose files are neither empty nor over the size limit. When the
// content is JSON, the same content carried as its text gives the same jobs or the same refusal
// (unless an object in it names a key twice, which its text keeps).
// Input: file type, 0x1F, file path, 0x1F, content (JSON when it reads as JSON, else a string).

#include "fuzz_support.h"
#include "mirrow/artifact_jobs.h"
#include "platform/json.h"
#include "platform/json_text.h"

#include <string>
#include <vector>

using namespace zelkor;

namespace {

// The jobs, or the kind of refusal.
struct Outcome {
    std::vector<mirrow::ArtifactJob> jobs;
    std::string refusal;
};

Outcome jobs_of(std::string_view file_type, std::string_view file_path, const platform::Json& content) {
    Outcome outcome;
    try {
        outcome.jobs = mirrow::file_monitor_to_artifact_jobs(file_type, file_path, content);
    } catch (const mirrow::TypeError&) {
        outcome.refusal = "type";
    } catch (const std::invalid_argument&) {
        outcome.refusal = "value";
    } catch (const mirrow::GeneratedFileTooLarge& error) {
        outcome.refusal = error.what();
    }
    return outcome;
}

std::size_t keys_in_value(const platform::Json& value) {
    std::size_t keys = value.is_object() ? value.size() : 0;
    if (value.is_structured()) {
        for (const auto& item : value) keys += keys_in_value(item);
    }
    return keys;
}

std::size_t keys_in_text(std::string_view text) {
    platform::JsonTokenizer tokens(text);
    std::size_t keys = 0;
    for (platform::JsonToken token = tokens.next(); token != platform::JsonToken::end && token != platform::JsonToken::error;
         token = tokens.next()) {
        if (token == platform::JsonToken::key) ++keys;
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::fields(fuzz::as_text(data, size), 3);
    platform::JsonParseResult parsed = platform::try_parse_json(parts[2]);
    const platform::Json content = parsed ? std::move(*parsed.value) : platform::Json(std::string(parts[2]));
    const Outcome outcome = jobs_of(parts[0], parts[1], content);
    std::size_t total = 0;
    for (const mirrow::ArtifactJob& job : outcome.jobs) {
        FUZZ_CHECK(!job.label.empty());
        FUZZ_CHECK(job.label.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(job.label.front() != ' ' && job.label.back() != ' ');
        FUZZ_CHECK(!job.data.empty());
        FUZZ_CHECK(job.data.size() <= mirrow::kMaxGeneratedFileBytes);
        total += job.data.size();
    }
    FUZZ_CHECK(total <= mirrow::kMaxGeneratedPayloadBytes);

    if (parsed && keys_in_text(parts[2]) == keys_in_value(content)) {
        const Outcome carried = jobs_of(parts[0], parts[1], platform::carried_json(parts[2]));
        FUZZ_CHECK(carried.refusal == outcome.refusal);
        FUZZ_CHECK(carried.jobs == outcome.jobs);
    }
    return 0;
}
