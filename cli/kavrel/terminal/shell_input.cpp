#include "kavrel/terminal/shell_input.h"

#include "platform/console.h"

namespace zelkor::kavrel {

std::string _read_raw_shell_input(const RawShellInputOptions& options) {
    platform::OutputChannel& out = platform::stdout_channel();
    if (options.placeholder && !options.placeholder->empty()) out.write("\n" + *options.placeholder + "\n");
    out.write(options.prompt);
    std::optional<std::string> line = platform::read_stdin_line();
    if (!line) throw platform::EndOfInput();
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    return *line;
}

}  // namespace zelkor::kavrel
