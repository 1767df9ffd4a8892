/*
 * Turns the member lists of the header into lookup tables and answers queries on them. Each list
 * expands into a constant array of name and value rows, and an enumerator's number is its index
 * there, so member to text is an array access while text to member is a linear scan. The app map
 * is a further array that pairs `Action` members with pointers to those descriptors.
 */
#include "tavren_agents/tools/constants.hpp"

#include <array>
#include <cstdlib>

#include "host/errors.hpp"

namespace tavren_agents::tools {

std::optional<std::string> read_environment_setting(const char* name) {
  const char* value = std::getenv(name);
  // Tested first because a std::string cannot be built from a null pointer.
  if (!value) return std::nullopt;
  return std::string(value);
}

// Matches the member's name exactly, not its value: "GET_PULL" is found, "get_pull" throws.
const EnumMember& EnumDescriptor::operator[](std::string_view member_name) const {
  for (const EnumMember& member : members)
    if (member.name == member_name) return member;
  throw host::KeyError("'" + std::string(member_name) + "'");
}

#define TAVREN_MEMBER_ROW(member, text) EnumMember{#member, text},
// The header's enum and this array expand the same list, which keeps enumerator and index in step.
// `value` and `member_name` index directly, so they need a listed enumerator. `_from_value`
// returns the first match, so values must be unique within a list.
#define TAVREN_DEFINE_DUVO_ENUM(Type, LIST)                                                         \
  namespace {                                                                                       \
  constexpr EnumMember Type##_members[] = {LIST(TAVREN_MEMBER_ROW)};                                \
  const EnumDescriptor Type##_descriptor{#Type, Type##_members};                                    \
  }                                                                                                 \
  std::string_view value(Type member) noexcept { return Type##_members[static_cast<int>(member)].value; } \
  std::string_view member_name(Type member) noexcept {                                              \
    return Type##_members[static_cast<int>(member)].name;                                           \
  }                                                                                                 \
  Type Type##_from_value(std::string_view text) {                                                   \
    for (std::size_t i = 0; i < std::size(Type##_members); ++i)                                     \
      if (Type##_members[i].value == text) return static_cast<Type>(i);                             \
    throw host::ValueError("'" + std::string(text) + "' is not a valid " #Type);                    \
  }                                                                                                 \
  const EnumDescriptor& descriptor_of(Type) noexcept { return Type##_descriptor; }

TAVREN_DEFINE_DUVO_ENUM(Action, TAVREN_ACTIONS)
TAVREN_DEFINE_DUVO_ENUM(GitHubEndpoint, TAVREN_GITHUB_ENDPOINTS)
TAVREN_DEFINE_DUVO_ENUM(GoogleDriveEndpoint, TAVREN_GOOGLE_DRIVE_ENDPOINTS)
TAVREN_DEFINE_DUVO_ENUM(GoogleDocsEndpoint, TAVREN_GOOGLE_DOCS_ENDPOINTS)
TAVREN_DEFINE_DUVO_ENUM(GoogleEndpoint, TAVREN_GOOGLE_ENDPOINTS)
TAVREN_DEFINE_DUVO_ENUM(TwitterEndpoint, TAVREN_TWITTER_ENDPOINTS)
TAVREN_DEFINE_DUVO_ENUM(GoogleMailEndpoint, TAVREN_GOOGLE_MAIL_ENDPOINTS)

#undef TAVREN_DEFINE_DUVO_ENUM
#undef TAVREN_MEMBER_ROW

namespace {

// Rows follow the declaration order of `Action`, which the tests check by index. A new app needs a
// row here and a larger array size. The Google Docs enumeration has no row because no `Action`
// member stands for it.
const std::array<ActionEndpointMap::Table::Entry, 5> action_endpoints{{
    {Action::GITHUB, &descriptor<GitHubEndpoint>()},
    {Action::GOOGLE, &descriptor<GoogleEndpoint>()},
    {Action::GOOGLE_DRIVE, &descriptor<GoogleDriveEndpoint>()},
    {Action::GOOGLE_MAIL, &descriptor<GoogleMailEndpoint>()},
    {Action::TWITTER, &descriptor<TwitterEndpoint>()},
}};

}  // namespace

// Holds no data of its own; its methods read the array above.
const ActionEndpointMap::Table ActionEndpointMap::MAP{};

const EnumDescriptor& ActionEndpointMap::Table::at(Action action) const {
  for (const Entry& entry : action_endpoints)
    if (entry.first == action) return *entry.second;
  // Reports the number, not a name, since the value may be no listed member: 99 gives
  // "Action(99)".
  throw host::KeyError("Action(" + std::to_string(static_cast<int>(action)) + ")");
}

bool ActionEndpointMap::Table::contains(Action action) const noexcept {
  for (const Entry& entry : action_endpoints)
    if (entry.first == action) return true;
  return false;
}

// The span views a static array, so callers may keep it, and the pointers in it, while the program
// runs.
std::span<const ActionEndpointMap::Table::Entry> ActionEndpointMap::Table::entries() const noexcept {
  return action_endpoints;
}

}  // namespace tavren_agents::tools
