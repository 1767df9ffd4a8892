// What the connector-platform tools share: the platform's connection settings (read from the
// environment once, when the program loads), the attempt count of its module listing and tool
// generation, and its vocabulary of apps (`Action`) and endpoint names per app.
//
// The apps and endpoints are enum classes: a member is not its text, and members of two
// enumerations never compare equal. `value(member)` is the text a platform call passes;
// `member_name(member)` the member's own name. `ActionEndpointMap::MAP` leads from an `Action`
// member to the descriptor of its endpoint enumeration (members in order, names and values).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavren_agents::tools {

// An environment variable as it stands: absent when unset, "" when set empty.
std::optional<std::string> read_environment_setting(const char* name);

inline const std::optional<std::string> DUVO_API_BASE_URL = read_environment_setting("DUVO_API_BASE_URL");
inline const std::optional<std::string> DUVO_API_KEY = read_environment_setting("DUVO_API_KEY");
inline constexpr int DUVO_FETCH_MAX_RETRIES = 3;

#define TAVREN_COMMON_ENDPOINTS(X)                 \
  X(INTEGRATIONS, "integrations")                  \
  X(USER_HAS_INTEGRATION, "integration-exists")    \
  X(SUCCESS_AUTHORIZE_CALLBACK, "success-authorize-callback")

#define TAVREN_ACTIONS(X)              \
  X(GITHUB, "github")                  \
  X(GOOGLE, "google")                  \
  X(GOOGLE_DRIVE, "google_drive")      \
  X(GOOGLE_MAIL, "google_mail")        \
  X(TWITTER, "twitter")

#define TAVREN_GITHUB_ENDPOINTS(X)                                                \
  TAVREN_COMMON_ENDPOINTS(X)                                                      \
  X(CREATE_ISSUE_HANDLER, "create_issue")                                         \
  X(GET_ISSUE_HANDLER, "get_issue")                                               \
  X(LIST_ISSUES, "list_issues")                                                   \
  X(LIST_ISSUES_COMMENTS, "list_issues_comments")                                 \
  X(SEARCH_ALL_ISSUES, "search_issues")                                           \
  X(GET_COMMITS, "list_commits")                                                  \
  X(SEARCH_COMMITS, "search_commits")                                             \
  X(GET_COLLABORATORS, "list_collaborators")                                      \
  X(GET_RELEASES, "list_releases")                                                \
  X(GET_CONTRIBUTORS, "list_contributors")                                        \
  X(GET_LANGUAGES, "list_languages")                                              \
  X(SEARCH_CONTRIBUTIONS, "search_contributions")                                 \
  X(LIST_PULL_REQUESTS, "list_pull_requests")                                     \
  X(SEARCH_PR, "search_pull_requests")                                            \
  X(GET_PULL, "get_pull")                                                         \
  X(GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES, "get_all_contributor_commit_activities") \
  X(GET_COMMIT_ACTIVITY, "get_the_last_year_of_commit_activity")                  \
  /* The trailing space is what the platform has always been sent. */            \
  X(GET_WEEKLY_COMMIT_COUNTS, "get_weekly_commit_count ")                         \
  X(GET_USER_CONTRIBUTION_STATISTICS, "get_user_contribution_statistics")         \
  X(LIST_PROJECT_ITEMS, "list_project_items")                                     \
  X(LIST_PROJECTS, "list_projects")

#define TAVREN_GOOGLE_DRIVE_ENDPOINTS(X)                               \
  TAVREN_COMMON_ENDPOINTS(X)                                           \
  X(SEARCH_FILES, "search_files")                                      \
  X(GET_FILE, "get_file")                                              \
  X(CREATE_FILE, "create_file")                                        \
  X(CREATE_FOLDER, "create_folder")                                    \
  X(UPDATE_FILE, "update_file")                                        \
  X(UPDATE_FOLDER, "update_folder")                                    \
  X(COPY_FILE, "copy_file")                                            \
  X(DELETE_FILE, "delete_file")                                        \
  X(SUMMARIZE_FOLDER_FILES_BY_TYPE, "summarize_folder_files_by_type")  \
  X(SUMMARIZE_TOTAL_FILES_BY_TYPE, "summarize_total_files_by_type")    \
  X(RECENT_FILES, "list_recent_files_from_yesterday")                  \
  X(CREATE_PERMISSION, "create_permission")                            \
  X(LIST_PERMISSIONS, "list_permissions")                              \
  X(GET_PERMISSION, "get_permission")                                  \
  X(UPDATE_PERMISSION, "update_permission")                            \
  X(DELETE_PERMISSION, "delete_permission")                            \
  X(DOWNLOAD_FILE, "download_file")

#define TAVREN_GOOGLE_DOCS_ENDPOINTS(X)                    \
  TAVREN_COMMON_ENDPOINTS(X)                               \
  X(GET_DOCUMENT, "get_document")                          \
  X(LIST_DOCUMENTS, "list_documents")                      \
  X(CREATE_DOCUMENT, "create_document")                    \
  X(UPDATE_DOCUMENT, "update_document")                    \
  X(COPY_CONTENT, "copy_content")                          \
  X(UPDATE_DOCUMENT_MARKDOWN, "update_document_markdown")  \
  X(LIST_COMMENTS, "list_comments")                        \
  X(SUMMARIZE_COMMENTS, "summarize_comments")

#define TAVREN_GOOGLE_ENDPOINTS(X) \
  TAVREN_COMMON_ENDPOINTS(X)       \
  X(USERINFO, "userinfo")

#define TAVREN_TWITTER_ENDPOINTS(X) \
  TAVREN_COMMON_ENDPOINTS(X)        \
  X(SEARCH, "tweet_search")         \
  X(GET_TWEETS, "get_tweets")       \
  X(GET_THREAD, "get_thread")       \
  X(GET_USERS, "get_users")

#define TAVREN_GOOGLE_MAIL_ENDPOINTS(X)        \
  TAVREN_COMMON_ENDPOINTS(X)                   \
  X(CREATE_DRAFT, "create_draft")              \
  X(LIST_DRAFTS, "list_drafts")                \
  X(SEND_DRAFT, "send_draft")                  \
  X(GET_DRAFT, "get_draft")                    \
  X(MODIFY_DRAFT, "modify_draft")              \
  X(LIST_LABELS, "list_labels")                \
  X(LABEL_STATS, "label_stats")                \
  X(GET_LABEL_DETAILS, "get_label_details")    \
  X(CREATE_LABELS, "create_labels")            \
  X(MODIFY_LABELS, "modify_labels")            \
  X(DELETE_LABELS, "delete_labels")            \
  X(SEND_EMAIL, "send_email")                  \
  X(LIST_EMAILS, "list_emails")                \
  X(GET_EMAIL_DETAILS, "get_email_details")    \
  X(MODIFY_EMAIL, "modify_email")              \
  X(DELETE_EMAIL, "delete_email")              \
  X(TRASH_EMAIL, "trash_email")                \
  X(UNTRASH_EMAIL, "untrash_email")            \
  X(LIST_THREADS, "list_threads")              \
  X(THREAD_DETAILS, "thread_details")          \
  X(MODIFY_THREAD, "modify_thread")            \
  X(GET_AUTO_REPLY, "get_auto_reply")          \
  X(SET_AUTO_REPLY, "set_auto_reply")          \
  X(GET_ATTACHMENT, "get_attachment")          \
  X(USERINFO, "userinfo")

// One member of an enumeration, as data.
struct EnumMember {
  std::string_view name;
  std::string_view value;
};

// An enumeration as a whole: its name and its members in order.
struct EnumDescriptor {
  std::string_view name;
  std::span<const EnumMember> members;

  // host::KeyError for a name that is no member.
  const EnumMember& operator[](std::string_view member_name) const;
  std::size_t size() const noexcept { return members.size(); }
};

#define TAVREN_ENUM_MEMBER(member, text) member,
#define TAVREN_DECLARE_DUVO_ENUM(Type, LIST)                                              \
  enum class Type { LIST(TAVREN_ENUM_MEMBER) };                                           \
  std::string_view value(Type member) noexcept;                                           \
  std::string_view member_name(Type member) noexcept;                                     \
  /* The member whose value is `text`; host::ValueError when there is none. */           \
  Type Type##_from_value(std::string_view text);                                          \
  const EnumDescriptor& descriptor_of(Type) noexcept;

TAVREN_DECLARE_DUVO_ENUM(Action, TAVREN_ACTIONS)
TAVREN_DECLARE_DUVO_ENUM(GitHubEndpoint, TAVREN_GITHUB_ENDPOINTS)
TAVREN_DECLARE_DUVO_ENUM(GoogleDriveEndpoint, TAVREN_GOOGLE_DRIVE_ENDPOINTS)
TAVREN_DECLARE_DUVO_ENUM(GoogleDocsEndpoint, TAVREN_GOOGLE_DOCS_ENDPOINTS)
TAVREN_DECLARE_DUVO_ENUM(GoogleEndpoint, TAVREN_GOOGLE_ENDPOINTS)
TAVREN_DECLARE_DUVO_ENUM(TwitterEndpoint, TAVREN_TWITTER_ENDPOINTS)
TAVREN_DECLARE_DUVO_ENUM(GoogleMailEndpoint, TAVREN_GOOGLE_MAIL_ENDPOINTS)

#undef TAVREN_DECLARE_DUVO_ENUM
#undef TAVREN_ENUM_MEMBER

// The descriptor of an enumeration by its type: descriptor<GitHubEndpoint>().
template <class E>
const EnumDescriptor& descriptor() noexcept {
  return descriptor_of(E{});
}

// From each app to its endpoint enumeration. Keyed by the `Action` members themselves: there is
// no lookup by an app's text.
class ActionEndpointMap {
 public:
  class Table {
   public:
    using Entry = std::pair<Action, const EnumDescriptor*>;
    // host::KeyError for an app without an entry.
    const EnumDescriptor& at(Action action) const;
    const EnumDescriptor& operator[](Action action) const { return at(action); }
    bool contains(Action action) const noexcept;
    std::span<const Entry> entries() const noexcept;
    std::size_t size() const noexcept { return entries().size(); }
  };
  static const Table MAP;
};

}  // namespace tavren_agents::tools
