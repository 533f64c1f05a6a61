#pragma once
// The program's version text, printed by `zelkor --version`.

#include <string>
#include <string_view>

namespace zelkor::kavrel {

// The package that ships zelkor (also what self-upgrade installs).
inline constexpr std::string_view PACKAGE_NAME = "zelkor_cli";

// The release tag compiled in from the build (CMake cache variable ZELKOR_RELEASE_TAG); may be
// empty.
extern const std::string_view CLI_RELEASE_TAG;

// The version of the package this build belongs to; may be empty.
extern const std::string_view PACKAGE_VERSION;

// `release_tag` when not empty, else `package_version` when not empty, else "0.0.0".
std::string compose_version_text(std::string_view release_tag, std::string_view package_version);

// compose_version_text(CLI_RELEASE_TAG, PACKAGE_VERSION).
std::string cli_version_text();

}  // namespace zelkor::kavrel
