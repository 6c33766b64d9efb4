#include "semantic/llm_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_stub.h"
#include "support/scoped_env.h"

namespace kf {
namespace {

using test::HttpStub;
using test::StubReply;

constexpr const char* kKey = "sk-test-SECRET-123";

// Every provider call of these tests goes to a loopback stub, chosen through
// KESTRELFIN_LLM_BASE_URL like a real configuration.
class LlmClientTest : public ::testing::Test {
 protected:
  LlmClientTest() : env_(test::llm_env_names()) {}

  // The configuration for `provider` against the stub (with a trailing slash,
  // which must not reach the request URLs).
  LlmConfig config(const std::string& provider, const std::string& key = kKey) {
    env_.set("KESTRELFIN_LLM_PROVIDER", provider);
    env_.set("KESTRELFIN_LLM_API_KEY", key);
    env_.set("KESTRELFIN_LLM_BASE_URL", stub_.base_url() + "/");
    auto c = LlmConfig::from_env();
    EXPECT_TRUE(c.has_value());
    return c.value_or(LlmConfig{});
  }

  static bool chain_mentions(const Error& e, std::string_view needle) {
    for (const auto& m : e.chain())
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }

  test::ScopedEnv env_;
  HttpStub stub_;
};

TEST_F(LlmClientTest, ChatRequestIsByteExactAndTakesTheFirstChoice) {
  stub_.set_reply(
      "/chat/completions",
      {200, R"( {"id":"x","choices":[{"message":{"role":"assistant","content":" Hi\n"}},)"
            R"({"message":{"content":"second"}}]} )"});
  auto reply = complete_chat(config("openai"), "be brief", "say \"hi\"");
  ASSERT_TRUE(reply.has_value()) << reply.error().chained();
  EXPECT_EQ(*reply, " Hi\n");

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/chat/completions");
  EXPECT_EQ(r.body,
            R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"say \"hi\""}],"temperature":0.0,"max_tokens":256})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.header_count("x-api-key"), 0u);
}

TEST_F(LlmClientTest, MessagesRequestIsByteExactAndJoinsTextBlocks) {
  stub_.set_reply("/messages",
                  {200, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"},)"
                        R"({"type":"thinking","text":"no"},{"type":"text","text":"b"}]})"});
  auto reply = complete_chat(config("anthropic"), "sys", "user text");
  ASSERT_TRUE(reply.has_value()) << reply.error().chained();
  EXPECT_EQ(*reply, "ab");

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/messages");
  EXPECT_EQ(r.body, R"({"model":"claude-haiku-4-5-20251001","max_tokens":256,"system":"sys",)"
                    R"("messages":[{"role":"user","content":"user text"}],"temperature":0.0})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("x-api-key"), kKey);
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header_count("Authorization"), 0u);
}

TEST_F(LlmClientTest, EmptyKeySendsNoBearerButAnEmptyApiKeyHeader) {
  stub_.set_reply("/chat/completions", {200, R"({"choices":[]})"});
  stub_.set_reply("/messages", {200, R"({})"});
  stub_.set_reply("/embeddings", {200, R"({"data":[]})"});

  auto chat = openai_chat(config("openai", ""), "s", "u");
  ASSERT_TRUE(chat.has_value()) << chat.error().chained();
  EXPECT_EQ(*chat, "");  // no choice: empty text
  auto embed = openai_embeddings(config("oai-compat", ""), std::vector<std::string>{"x"}, "m");
  ASSERT_TRUE(embed.has_value()) << embed.error().chained();
  EXPECT_TRUE(embed->empty());
  auto messages = anthropic_messages(config("anthropic", ""), "s", "u");
  ASSERT_TRUE(messages.has_value()) << messages.error().chained();
  EXPECT_EQ(*messages, "");  // no content: empty text

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u);
  EXPECT_EQ(requests[1].header_count("Authorization"), 0u);
  EXPECT_EQ(requests[2].header_count("x-api-key"), 1u);
  EXPECT_EQ(requests[2].header("x-api-key"), "");
}

TEST_F(LlmClientTest, EmbeddingsSendAllTextsInOneRequestAndKeepReplyOrder) {
  stub_.set_reply("/embeddings",
                  {200, R"({"object":"list","data":[{"index":1,"embedding":[1,-2.5,1e-3]},)"
                        R"({"embedding":[0.1]}],"usage":{}})"});
  const std::vector<std::string> texts{"a", "", "a", "é \"q\""};
  auto vectors = embed_texts(config("openai"), texts, "embed-model");
  ASSERT_TRUE(vectors.has_value()) << vectors.error().chained();
  ASSERT_EQ(vectors->size(), 2u);  // count not compared with the texts here
  EXPECT_EQ((*vectors)[0], (std::vector<float>{1.0f, -2.5f, 1e-3f}));
  EXPECT_EQ((*vectors)[1], (std::vector<float>{0.1f}));

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/embeddings");
  EXPECT_EQ(requests[0].body,
            R"({"input":["a","","a","é \"q\""],"model":"embed-model","encoding_format":"float"})");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(LlmClientTest, AnthropicHasNoEmbeddingsAndSendsNothing) {
  auto vectors = embed_texts(config("claude"), std::vector<std::string>{"a"}, "m");
  ASSERT_FALSE(vectors.has_value());
  EXPECT_EQ(vectors.error().message(),
            "Anthropic does not expose an embeddings API; fall back to BoW similarity");
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(LlmClientTest, StatusErrorsNameTheCallStatusAndTrimmedBody) {
  const std::string long_body(301, 'x');
  const std::string exact_body(300, 'y');
  struct Case {
    const char* name;
    std::string provider;
    std::string path;
    unsigned status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"embeddings 401", "openai", "/embeddings", 401, "  {\"error\":\"bad key\"}\n",
       "embeddings API error 401 Unauthorized: {\"error\":\"bad key\"}"},
      {"unlisted status", "openai", "/embeddings", 599, "oops",
       "embeddings API error 599 <unknown status code>: oops"},
      {"empty body", "openai", "/embeddings", 503, "",
       "embeddings API error 503 Service Unavailable: "},
      {"long body cut", "openai", "/embeddings", 500, " " + long_body + " ",
       "embeddings API error 500 Internal Server Error: " + std::string(300, 'x') +
           "\xE2\x80\xA6 [truncated]"},
      {"300 characters stay whole", "openai", "/chat/completions", 429, "\t" + exact_body + "\n",
       "LLM API error 429 Too Many Requests: " + exact_body},
      {"anthropic", "anthropic", "/messages", 400, "bad",
       "Anthropic API error 400 Bad Request: bad"},
      {"redirect with a key is not followed", "openai", "/chat/completions", 307, "moved",
       "LLM API error 307 Temporary Redirect: moved"},
  };
  for (const auto& c : cases) {
    StubReply reply{c.status, c.body};
    reply.headers = {{"Location", stub_.base_url() + "/elsewhere"}};
    stub_.set_reply(c.path, reply);
    const LlmConfig cfg = config(c.provider);
    Error error("none");
    if (c.path == "/embeddings") {
      auto r = embed_texts(cfg, std::vector<std::string>{"t"}, "m");
      ASSERT_FALSE(r.has_value()) << c.name;
      error = r.error();
    } else {
      auto r = complete_chat(cfg, "s", "u");
      ASSERT_FALSE(r.has_value()) << c.name;
      error = r.error();
    }
    EXPECT_EQ(error.message(), c.expected) << c.name;
    EXPECT_FALSE(chain_mentions(error, kKey)) << c.name;
  }
  for (const auto& r : stub_.requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(LlmClientTest, RepliesOfTheWrongShapeFailToParse) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  } cases[] = {
      {"null content", "/chat/completions", R"({"choices":[{"message":{"content":null}}]})"},
      {"no choices", "/chat/completions", R"({"id":"x"})"},
      {"choice without message", "/chat/completions", R"({"choices":[{}]})"},
      {"trailing text", "/chat/completions", R"({"choices":[]} x)"},
      {"block without type", "/messages", R"({"content":[{"text":"a"}]})"},
      {"content of the wrong type", "/messages", R"({"content":"text"})"},
      {"malformed embeddings", "/embeddings", R"({"data":[{"embedding":[1,2)"},
      {"string in a vector", "/embeddings", R"({"data":[{"embedding":["1"]}]})"},
      {"no data", "/embeddings", R"({"embedding":[1]})"},
      {"not JSON", "/embeddings", "<html>ok</html>"},
  };
  for (const auto& c : cases) {
    stub_.set_reply(c.path, {200, c.body});
    std::string expected;
    Result<std::string> text = std::string();
    if (c.path == "/embeddings") {
      auto r = openai_embeddings(config("openai"), std::vector<std::string>{"t"}, "m");
      ASSERT_FALSE(r.has_value()) << c.name;
      text = fail(r.error());
      expected = "failed to parse embeddings response";
    } else if (c.path == "/messages") {
      text = anthropic_messages(config("anthropic"), "s", "u");
      expected = "failed to parse Anthropic messages response";
    } else {
      text = openai_chat(config("openai"), "s", "u");
      expected = "failed to parse OpenAI-shaped chat response";
    }
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().message(), expected) << c.name;
    EXPECT_GE(text.error().chain().size(), 2u) << c.name << ": the cause goes beneath";
  }
}

TEST_F(LlmClientTest, SendFailuresNameTheFullUrlAndNeverTheKey) {
  // A closed port.
  std::string closed_url;
  {
    HttpStub gone;
    closed_url = gone.base_url();
  }
  env_.set("OPENAI_API_KEY", kKey);
  env_.set("KESTRELFIN_LLM_BASE_URL", closed_url);
  auto cfg = LlmConfig::from_env();
  ASSERT_TRUE(cfg.has_value());
  auto closed = openai_embeddings(*cfg, std::vector<std::string>{"t"}, "m");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "embeddings request to " + closed_url + "/embeddings failed");
  EXPECT_GE(closed.error().chain().size(), 2u);

  // A reply later than the total time-out.
  StubReply slow{200, R"({"choices":[]})"};
  slow.delay = std::chrono::milliseconds(3000);
  stub_.set_reply("/chat/completions", slow);
  const auto start = std::chrono::steady_clock::now();
  auto late = openai_chat(
      config("openai"), "s", "u",
      platform::HttpTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "chat request to " + stub_.base_url() + "/chat/completions failed");
  EXPECT_GE(late.error().chain().size(), 2u);

  // A key that is no valid header value is refused before anything is sent.
  const std::string bad_key = std::string(kKey) + "\r\nX-Injected: 1";
  const std::size_t before = stub_.requests().size();
  auto refused = anthropic_messages(config("anthropic", bad_key), "s", "u");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "messages request to " + stub_.base_url() + "/messages failed");
  EXPECT_EQ(stub_.requests().size(), before);

  for (const Error* e : {&closed.error(), &late.error(), &refused.error()})
    EXPECT_FALSE(chain_mentions(*e, "SECRET")) << e->chained();
}

TEST_F(LlmClientTest, UrlsWithoutAnHttpSchemeAreRefusedBeforeSending) {
  LlmConfig cfg = config("openai");
  for (const std::string& base : {std::string("127.0.0.1:") + std::to_string(stub_.port()),
                                  std::string("ftp://127.0.0.1:") + std::to_string(stub_.port()),
                                  std::string("http://"), std::string("")}) {
    cfg.base_url = base;
    auto r = openai_chat(cfg, "s", "u");
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().message(), "chat request to " + base + "/chat/completions failed") << base;
    EXPECT_GE(r.error().chain().size(), 2u) << base;
  }
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(LlmClientTest, PlainHttpWarningOnlyForRemoteHosts) {
  stub_.set_llm_defaults();
  LlmConfig local = config("openai");
  auto loopback = openai_embeddings(local, std::vector<std::string>{"t"}, "m");
  ASSERT_TRUE(loopback.has_value()) << loopback.error().chained();
  EXPECT_TRUE(loopback.warnings.empty());
  local.base_url = "http://localhost:" + std::to_string(stub_.port());
  auto vectors = openai_embeddings(local, std::vector<std::string>{"t"}, "m");
  ASSERT_TRUE(vectors.has_value()) << vectors.error().chained();
  EXPECT_EQ(*vectors, (Embeddings{{1.0f, 0.0f}}));
  EXPECT_TRUE(vectors.warnings.empty());

  // A documentation address: nothing answers, the short time-outs end it, and
  // the warning comes back beside the failure.
  LlmConfig remote = local;
  remote.base_url = "http://192.0.2.1:9/v1";
  auto r = openai_embeddings(
      remote, std::vector<std::string>{"t"}, "m",
      platform::HttpTimeouts{std::chrono::milliseconds(200), std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "embeddings request to http://192.0.2.1:9/v1/embeddings failed");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "Warning: LLM base URL http://192.0.2.1:9/v1 is not HTTPS; the API "
                            "key is sent in the clear"}));
  for (const auto& w : r.warnings) EXPECT_EQ(w.find("SECRET"), std::string::npos);

  // A base URL with credentials in its user-info and query: both messages
  // mask them.
  remote.base_url = "http://user:SECRET@192.0.2.1:9/v1?api_key=SECRET#SECRET";
  r = openai_embeddings(
      remote, std::vector<std::string>{"t"}, "m",
      platform::HttpTimeouts{std::chrono::milliseconds(200), std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "embeddings request to http://***@192.0.2.1:9/v1?***#*** failed");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "Warning: LLM base URL http://***@192.0.2.1:9/v1?***#*** is not "
                            "HTTPS; the API key is sent in the clear"}));
  EXPECT_FALSE(chain_mentions(r.error(), "SECRET")) << r.error().chained();
}

TEST(TruncateErrorBody, TrimsUnicodeWhiteSpaceAndCutsAt300Characters) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";  // é, two bytes each
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\n", ""},
      {"trimmed", "\xE3\x80\x80 error \xC2\xA0\n", "error"},
      {"300 two-byte characters stay whole", " " + e300 + " ", e300},
      {"301 characters are cut", e300 + "z", e300 + "\xE2\x80\xA6 [truncated]"},
      {"inner white space counts", std::string(150, 'a') + std::string(150, ' ') + "b",
       std::string(150, 'a') + std::string(150, ' ') + "\xE2\x80\xA6 [truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_error_body(c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace kf
