// The command `zelkor`.

#include "kavrel/startup/args.h"
#include "platform/errors.h"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace zelkor;
    try {
        const kavrel::ParsedArgs args = kavrel::parse_args(argc, argv);
        // The commands themselves join this program in later steps.
        std::fprintf(stderr, "zelkor: the %s command is not available yet\n", args.command.c_str());
        return 1;
    } catch (const platform::ProcessExit& exit) {
        return exit.status;
    }
}
