/*
 * Picks the version text from build-time macros: the release tag, else the package version, else
 * "0.0.0".
 */
#include "kavrel/startup/version.h"

#ifndef ZELKOR_RELEASE_TAG
// When the build does not define a macro, it becomes empty and the next source is used.
#define ZELKOR_RELEASE_TAG ""
#endif
#ifndef ZELKOR_PACKAGE_VERSION
#define ZELKOR_PACKAGE_VERSION ""
#endif

namespace zelkor::kavrel {

const std::string_view CLI_RELEASE_TAG = ZELKOR_RELEASE_TAG;
const std::string_view PACKAGE_VERSION = ZELKOR_PACKAGE_VERSION;

std::string compose_version_text(std::string_view release_tag, std::string_view package_version) {
    if (!release_tag.empty()) return std::string(release_tag);
    if (!package_version.empty()) return std::string(package_version);
    return "0.0.0";
}

std::string cli_version_text() {
    return compose_version_text(CLI_RELEASE_TAG, PACKAGE_VERSION);
}

}  // namespace zelkor::kavrel
