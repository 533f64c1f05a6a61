// Runs self-upgrade as the program would, so that tests can place it beside a fake python3.
//   self_upgrade_driver URL [--color]
// Prints the console lines on stdout; on failure "ERROR[<text>]" on stderr and status 3.

#include "kavrel/startup/self_upgrade.h"
#include "platform/console.h"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    using namespace zelkor;
    if (argc < 2) return 2;
    const bool color = argc > 2 && std::string_view(argv[2]) == "--color";
    platform::Console console({.force_terminal = color, .no_color = !color});
    try {
        kavrel::_self_upgrade(argv[1], console);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ERROR[%s]", error.what());
        return 3;
    }
}
