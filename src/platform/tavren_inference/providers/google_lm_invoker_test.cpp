// The generateContent invoker against a loopback fake, with an API key and with a service account
// whose JWT the fake token endpoint verifies.
#include "platform/tavren_inference/providers/google_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "host/codec.hpp"
#include "net/url.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/providers/testing/fake_provider.hpp"
#include "platform/tavren_inference/providers/testing/rsa_key.hpp"
#include "platform/tavren_inference/providers/google_service_account.hpp"

namespace tavren_inference::providers {
namespace {

using testing::EventRecorder;
using testing::FakeProvider;
using testing::RsaKey;
using testing::with_fake;

// The whole-answer route, taken by calls without an event emitter; the streaming tests spell out
// the streamGenerateContent route instead.
const std::string kGenerate = "POST /v1beta/models/gemini-2.5-flash:generateContent";

// Sets only base_url, which points the invoker at the loopback fake. Everything else keeps its
// default, and a test that needs hyperparameters or analytics adds them to the returned config.
LMInvokerConfig config_without_retry_settings(const FakeProvider& fake) {
  LMInvokerConfig config;
  config.extra["base_url"] = fake.base_url();
  return config;
}

// One round trip checked in both directions: the reply's function call becomes a ToolCall, and a
// thread with a system prompt, a past call and its result becomes the request body.
TEST(GoogleLMInvoker, SendsContentsAndFunctionResponsesAndReadsFunctionCalls) {
  with_fake(kGenerate, [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_json(host::parse_json(R"({"candidates":[{"content":{"role":"model","parts":[
        {"functionCall":{"name":"add","args":{"a":3}}}]},"finishReason":"STOP"}],
        "usageMetadata":{"promptTokenCount":14,"candidatesTokenCount":2,"totalTokenCount":16}})"));
    LMInvokerConfig config = config_without_retry_settings(fake);
    // The neutral name max_tokens has to reach the service as maxOutputTokens, while temperature
    // keeps its name; both end up inside generationConfig.
    config.default_hyperparameters = host::JsonObject{{"temperature", 0.5}, {"max_tokens", 64}};
    auto invoker = build_lm_invoker("google/gemini-2.5-flash", "g-key", config);
    // A tool's JSON Schema as an MCP server gives it, which the OpenAPI subset of "parameters"
    // refuses; a tool without arguments has no schema to send.
    const host::JsonObject schema = host::parse_json_object(R"({"$schema":"https://json-schema.org/draft/2020-12/schema",
        "type":"object","properties":{"a":{"$ref":"#/$defs/n"},"mode":{"const":"exact"},"extra":{"type":"object"}},
        "required":["a"],"additionalProperties":false,"$defs":{"n":{"type":"integer"}}})");
    // The empty schema of "now" must leave parametersJsonSchema out of its declaration altogether,
    // not send an empty object.
    invoker->set_tool_definitions({{"add", "Adds", schema}, {"now", "Tells the time", {}}});
    // The result names its call only by the id "c1". The functionResponse also needs the
    // function's name, so the invoker has to look up "add" from the earlier call in the same
    // thread.
    std::vector<Message> messages{Message::system("Sys."), Message::user("Add"),
                                  Message::assistant(std::vector<ToolCall>{{"c1", "add", {{"a", 1}}}}),
                                  Message::user(std::vector<ToolResult>{{"c1", 1}})};
    LMOutput out = co_await invoker->invoke(messages);
    // The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow, so a
    // check that later lines depend on is written as ADD_FAILURE and co_return.
    if (out.tool_calls.size() != 1) {
      ADD_FAILURE();
      co_return;
    }
    EXPECT_EQ(out.tool_calls[0].name, "add");
    EXPECT_EQ(out.tool_calls[0].args, (host::JsonObject{{"a", 3}}));
    // Input and output tokens are 14 and 2, from promptTokenCount and candidatesTokenCount; the
    // total of 16 is not kept.
    EXPECT_EQ(out.token_usage, (TokenUsage{14, 2}));
    EXPECT_EQ(fake.requests().at(0).header("x-goog-api-key"), "g-key");
    // The whole body is compared, so a stray field fails the test as surely as a missing one. The
    // bare result 1 is wrapped as {"result":1}, because the service takes an object as the
    // response.
    EXPECT_EQ(fake.body(0), host::parse_json(R"({"contents":[
        {"role":"user","parts":[{"text":"Add"}]},
        {"role":"model","parts":[{"functionCall":{"name":"add","args":{"a":1},"id":"c1"}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"add","response":{"result":1},"id":"c1"}}]}],
        "systemInstruction":{"parts":[{"text":"Sys."}]},
        "tools":[{"functionDeclarations":[{"name":"add","description":"Adds","parametersJsonSchema":)" +
        host::to_json_text(schema) + R"(},{"name":"now","description":"Tells the time"}]}],
        "generationConfig":{"temperature":0.5,"maxOutputTokens":64}})"));
  });
}

// A turn of two parallel calls, sent back as the agents send it: the calls in one message, their
// results one message each. The service wants the signature back on the call that carried it and
// the two responses in one content.
TEST(GoogleLMInvoker, SendsBackTheSignatureOfAParallelTurnAndAnswersItInOneContent) {
  with_fake(kGenerate, [](FakeProvider& fake) -> host::Task<void> {
    // Only the first call carries a signature and neither has an id, so the reply covers both a
    // signature kept with its own part and calls that need ids made for them.
    fake.reply_json(host::parse_json(R"({"candidates":[{"content":{"role":"model","parts":[
        {"functionCall":{"name":"weather","args":{"city":"Paris"}},"thoughtSignature":"c2lnLUE="},
        {"functionCall":{"name":"weather","args":{"city":"Rome"}}}]},"finishReason":"STOP"}]})"));
    fake.reply_json(host::parse_json(R"({"candidates":[{"content":{"parts":[{"text":"Sunny in both."}]},"finishReason":"STOP"}]})"));
    auto invoker = build_lm_invoker("google/gemini-2.5-flash", "g-key", config_without_retry_settings(fake));
    std::vector<Message> messages{Message::user("Weather in Paris and Rome?")};
    LMOutput first = co_await invoker->invoke(messages);
    if (first.tool_calls.size() != 2) {
      ADD_FAILURE() << first.tool_calls.size();
      co_return;
    }
    EXPECT_EQ(first.tool_calls[0].thought_signature, "c2lnLUE=");
    // A call without a signature holds an empty string, and the request compared below then has no
    // thoughtSignature key on that part.
    EXPECT_EQ(first.tool_calls[1].thought_signature, "");
    messages.push_back(Message::assistant(first.tool_calls));
    // These ids were made by the invoker, as the reply gave none. They still tie each result to
    // its call inside the thread, though the expected request shows no id.
    messages.push_back(Message::user(std::vector<ToolResult>{{first.tool_calls[0].id, "sunny"}}));
    messages.push_back(Message::user(std::vector<ToolResult>{{first.tool_calls[1].id, "sunny"}}));
    EXPECT_EQ((co_await invoker->invoke(messages)).response, "Sunny in both.");
    // Four messages become three contents: the user's question, the model's two calls, and both
    // results merged because their messages are consecutive and share the user role.
    EXPECT_EQ(fake.body(1).at("contents"), host::parse_json(R"([
        {"role":"user","parts":[{"text":"Weather in Paris and Rome?"}]},
        {"role":"model","parts":[{"functionCall":{"name":"weather","args":{"city":"Paris"}},"thoughtSignature":"c2lnLUE="},
                                 {"functionCall":{"name":"weather","args":{"city":"Rome"}}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"weather","response":{"result":"sunny"}}},
                                {"functionResponse":{"name":"weather","response":{"result":"sunny"}}}]}])"));
  });
}

// Two rounds of two parallel calls of one function, whose results come back in reverse (the
// tools node hands them on as they finish). The service pairs responses with calls by their
// order, or by id where it gave ids: the responses go in the order of the calls, each under the
// id the model gave its call. Calls it left unnamed get ids of their own, unique in the thread,
// which the service never sees.
TEST(GoogleLMInvoker, AnswersParallelCallsInTheirOrderUnderIdsUniqueInTheThread) {
  // The same conversation runs once with ids from the model and once without; only the checks on
  // ids differ between the two runs.
  for (const bool model_ids : {true, false}) {
    SCOPED_TRACE(model_ids ? "the model names its calls" : "the model names no call");
    with_fake(kGenerate, [&](FakeProvider& fake) -> host::Task<void> {
      // Builds one functionCall part. The id is passed in both runs but written only when the
      // model is meant to name its calls.
      auto call_part = [&](const char* city, const char* id) {
        host::JsonObject call{{"name", "weather"}, {"args", {{"city", city}}}};
        if (model_ids) call["id"] = id;
        return host::Json{{"functionCall", std::move(call)}};
      };
      // Wraps parts as a complete answer with one candidate that ended with STOP.
      auto answer = [](host::JsonArray parts) {
        return host::Json{{"candidates", host::JsonArray{{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                                          {"finishReason", "STOP"}}}}};
      };
      // Both rounds ask for the same function with the same arguments, so an id derived from the
      // name, the arguments or the position within a turn would repeat in round two.
      fake.reply_json(answer({call_part("Paris", "fc-1"), call_part("London", "fc-2")}));
      fake.reply_json(answer({call_part("Paris", "fc-3"), call_part("London", "fc-4")}));
      auto invoker = build_lm_invoker("google/gemini-2.5-flash", "g-key", config_without_retry_settings(fake));
      std::vector<Message> messages{Message::user("Weather in Paris and London?")};
      std::vector<std::string> ids;
      for (int round = 0; round < 2; ++round) {
        LMOutput out = co_await invoker->invoke(messages);
        if (out.tool_calls.size() != 2) {
          ADD_FAILURE() << out.tool_calls.size();
          co_return;
        }
        for (const auto& call : out.tool_calls) ids.push_back(call.id);
        messages.push_back(Message::assistant(out.tool_calls));
        // London is the second call but its result is added first. A request that merely followed
        // message order would put the rain under Paris.
        messages.push_back(Message::user(std::vector<ToolResult>{{out.tool_calls[1].id, "rain in London"}}));
        messages.push_back(Message::user(std::vector<ToolResult>{{out.tool_calls[0].id, "sun in Paris"}}));
      }
      // Two rounds of two calls must give four different ids, whether they came from the model or
      // were made by the invoker.
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
      if (model_ids) {
        EXPECT_EQ(ids, (std::vector<std::string>{"fc-1", "fc-2", "fc-3", "fc-4"}));
      }
      // The third call is made for its request, which carries the whole thread with both rounds of
      // results; its answer is not looked at.
      fake.reply_json(answer({host::Json{{"text", "Sunny in Paris, rainy in London."}}}));
      (void)co_await invoker->invoke(messages);
      const host::JsonObject sent = fake.body(2);
      const host::JsonArray& contents = sent.at("contents").as_array();
      // The thread has seven messages: one question, then three per round. Merging each round's
      // two results leaves 1 + 2 * 2 = 5 contents, and the indexing below relies on that.
      if (contents.size() != 5) {
        ADD_FAILURE() << host::to_json_text(contents);
        co_return;
      }
      for (std::size_t round = 0; round < 2; ++round) {
        // Content 0 is the question, so round 0 has its calls at 1 and its responses at 2, and
        // round 1 has them at 3 and 4.
        const auto& calls = contents[1 + 2 * round].at("parts").as_array();
        const auto& responses = contents[2 + 2 * round].at("parts").as_array();
        for (std::size_t i = 0; i < 2; ++i) {
          const host::JsonObject& call = calls[i].at("functionCall").as_object();
          const host::JsonObject& response = responses[i].at("functionResponse").as_object();
          EXPECT_EQ(response.at("name"), "weather");
          // Position 0 must hold Paris again, although its result was added last.
          EXPECT_EQ(response.at("response").at("result"), i == 0 ? "sun in Paris" : "rain in London");
          if (model_ids) {
            // The ids were collected in call order, two per round: round 1 with i = 0 reads
            // ids[2], which is "fc-3". Call and response must carry the same one.
            EXPECT_EQ(call.at("id"), host::Json(ids[2 * round + i]));
            EXPECT_EQ(response.at("id"), host::Json(ids[2 * round + i]));
          } else {
            // Ids made by the invoker stay out of both sides of the exchange, so here the service
            // can pair them by order alone.
            EXPECT_FALSE(call.contains("id"));
            EXPECT_FALSE(response.contains("id"));
          }
        }
      }
    });
  }
}

// A refused prompt, and answers that end with no content for a reason other than an ordinary
// stop, are errors that name the reason, whole or streamed.
TEST(GoogleLMInvoker, ABlockedPromptOrAnAnswerWithoutContentNamesTheReason) {
  // One reply and the error it must lead to. `stream` picks both the route and the form of the
  // reply, and an empty `error` means the call must succeed.
  struct Case {
    const char* name;
    bool stream;
    std::string reply;
    std::string error;
  };
  // The error text is compared in full. Where the service adds a finishMessage it follows the
  // reason in parentheses, so the malformed call's text ends in a bracket that belongs to the
  // error, not to the message. The last case guards the other side: no content with STOP is an
  // empty answer, not a failure.
  const std::vector<Case> cases = {
      {"blocked prompt", false, R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]},"usageMetadata":{"promptTokenCount":7}})",
       "Google blocked the prompt: blockReason SAFETY"},
      {"blocked prompt, streamed", true, R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})",
       "Google blocked the prompt: blockReason PROHIBITED_CONTENT"},
      {"safety finish", false, R"({"candidates":[{"finishReason":"SAFETY","safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT","probability":"HIGH"}]}]})",
       "Google returned no answer: finishReason SAFETY"},
      {"malformed call, streamed", true,
       R"({"candidates":[{"content":{"role":"model"},"finishReason":"MALFORMED_FUNCTION_CALL","finishMessage":"Malformed function call: print(x"}]})",
       "Google returned no answer: finishReason MALFORMED_FUNCTION_CALL (Malformed function call: print(x)"},
      {"an ordinary stop with nothing to say is an answer", false, R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = c.stream ? "POST /v1beta/models/gemini-2.5-flash:streamGenerateContent" : kGenerate;
    with_fake(route, [&](FakeProvider& fake) -> host::Task<void> {
      if (c.stream)
        fake.reply_sse({c.reply});
      else
        fake.reply_json(host::parse_json(c.reply));
      auto invoker = build_lm_invoker("google/gemini-2.5-flash", "g-key", config_without_retry_settings(fake));
      std::vector<Message> messages{Message::user("hi")};
      auto recorder = std::make_shared<EventRecorder>();
      // The emitter alone decides between the two endpoints: with one the invoker streams, with
      // null it asks for the whole answer.
      std::shared_ptr<tavren_core::EventEmitter> emitter = c.stream ? EventRecorder::emitter(recorder) : nullptr;
      EXPECT_EQ(co_await testing::error_of(invoker->invoke(messages, emitter)), c.error);
    });
  }
}

// The text is split across two events, and only the last one brings the finish reason and the
// usage, so the output has to be gathered over the whole stream.
TEST(GoogleLMInvoker, StreamsServerSentPieces) {
  with_fake("POST /v1beta/models/gemini-2.5-flash:streamGenerateContent", [](FakeProvider& fake) -> host::Task<void> {
    fake.reply_sse({R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}]})",
                    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"lo"}]},"finishReason":"STOP"}],
                        "usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})"});
    auto invoker = build_lm_invoker("google/gemini-2.5-flash", "g-key", config_without_retry_settings(fake));
    auto recorder = std::make_shared<EventRecorder>();
    std::vector<Message> messages{Message::user("hi")};
    LMOutput out = co_await invoker->invoke(messages, EventRecorder::emitter(recorder));
    EXPECT_EQ(out.response, "Hello");
    // Each piece reaches the listener as it was sent, while the response above holds them joined.
    EXPECT_EQ(recorder->chunks(), (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(out.token_usage, (TokenUsage{3, 2}));
    // Without alt=sse the service streams a JSON array, which a reader of server-sent events
    // cannot use.
    EXPECT_EQ(fake.requests().at(0).query.at("alt"), "sse");
  });
}

// Only STOP is turned into the lower-case "stop"; other reasons pass through as the service wrote
// them. SAFETY is no error here because the answer has text, unlike the case above that has none.
TEST(GoogleLMInvoker, ReportsAnOrdinaryEndOfTurnAsStop) {
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"STOP", "stop"}, {"MAX_TOKENS", "MAX_TOKENS"}, {"SAFETY", "SAFETY"}};
  for (const auto& [given, reported] : reasons) {
    SCOPED_TRACE(given);
    with_fake("POST /v1beta/models/gemini-2.5-flash:streamGenerateContent", [&](FakeProvider& fake) -> host::Task<void> {
      fake.reply_sse({R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]},"finishReason":")" +
                      given + R"("}]})"});
      LMInvokerConfig config = config_without_retry_settings(fake);
      // The recorder's analytics are read below, so the config has to switch them on.
      config.output_analytics = true;
      auto invoker = build_lm_invoker("google/gemini-2.5-flash", "g-key", config);
      auto recorder = std::make_shared<EventRecorder>();
      std::vector<Message> messages{Message::user("hi")};
      LMOutput out = co_await invoker->invoke(messages, EventRecorder::emitter(recorder));
      // The reason must be the same in the analytics event and in the returned output.
      EXPECT_EQ(recorder->output_analytics().at("finish_reason"), host::Json(reported));
      EXPECT_EQ(out.finish_reason, reported);
    });
  }
}

// Restores the padding that a JWT leaves out, for a decoder given padded text: 6 characters get
// two "=" to make 8, and a length already divisible by 4 gets none.
std::string unpadded_base64url_decode(std::string text) {
  while (text.size() % 4) text += '=';
  return host::base64_urlsafe_decode(text);
}

// Two model calls with a service account: the first fetches a token, the second reuses it, and the
// assertion sent to the token endpoint is then taken apart and checked against the key.
TEST(GoogleLMInvoker, ExchangesASignedServiceAccountJwtForAToken) {
  RsaKey rsa;
  with_fake(kGenerate, [&](FakeProvider& fake) -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // A second fake stands in for the token endpoint, on the executor this coroutine runs on. It
    // is made by hand, not by with_fake, so the test has to stop it itself.
    FakeProvider token_endpoint(executor, "POST /token");
    std::string assertion;
    // The assertion arrives as a form field and is kept for the checks at the end. The hour's
    // lifetime leaves the token good for the second call.
    token_endpoint.reply([&](const net::ServerRequest& request) -> host::Task<net::ServerResponse> {
      assertion = net::parse_query(request.body)["assertion"];
      co_return net::ServerResponse::json(host::JsonObject{{"access_token", "ya29.token"}, {"expires_in", 3600}});
    });
    // These answers have no finishReason; having text is enough for a whole reply to count as an
    // answer.
    fake.reply_json(host::parse_json(R"({"candidates":[{"content":{"parts":[{"text":"one"}]}}]})"));
    fake.reply_json(host::parse_json(R"({"candidates":[{"content":{"parts":[{"text":"two"}]}}]})"));
    // token_uri replaces the default Google address, which keeps the exchange on the loopback
    // fake.
    host::JsonObject account{{"type", "service_account"}, {"client_email", "bot@project.iam"},
                             {"private_key", rsa.private_pem()}, {"token_uri", token_endpoint.base_url() + "/token"}};
    auto invoker = build_lm_invoker("google/gemini-2.5-flash", account, config_without_retry_settings(fake));
    std::vector<Message> messages{Message::user("hi")};
    LMOutput first = co_await invoker->invoke(messages);
    LMOutput second = co_await invoker->invoke(messages);
    // Stopped before the checks, so that the early co_return below cannot leave it running.
    co_await token_endpoint.stop();
    EXPECT_EQ(first.response + second.response, "onetwo");
    EXPECT_EQ(token_endpoint.requests().size(), 1u);  // the token is kept until it expires
    EXPECT_EQ(fake.requests().at(1).header("Authorization"), "Bearer ya29.token");
    // In header.claims.signature the last dot ends the signed text: the signature covers
    // everything before it, the first dot included.
    const auto last_dot = assertion.rfind('.');
    if (last_dot == std::string::npos) {
      ADD_FAILURE() << "no JWT";
      co_return;
    }
    EXPECT_TRUE(rsa.verifies(assertion.substr(0, last_dot), unpadded_base64url_decode(assertion.substr(last_dot + 1))));
    // The claims lie between the two dots: with dots at 36 and 200 this takes 163 characters from
    // position 37.
    const std::string claims_text = unpadded_base64url_decode(assertion.substr(assertion.find('.') + 1, last_dot - assertion.find('.') - 1));
    host::JsonObject claims = host::parse_json_object(claims_text);
    EXPECT_EQ(claims.at("iss"), "bot@project.iam");
    EXPECT_EQ(claims.at("aud"), host::Json(token_endpoint.base_url() + "/token"));
    // Both times come from one reading of the clock, so the difference is exactly the hour and
    // needs no tolerance.
    EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 3600);
  });
}

}  // namespace
}  // namespace tavren_inference::providers
