// The file_monitor job builder on any payload: either a refusal it documents or jobs whose
// labels fit on one line and whose files are neither empty nor over the size limit.
// Input: file type, 0x1F, file path, 0x1F, content (JSON when it reads as JSON, else a string).

#include "fuzz_support.h"
#include "mirrow/artifact_jobs.h"
#include "platform/json.h"

#include <vector>

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::fields(fuzz::as_text(data, size), 3);
    platform::JsonParseResult parsed = platform::try_parse_json(parts[2]);
    const platform::Json content = parsed ? std::move(*parsed.value) : platform::Json(std::string(parts[2]));
    std::vector<mirrow::ArtifactJob> jobs;
    try {
        jobs = mirrow::file_monitor_to_artifact_jobs(parts[0], parts[1], content);
    } catch (const mirrow::TypeError&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const mirrow::GeneratedFileTooLarge&) {
        return 0;
    }
    std::size_t total = 0;
    for (const mirrow::ArtifactJob& job : jobs) {
        FUZZ_CHECK(!job.label.empty());
        FUZZ_CHECK(job.label.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(job.label.front() != ' ' && job.label.back() != ' ');
        FUZZ_CHECK(!job.data.empty());
        FUZZ_CHECK(job.data.size() <= mirrow::kMaxGeneratedFileBytes);
        total += job.data.size();
    }
    FUZZ_CHECK(total <= mirrow::kMaxGeneratedPayloadBytes);
    return 0;
}
