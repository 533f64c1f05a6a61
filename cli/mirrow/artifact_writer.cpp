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
#include <utility>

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

std::string_view last_part(std::string_view label) {
    const std::size_t slash = label.rfind('/');
    return slash == std::string_view::npos ? label : label.substr(slash + 1);
}

class CountFiles final : public ArtifactSink {
public:
    void open(const std::string&) override { ++files; }
    void write(std::string_view) override {}
    void close() override {}
    std::size_t files = 0;
};

// Each file new, written in place with the default permissions, one at a time as its pieces
// come. The name is fresh: whatever is there already (a link planted to redirect the write, say)
// is refused, never followed. A file that could not be written whole is removed.
class FileWriter final : public ArtifactSink {
public:
    explicit FileWriter(fs::path folder) : folder_(std::move(folder)) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter() override {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    void open(const std::string& label) override {
        const std::string stem = _safe_filename(last_part(label), {.default_name = "artifact", .ext = ""});
        path_ = folder_ / (unique_prefix(generate_) + "_" + stem);
        label_ = label;
        fd_ = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) throw_errno("cannot create file", path_, errno);
    }

    void write(std::string_view piece) override {
        std::size_t done = 0;
        while (done < piece.size()) {
            const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write file", path_, errno);
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void close() override {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            const int error_number = errno;
            ::unlink(path_.c_str());
            throw_errno("cannot close file", path_, error_number);
        }
        written_.push_back({std::move(label_), fs::canonical(path_).string()});
    }

    std::vector<WrittenArtifact> take() { return std::move(written_); }

private:
    fs::path folder_;
    boost::uuids::random_generator generate_;
    fs::path path_;
    std::string label_;
    int fd_ = -1;
    std::vector<WrittenArtifact> written_;
};

}  // namespace

fs::path _artifact_dir(std::optional<std::string_view> thread_hint) {
    std::string segment = _sanitize_path_segment(thread_hint.value_or(""), {.max_len = 128});
    if (segment.find_first_not_of('.') == std::string::npos) segment = "unknown-thread";
    const fs::path folder = platform::app_folder() / segment / GENERATED_SUBDIR;
    platform::create_folders_in_app_folder(folder);
    return folder;
}

std::vector<WrittenArtifact> write_mirrow(const WriteMirrowRequest& request) {
    // Made once into nothing, then again into the files: a table that fails on its last row, or a
    // payload past the size limits, writes no file, while no more than a piece of one file is ever
    // held.
    CountFiles count;
    make_artifacts(request.file_type, request.file_path, request.content, count);
    if (count.files == 0) return {};

    FileWriter files(_artifact_dir(request.thread_hint));
    make_artifacts(request.file_type, request.file_path, request.content, files);
    return files.take();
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
