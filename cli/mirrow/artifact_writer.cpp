#include "mirrow/artifact_writer.h"

#include "mirrow/artifact_jobs.h"
#include "mirrow/artifact_names.h"
#include "platform/files.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelkor::mirrow {
namespace fs = std::filesystem;

namespace {

// The first 10 hex digits of a fresh version-4 UUID: 40 random bits (the version nibble comes
// later), enough to keep names of one folder apart without checking for an existing file.
std::string unique_prefix(boost::uuids::random_generator& generate) {
    static constexpr char kHex[] = "0123456789abcdef";
    const boost::uuids::uuid id = generate();
    std::string prefix;
    for (std::size_t i = 0; i < 5; ++i) {
        prefix += kHex[id.data[i] >> 4];
        prefix += kHex[id.data[i] & 0x0f];
    }
    return prefix;
}

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error_number) {
    throw fs::filesystem_error(what, path, std::error_code(error_number, std::generic_category()));
}

// A new file, written in place with the default permissions. The name is fresh: whatever is
// there already (a link planted to redirect the write, say) is refused, never followed. A file
// that could not be written whole is removed.
void write_whole(const fs::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno("cannot create file", path, errno);
    const auto fail = [&path](const char* what, int error_number) {
        ::unlink(path.c_str());
        throw_errno(what, path, error_number);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            fail("cannot write file", error_number);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail("cannot close file", errno);
}

std::string_view last_part(std::string_view label) {
    const std::size_t slash = label.rfind('/');
    return slash == std::string_view::npos ? label : label.substr(slash + 1);
}

}  // namespace

fs::path _artifact_dir(std::optional<std::string_view> thread_hint) {
    std::string segment = _sanitize_path_segment(thread_hint.value_or(""), {.max_len = 128});
    if (segment.find_first_not_of('.') == std::string::npos) segment = "unknown-thread";
    const fs::path folder = platform::app_folder() / segment / GENERATED_SUBDIR;
    platform::create_folders_in_app_folder(folder);
    return folder;
}

std::vector<WrittenArtifact> write_mirrow(const WriteMirrowRequest& request) {
    std::vector<ArtifactJob> jobs =
        file_monitor_to_artifact_jobs(request.file_type, request.file_path, request.content);
    if (jobs.empty()) return {};

    const fs::path folder = _artifact_dir(request.thread_hint);
    boost::uuids::random_generator generate;
    std::vector<WrittenArtifact> written;
    written.reserve(jobs.size());
    for (ArtifactJob& job : jobs) {
        const std::string stem = _safe_filename(last_part(job.label), {.default_name = "artifact", .ext = ""});
        const fs::path path = folder / (unique_prefix(generate) + "_" + stem);
        write_whole(path, job.data);
        written.push_back({std::move(job.label), fs::canonical(path).string()});
    }
    return written;
}

std::vector<WrittenArtifact> write_artifacts_to_tmp(const WriteMirrowRequest& request) {
    return write_mirrow(request);
}

std::string format_generated_line(std::string_view label, std::string_view absolute_path) {
    std::string line = "Generated a file: ";
    line += label;
    line += " (";
    line += absolute_path;
    line += ')';
    return line;
}

}  // namespace zelkor::mirrow
