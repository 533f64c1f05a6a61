#pragma once
// The deployment hosts built into the program: the user service, the web front end, the agent
// service and the file API of the two deployments ("prod" and "staging"). They are placeholders
// under the reserved ".example" domain; a release build replaces this one header.

#include <string_view>

namespace zelkor::oauth::hosts {

// The maker's web address: the production front-end root, also named in the User-Agent.
inline constexpr std::string_view kMakerWebAddress = "https://zelkor.example";
// Where more usage credit can be bought.
inline constexpr std::string_view kPurchasePageAddress = "https://zelkor.example/pricing";

inline constexpr std::string_view kProdUserServiceHost = "users.zelkor.example";
inline constexpr std::string_view kProdAgentServiceHost = "agent.zelkor.example";
inline constexpr std::string_view kProdFileApiHost = "files.zelkor.example";

inline constexpr std::string_view kStagingUserServiceHost = "users.staging.zelkor.example";
inline constexpr std::string_view kStagingFrontendHost = "staging.zelkor.example";
inline constexpr std::string_view kStagingAgentServiceHost = "agent.staging.zelkor.example";
inline constexpr std::string_view kStagingFileApiHost = "files.staging.zelkor.example";

}  // namespace zelkor::oauth::hosts
