// The client side of agent-to-agent calls: sends one user message to a remote agent as a
// streamed A2A request and turns every event of the reply into one flat response chunk, or folds
// the whole reply into one merged result.
//
//   auto chunks = A2AConnector::astream_to_agent(card, "What is the weather?", {{"metadata", meta}});
//   while (auto chunk = co_await chunks.next()) show(*chunk);
//   host::JsonObject result = A2AConnector::send_to_agent(card, "What is the weather?");
//
// Options (a JSON object; other keys are ignored): "task_id", "context_id", "metadata" (the
// request's metadata, {} when absent) and "http_kwargs" (the HTTP client's settings: "timeout",
// "connect_timeout", "follow_redirects", "trust_env", "verify", "headers").
//
// Ordinary failures never escape: the stream ends with an error chunk ("status" "error",
// "error_type" "client_side_exception", or "jsonrpc_error" where the server refused the request),
// also for a stream item it cannot read or handle; the one-result calls return an error record.
// That chunk or record is how a failure reaches its caller (and a model reading the answer):
// nothing logs it. Cancellation passes through.
//
// Every streamed piece of an artifact reaches the caller; only a whole chunk that repeats what its
// artifact already holds is dropped (unless it is the artifact's last chunk).
//
// Every call opens one connection of its own and closes it at its end, however the call ends;
// nothing is kept for the next one.
//
// Thread-safe: calls share nothing, so any number may run at once, on any threads; one call's
// stream is read on one loop.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/generator.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/json_rpc.hpp"

namespace tavren_agents::utils {

class MetadataTimeTracker;

// One artifact received over A2A, as the "artifacts" lists of chunks carry it.
struct ArtifactInfo {
  std::optional<std::string> artifact_id;
  std::optional<std::string> name;
  std::optional<std::string> content_type;   // "text" or "file"
  std::optional<std::string> mime_type;
  std::optional<std::string> file_name;
  bool has_file_data = false;
  bool has_file_uri = false;
  std::optional<std::string> file_data;      // base64 text as received
  std::optional<std::string> file_uri;
  std::optional<std::string> description;
  std::optional<std::int64_t> parts;

  // All eleven keys in field order, nulls and false flags included.
  host::JsonObject to_json() const;
  // host::ValidationError naming every value of the wrong type.
  static ArtifactInfo from_json(const host::Json& value);
};

// What one stream has collected of its artifacts.
struct ArtifactTracker {
  std::vector<host::JsonObject> collected_artifacts;   // artifact entries, in order of first arrival
  // Artifact id -> hash of the whole chunk that last set the artifact's content; none once a
  // piece has been appended to it since.
  std::map<std::string, std::string> delivered_hashes;
};

class A2AConnector {
 public:
  static constexpr double FLOAT_EPSILON = 1e-10;

  static host::AsyncGenerator<host::JsonObject> astream_to_agent(::a2a::AgentCard agent_card, host::Json message,
                                                                 host::JsonObject options = {});
  static host::Task<host::JsonObject> asend_to_agent(::a2a::AgentCard agent_card, host::Json message,
                                                     host::JsonObject options = {});
  // Blocking; runs on a loop of its own, inside a running loop on a one-off worker thread. May be
  // called from several threads at once.
  static host::JsonObject send_to_agent(const ::a2a::AgentCard& agent_card, const host::Json& message,
                                        const host::JsonObject& options = {});

  // The steps of the calls above, open for tests and for callers that build on them.

  static ::a2a::SendStreamingMessageRequest _create_streaming_request(const host::Json& message,
                                                                    const host::JsonObject& options);
  static host::JsonObject _create_message_payload(const host::Json& message, const host::Json& task_id = nullptr,
                                                  const host::Json& context_id = nullptr);
  static ArtifactTracker _create_artifact_tracker() { return {}; }
  static host::AsyncGenerator<host::JsonObject> _stream_and_process_messages(
      ::a2a::AgentCard agent_card, ::a2a::SendStreamingMessageRequest request, ArtifactTracker& artifact_tracker,
      MetadataTimeTracker& metadata_time_tracker, host::JsonObject options);
  // One server event: its chunk, or nothing.
  static std::optional<host::JsonObject> _process_stream_chunk(const ::a2a::Event& result,
                                                              ArtifactTracker& artifact_tracker);
  static host::JsonObject _normalize_metadata_enums(const host::JsonObject& response);
  static host::JsonObject _create_error_response(std::string_view error_type, std::string_view message);

  // Status updates, tool progress and plain messages.
  static std::optional<host::JsonObject> _handle_task_state_update(const ::a2a::TaskStatusUpdateEvent& event);
  static host::JsonObject _detect_tool_processing_in_status(const ::a2a::TaskStatusUpdateEvent& event);
  static host::JsonObject _create_tool_processing_result(const std::vector<std::string>& tool_names,
                                                         std::string status_message, host::JsonObject metadata);
  static host::JsonObject _create_tool_processing_response(const ::a2a::TaskStatusUpdateEvent& event,
                                                           const host::JsonObject& tool_detection);
  static std::vector<std::string> _extract_status_message_texts(const ::a2a::TaskStatusUpdateEvent& event);
  static bool _should_filter_completion_message(const ::a2a::TaskStatusUpdateEvent& event,
                                                const std::vector<std::string>& extracted_texts);
  static host::JsonObject _create_status_response(const ::a2a::TaskStatusUpdateEvent& event,
                                                  const std::vector<std::string>& extracted_texts);
  static std::optional<host::JsonObject> _extract_custom_metadata_from_status_message(
      const ::a2a::TaskStatusUpdateEvent& event);
  static std::optional<host::JsonObject> _process_message_object(const ::a2a::Message& res_data);

  // Artifact updates.
  static std::optional<host::JsonObject> _handle_artifact_update_event(const ::a2a::TaskArtifactUpdateEvent& event,
                                                                      ArtifactTracker& artifact_tracker);
  static std::optional<host::JsonObject> _handle_artifact_update(const ::a2a::TaskArtifactUpdateEvent& event);
  // The record of the artifact's id and name, then completed as a text or a file record.
  static host::JsonObject _create_base_artifact_response(const ::a2a::TaskArtifactUpdateEvent& event);
  static host::JsonObject& _create_text_artifact_response(host::JsonObject& artifact_response,
                                                          const std::vector<std::string>& texts);
  // Nothing when the artifact has no file part.
  static std::optional<host::JsonObject> _create_file_artifact_response(const ::a2a::TaskArtifactUpdateEvent& event,
                                                                        host::JsonObject artifact_response);
  // Fills the record's "file_data" or "file_uri" and its "content".
  static void _extract_file_content(const ::a2a::FileContent& file_info, host::JsonObject& artifact_response);
  static bool _process_artifact_collection(const host::JsonObject& artifact_dict, ArtifactTracker& artifact_tracker,
                                           bool is_final_response, bool append);
  static std::string _create_artifact_hash(const host::JsonObject& artifact_response);
  static ArtifactInfo _create_artifact_info(const host::JsonObject& artifact_dict,
                                            const std::optional<std::string>& artifact_name);
  struct ArtifactResponseContent {
    std::string content;
    std::string_view task_state;
    host::JsonArray artifacts;
  };
  static ArtifactResponseContent _determine_artifact_response_content(const host::JsonObject& artifact_dict,
                                                                      const ArtifactTracker& artifact_tracker,
                                                                      bool is_final_response);
  static host::JsonObject _create_artifact_response(const ::a2a::TaskArtifactUpdateEvent& event,
                                                    const std::string& content, std::string_view task_state,
                                                    host::JsonArray response_artifacts, bool is_final_response);
  static host::JsonObject _extract_artifact_metadata(const ::a2a::TaskArtifactUpdateEvent& event,
                                                     const std::string& content, bool is_final_response);

  // Task objects.
  static std::optional<host::JsonObject> _process_task_object(const ::a2a::Task& res_data,
                                                             const std::vector<host::JsonObject>& collected_artifacts);
  static bool _is_task_final_state(::a2a::TaskState state);
  static std::vector<std::string> _extract_text_content(const ::a2a::Task& res_data);
  static host::JsonArray _convert_and_merge_task_artifacts(const ::a2a::Task& res_data,
                                                           const std::vector<host::JsonObject>& collected_artifacts);
  static host::JsonObject _create_task_response(const ::a2a::Task& res_data, const std::string& content,
                                                host::JsonArray all_artifacts, bool is_final);

  // The fold into one result.
  static host::JsonObject _merge_stream_chunk_into_final(const host::JsonObject& chunk, host::JsonObject& final_response);
  static void _handle_chunk_metadata(const host::JsonObject& chunk, host::JsonObject& final_response,
                                     std::optional<host::Json>& last_metadata_time);
  static void _ensure_final_metadata_time(host::JsonObject& final_response,
                                          const std::optional<host::Json>& last_metadata_time);
};

}  // namespace tavren_agents::utils
