// The answer: streamed text as one growing text artifact, the final response that closes it and
// completes the task, and the error event that fails it.
#include <fmt/format.h>

#include <utility>

#include "host/errors.hpp"
#include "platform/a2a/events.hpp"
#include "platform/a2a/helpers.hpp"
#include "tavren_agents/a2a/server/base_executor.hpp"
#include "tavren_agents/a2a/server/base_executor_internal.hpp"

namespace tavren_agents::a2a::server {

namespace {
constexpr std::string_view kStreamingArtifactName = "streaming_response";
constexpr std::string_view kFinalArtifactName = "final_response";
constexpr std::string_view kAnswerDescription = "Streaming response from the agent.";
// What the graph agents' stream closes with when no final response came (an empty answer, a
// model that stopped for its length): it marks the end of the stream, it is not an answer.
constexpr std::string_view kStreamFinishedPlaceholder = "Stream finished.";
// What a graph agent's run answers when its final state holds no answer (a run stopped at its
// last step): the run failed to answer, and its task ends failed with this text.
constexpr std::string_view kNoAnswerText = "Error: Could not extract output from agent's final state.";
}  // namespace

host::Task<void> BaseA2AExecutor::_send_content_as_artifact(std::string content, ::a2a::EventQueue& event_queue,
                                                            std::string task_id, std::string context_id) {
  std::string name(kStreamingArtifactName);
  std::optional<host::JsonObject> no_metadata;
  co_await _send_content_as_artifact(std::move(content), event_queue, std::move(task_id), std::move(context_id), true,
                                     false, std::move(name), std::move(no_metadata));
}

host::Task<void> BaseA2AExecutor::_send_content_as_artifact(std::string content, ::a2a::EventQueue& event_queue,
                                                            std::string task_id, std::string context_id, bool append,
                                                            bool last_chunk, std::string artifact_name,
                                                            std::optional<host::JsonObject> metadata) {
  try {
    ::a2a::Artifact artifact =
        ::a2a::new_text_artifact(artifact_name, std::move(content), std::string(kAnswerDescription));
    bool first_piece = true;
    {
      const std::lock_guard maps_lock(_task_maps_mutex);
      auto known = _streaming_artifact_ids.find(task_id);
      first_piece = known == _streaming_artifact_ids.end();
      if (!first_piece) artifact.artifact_id = known->second;
    }
    const std::string artifact_id = artifact.artifact_id;
    ::a2a::TaskArtifactUpdateEvent event;
    event.append = append;
    event.context_id = std::move(context_id);
    event.task_id = task_id;
    event.last_chunk = last_chunk;
    event.artifact = std::move(artifact);
    event.metadata = std::move(metadata);
    co_await event_queue.enqueue_event(::a2a::Event(std::move(event)));
    // Only an id the client has seen may be appended to.
    if (first_piece) {
      const std::lock_guard maps_lock(_task_maps_mutex);
      _streaming_artifact_ids.emplace(task_id, artifact_id);
    }
    detail::base_executor_logger().debug("Sent content as artifact: {} (append={}, lastChunk={})", artifact_name,
                                         detail::py_bool(append), detail::py_bool(last_chunk));
  } catch (const std::exception& e) {
    host::LogOptions options;
    options.exc_info = std::current_exception();
    detail::base_executor_logger().error(std::move(options), "Failed to send content as artifact: {}", e.what());
  }
}

host::Task<bool> BaseA2AExecutor::_handle_content_chunk_event(const types::A2AEvent& chunk,
                                                              ::a2a::EventQueue& event_queue,
                                                              const std::string& task_id,
                                                              const std::string& context_id,
                                                              host::JsonObject final_metadata) {
  std::string content = detail::event_content(chunk);
  bool first = true;
  {
    const std::lock_guard maps_lock(_task_maps_mutex);
    first = !_streaming_artifacts.count(task_id);
  }
  _apply_cumulative_time(task_id, &final_metadata);
  std::string piece = content;
  std::string name(kStreamingArtifactName);
  co_await _send_content_as_artifact(std::move(piece), event_queue, task_id, context_id, !first, false,
                                     std::move(name), std::move(final_metadata));
  // A piece that never reached the client opens nothing: the next one starts the artifact.
  const std::lock_guard maps_lock(_task_maps_mutex);
  if (_streaming_artifact_ids.count(task_id)) {
    _streaming_artifacts[task_id] = true;
    // Text after an error the run went on from is its answer: the error no longer decides.
    if (!content.empty()) reported_errors_.erase(task_id);
    streamed_answers_[task_id] += content;
  }
  co_return false;
}

host::Task<bool> BaseA2AExecutor::_handle_final_response_event(const types::A2AEvent& chunk,
                                                               ::a2a::TaskUpdater& updater,
                                                               ::a2a::EventQueue& event_queue,
                                                               const std::string& task_id,
                                                               const std::string& context_id,
                                                               host::JsonObject final_metadata) {
  std::string content = detail::event_content(chunk);
  if (content == kNoAnswerText) co_return co_await _handle_error_event(chunk, updater, task_id, context_id);
  bool streamed = false;
  std::string streamed_answer;
  {
    const std::lock_guard maps_lock(_task_maps_mutex);
    streamed = _streaming_artifacts.count(task_id) > 0;
    if (auto found = streamed_answers_.find(task_id); found != streamed_answers_.end()) streamed_answer = found->second;
  }
  // The closing placeholder is never the answer: after streamed pieces the pieces are, and they
  // close the artifact; without any the run gave no answer, and the task has no answer artifact.
  const bool placeholder = content == kStreamFinishedPlaceholder;
  const bool placeholder_after_pieces = placeholder && streamed;
  if (placeholder) content = placeholder_after_pieces ? std::move(streamed_answer) : std::string();
  if (!content.empty() || placeholder_after_pieces) {
    _apply_cumulative_time(task_id, &final_metadata);
    // The final text is the whole answer: it replaces the streamed pieces rather than being
    // appended after them, so the client holds the answer once.
    std::string name(streamed ? kStreamingArtifactName : kFinalArtifactName);
    host::JsonObject piece_metadata = final_metadata;
    co_await _send_content_as_artifact(std::move(content), event_queue, task_id, context_id, false, true,
                                       std::move(name), std::move(piece_metadata));
  }
  StatusUpdateParams params;
  params.metadata = std::move(final_metadata);
  params.final = true;
  params.task_id = task_id;
  params.context_id = context_id;
  ::a2a::Message done = ::a2a::new_agent_text_message("Task completed successfully.", context_id, task_id);
  co_await _update_status(updater, ::a2a::TaskState::completed, std::move(done), std::move(params));
  co_return true;
}

host::Task<bool> BaseA2AExecutor::_handle_error_event(const types::A2AEvent& chunk, ::a2a::TaskUpdater& updater,
                                                      const std::string& task_id, const std::string& context_id) {
  StatusUpdateParams params;
  params.final = true;
  ::a2a::Message reason = ::a2a::new_agent_text_message(detail::event_content(chunk), context_id, task_id);
  co_await _update_status(updater, ::a2a::TaskState::failed, std::move(reason), std::move(params));
  co_return true;
}

}  // namespace tavren_agents::a2a::server
