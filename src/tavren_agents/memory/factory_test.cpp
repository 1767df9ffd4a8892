/*
 * Checks how memories are built by name, first with a small module registered for the tests and
 * then with the mem0 backend behind replaced client makers. The cases pin down which failures are
 * logged: those of name lookup and class path leave the factory's log empty, those of validation
 * and construction each add one error line. The fixtures reset shared static state before each
 * test, because the module registry and the client makers outlive a single test.
 */
#include "tavren_agents/memory/factory.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "platform/mem0/memory.hpp"
#include "tavren_agents/memory/mem0_memory.hpp"
#include "tavren_agents/memory/simple_memory.hpp"
#include "tavren_agents/storage/testing/fixtures.hpp"

namespace tavren_agents::memory {
namespace {

using tavren_agents::testing::LogCapture;
using tavren_agents::testing::ScopedEnv;

constexpr const char* kFactoryLogger = "tavren_agents.memory.factory";

// A loadable module whose behaviour the tests steer: `loads` counts runs of the loader, `env_ok`
// decides whether validation passes, and the keyword "bogus" makes construction fail.
struct TestModule {
  static inline int loads = 0;
  static inline bool env_ok = true;
  static MemoryModule load() {
    ++loads;
    return {{"Simple", MemoryClass{[] {
                                     if (!env_ok) throw host::ValueError("TEST_KEY missing");
                                   },
                                   [](const MemoryKwargs& kwargs) -> std::shared_ptr<BaseMemory> {
                                     if (kwargs.contains("bogus")) throw host::TypeError("unexpected 'bogus'");
                                     return std::make_shared<SimpleMemory>();
                                   }}}};
  }
};

// Each "no_" row breaks a different step of class path resolution: the split at the colon, the
// lookup of the class, the lookup of the module.
const BackendTable& test_backends() {
  static const BackendTable table{{"simple", "tests.memory:Simple"},
                                  {"no_colon", "tests.memory.Simple"},
                                  {"no_class", "tests.memory:Missing"},
                                  {"no_module", "tests.nowhere:Simple"},
                                  {"mem0", "tavren_agents.memory.mem0_memory:Mem0Memory"}};
  return table;
}

class MemoryFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registering again drops the classes cached by an earlier test, so the first create of each
    // test runs the loader and the count starts from zero.
    register_memory_module("tests.memory", &TestModule::load);
    TestModule::loads = 0;
    TestModule::env_ok = true;
  }
};

TEST_F(MemoryFactoryTest, UnknownBackendsFailWithoutLogging) {
  LogCapture log(kFactoryLogger);
  // Names are matched exactly, so "Mem0" is unknown. "simple" has its module registered but no row
  // in the default table, which is the one used here.
  for (const char* name : {"Mem0", "", "simple"}) {
    try {
      MemoryFactory::create(name);
      FAIL() << name;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), std::string("Unknown memory backend: ") + name);
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MemoryFactoryTest, LoadsOnceAndBuildsANewMemoryEachTime) {
  auto first = MemoryFactory::create("simple", {}, test_backends());
  auto second = MemoryFactory::create("simple", {}, test_backends());
  // These are pointers, so the check is that two separate objects were built from the one loaded
  // module.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->class_name(), "SimpleMemory");
  EXPECT_EQ(TestModule::loads, 1);
}

TEST_F(MemoryFactoryTest, ClassPathFailuresAreRaisedUnlogged) {
  LogCapture log(kFactoryLogger);
  EXPECT_THROW(MemoryFactory::create("no_colon", {}, test_backends()), host::ValueError);
  EXPECT_THROW(MemoryFactory::create("no_class", {}, test_backends()), host::AttributeError);
  EXPECT_THROW(MemoryFactory::create("no_module", {}, test_backends()), host::ImportError);
  EXPECT_TRUE(log.lines().empty());
  // The class name is everything after the first colon.
  EXPECT_THROW(_import_class("tests.memory:Simple:extra"), host::AttributeError);
}

TEST_F(MemoryFactoryTest, LogsAndRaisesValidationAndConstructionFailures) {
  LogCapture log(kFactoryLogger);
  TestModule::env_ok = false;
  EXPECT_THROW(MemoryFactory::create("simple", {}, test_backends()), host::ValueError);
  // Validation has to pass again here, or construction, which comes after it, would not be
  // reached.
  TestModule::env_ok = true;
  EXPECT_THROW(MemoryFactory::create("simple", {{"bogus", 1}}, test_backends()), host::TypeError);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"ERROR MemoryFactory: environment validation failed for 'simple': TEST_KEY missing",
                                      "ERROR MemoryFactory: failed to create memory adapter 'simple': unexpected 'bogus'"}));
}

// The mem0 backend with its client kinds counted (and made to fail when asked).
class Mem0BackendTest : public MemoryFactoryTest {
 protected:
  // The makers are shared by the whole process, so they are saved first and put back in TearDown.
  // The hosted one captures this fixture and must not stay installed after it is gone. The
  // configured one fails whenever it is called, so setting fail_ leaves no way to make a client.
  void SetUp() override {
    MemoryFactoryTest::SetUp();
    saved_ = Mem0Memory::client_makers();
    Mem0Memory::client_makers().hosted = [this](const std::string& key, const std::optional<std::string>& url)
        -> std::shared_ptr<mem0::MemoryService> {
      ++hosted_calls_;
      if (fail_) throw host::ConnectionError("hosted down");
      return std::make_shared<mem0::MemoryClient>(key, url);
    };
    Mem0Memory::client_makers().configured = [](mem0::MemoryConfig) -> std::shared_ptr<mem0::MemoryService> {
      throw host::ImportError("no configured memory");
    };
  }
  void TearDown() override { Mem0Memory::client_makers() = saved_; }

  Mem0Memory::ClientMakers saved_;
  int hosted_calls_ = 0;
  bool fail_ = false;
};

TEST_F(Mem0BackendTest, MissingKeyStopsBeforeConstruction) {
  ScopedEnv env{{"MEM0_API_KEY", std::nullopt}};
  LogCapture log(kFactoryLogger);
  try {
    // Validation comes before construction, so no client is made, as the count of hosted calls
    // shows.
    MemoryFactory::create("mem0", {{"limit", 3}});
    FAIL();
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "MEM0_API_KEY is required but not set. Add it to your .env file and environment.");
  }
  EXPECT_EQ(hosted_calls_, 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR MemoryFactory: environment validation failed for 'mem0': MEM0_API_KEY is required "
                             "but not set. Add it to your .env file and environment."}));
}

TEST_F(Mem0BackendTest, BuildsWithTheAgentsKeywordsOrLogsTheFailure) {
  ScopedEnv env{{"MEM0_API_KEY", "key"}, {"MEM0_BASE_URL", std::nullopt}};
  // The numbers arrive in other forms and are converted: the text "7" becomes 7, and 100.9 loses
  // its fraction and becomes 100.
  auto memory = MemoryFactory::create("mem0", {{"limit", "7"}, {"max_chars", 100.9}, {"namespace", "ns"}});
  auto& mem0 = dynamic_cast<Mem0Memory&>(*memory);
  EXPECT_EQ(mem0.limit(), 7);
  EXPECT_EQ(mem0.max_chars(), 100);
  EXPECT_EQ(mem0.memory_namespace(), "ns");
  EXPECT_TRUE(memory->has_method(MemoryMethod::FORMAT_HITS));

  LogCapture log(kFactoryLogger);
  // The first two failures come from converting the keywords, before a client is attempted. The
  // third needs fail_, which makes the hosted maker throw so that the configured one is tried and
  // throws as well.
  EXPECT_THROW(MemoryFactory::create("mem0", {{"agent_id", "x"}}), host::TypeError);
  EXPECT_THROW(MemoryFactory::create("mem0", {{"limit", "five"}}), host::ValueError);
  fail_ = true;
  EXPECT_THROW(MemoryFactory::create("mem0"), host::RuntimeError);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ERROR MemoryFactory: failed to create memory adapter 'mem0': Mem0Memory got an unexpected "
                      "keyword argument 'agent_id'");
  EXPECT_EQ(lines[2], "ERROR MemoryFactory: failed to create memory adapter 'mem0': Failed to initialize Mem0 cloud "
                      "client. Ensure 'mem0ai' SDK supports cloud configuration with api_key.");
}

TEST_F(Mem0BackendTest, NumbersPastTheIntegerRangeAreValueErrors) {
  ScopedEnv env{{"MEM0_API_KEY", "key"}, {"MEM0_BASE_URL", std::nullopt}};
  LogCapture log(kFactoryLogger);
  // 1e19 and 9.3e18 lie above the largest signed 64-bit integer, about 9.22e18, and -1e19 lies
  // below the smallest. The unsigned value is exactly one more than that largest integer.
  const std::vector<std::pair<std::string, host::Json>> cases{
      {"limit", 1e19}, {"max_chars", -1e19}, {"limit", 9.3e18}, {"max_chars", std::uint64_t{9223372036854775808u}}};
  for (const auto& [name, value] : cases) {
    try {
      MemoryFactory::create("mem0", {{name, value}});
      ADD_FAILURE() << name << " " << host::py_repr(value);
    } catch (const host::ValueError& e) {
      EXPECT_NE(e.message().find("'" + name + "'"), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(hosted_calls_, 0);
  // The near side of both bounds: 9e18 is under the 9.2e18 limit for floating-point values, and
  // the unsigned number is the largest that still fits a signed 64-bit integer.
  auto memory = MemoryFactory::create("mem0", {{"limit", 9e18}, {"max_chars", std::uint64_t{9223372036854775807u}}});
  EXPECT_EQ(dynamic_cast<Mem0Memory&>(*memory).limit(), 9000000000000000000);
}

}  // namespace
}  // namespace tavren_agents::memory
