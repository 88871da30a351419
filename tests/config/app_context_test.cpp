// The assembled application context, built the way the program builds it: once, on a thread of
// its own with an 8 MiB stack.
#include "context/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "context/icons.h"

namespace bx {
namespace {

// Matches the stack the program gives the thread that builds its context, so a build that needs a
// deep stack behaves here as it does there.
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// Carries the outcome out of the thread: `context` holds the built record on success, `failure`
// the exception text otherwise; at most one of them is ever set.
struct ThreadRun {
  std::optional<ProgramContext> context;
  std::string failure;
};

// Thread entry in the form pthread_create needs; any std::exception is caught and stored, because
// an exception leaving a thread's start function ends the whole test process.
void* run_build(void* arg) {
  auto* run = static_cast<ThreadRun*>(arg);
  try {
    run->context.emplace(build_program_context(embedded_asset_table()));
  } catch (const std::exception& e) {
    run->failure = e.what();
  }
  return nullptr;
}

// Fails the calling test (and leaves `run.context` empty) when the thread cannot be made or the
// build fails.
ThreadRun build_on_context_thread() {
  // EXPECT rather than ASSERT throughout: a fatal gtest assertion can only return from a void
  // function, and this one returns the run.
  ThreadRun run;
  pthread_attr_t attr;
  EXPECT_EQ(pthread_attr_init(&attr), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, kContextStackSize), 0);
  pthread_t thread;
  // The thread writes into `run` on this stack frame, which is safe only because it is joined
  // before `run` is returned.
  int rc = pthread_create(&thread, &attr, run_build, &run);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(rc, 0) << "pthread_create";
  // Joins only a thread that was created; after a failed create `run` stays empty and SetUp then
  // fails every test.
  if (rc == 0) {
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
  }
  // An empty failure string means run_build caught nothing, so the build either succeeded or never
  // ran.
  EXPECT_EQ(run.failure, "");
  return run;
}

class AppContextTest : public testing::Test {
 protected:
  // The context is built once for the whole suite and shared read-only by its tests; it is kept on
  // the heap so that a static pointer can hold it until TearDownTestSuite.
  static void SetUpTestSuite() { run_ = new ThreadRun(build_on_context_thread()); }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  // Stops each test before ctx() would dereference an empty optional, reporting the build's
  // exception text.
  void SetUp() override { ASSERT_TRUE(run_ && run_->context.has_value()) << run_->failure; }
  const ProgramContext& ctx() const { return *run_->context; }

  static ThreadRun* run_;
};
ThreadRun* AppContextTest::run_ = nullptr;

TEST_F(AppContextTest, CarriesTheCompiledConfigurationAndPackageDetails) {
  const ProgramContext& c = ctx();
  EXPECT_EQ(c.config.product_name, std::optional<std::string>("Brelnovax FRP"));
  EXPECT_EQ(c.config.app_version, std::optional<std::string>("0.5.5"));
  EXPECT_EQ(c.config.bundle_identifier, "com.brelnovax.frp");
  ASSERT_EQ(c.config.plugin_settings.size(), 1u);
  ASSERT_NE(c.config.settings_for("updater"), nullptr);
  EXPECT_EQ(*c.config.settings_for("updater"), updater_settings());
  // Each of these plug-ins must have no settings at all, not merely empty ones; the name is
  // streamed so a failure shows which one.
  for (const char* plugin : {"single-instance", "autostart", "process", "dialog"}) {
    EXPECT_EQ(c.config.settings_for(plugin), nullptr) << plugin;
  }
  EXPECT_FALSE(c.config.content_security_policy.has_value());
  EXPECT_FALSE(c.config.dev_content_security_policy.has_value());

  EXPECT_EQ(c.package.display_name, "Brelnovax FRP");
  EXPECT_EQ(c.package.semantic_version, (SemanticVersion{0, 5, 5, {}, ""}));
  EXPECT_EQ(c.package.package_name, PACKAGE_NAME);
}

// The backend reads only its own part: the names, the data folder's identifier and the plug-in
// settings must be there as the whole configuration has them.
TEST_F(AppContextTest, HandsThePlatformTheValuesItApplies) {
  const PlatformConfig& p = ctx().platform.config;
  EXPECT_EQ(p.product_name, std::optional<std::string>("Brelnovax FRP"));
  EXPECT_EQ(p.app_version, std::optional<std::string>("0.5.5"));
  EXPECT_EQ(p.bundle_identifier, "com.brelnovax.frp");
  ASSERT_EQ(p.plugin_settings.size(), 1u);
  ASSERT_NE(p.settings_for("updater"), nullptr);
  EXPECT_EQ(*p.settings_for("updater"), updater_settings());
  for (const char* plugin : {"single-instance", "autostart", "process", "dialog"}) {
    EXPECT_EQ(p.settings_for(plugin), nullptr) << plugin;
  }
}

TEST_F(AppContextTest, ServesTheEmbeddedTableWithoutCopyingOrHashes) {
  const ProgramContext& c = ctx();
  // Checks that a provider exists before it is used below.
  ASSERT_NE(c.platform.assets, nullptr);
  AssetTable reference = embedded_asset_table();

  auto entries = c.platform.assets->iter();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  // The stored stream is the program's constant data itself.
  EXPECT_EQ(entries[0].second.data(), STARTUP_PAGE.data());
  EXPECT_EQ(entries[0].second.size(), STARTUP_PAGE.size());

  auto page = c.platform.assets->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page, reference.get("/index.html"));
  // Lookups are by exact path; the same name without its leading slash finds nothing.
  EXPECT_FALSE(c.platform.assets->get("index.html").has_value());
  EXPECT_TRUE(c.platform.assets->csp_hashes("/index.html").empty());
}

TEST_F(AppContextTest, BorrowsTheWindowIconAndCarriesNoOtherIcons) {
  const ProgramContext& c = ctx();
  EXPECT_EQ(c.platform.default_window_icon.rgba.data(), DEFAULT_WINDOW_ICON.data());
  // 32 × 32 pixels × 4 bytes of RGBA = 4096 bytes.
  EXPECT_EQ(c.platform.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.platform.default_window_icon.width, 32u);
  EXPECT_EQ(c.platform.default_window_icon.height, 32u);
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());
  EXPECT_FALSE(c.global_plugin_scripts.has_value());
}

TEST_F(AppContextTest, HoldsThePermissionsAsBuiltFromTheCatalogue) {
  const ProgramContext& c = ctx();
  PermissionCatalogue catalogue = build_permission_catalogue();
  std::vector<std::string> manifests, expected_manifests;
  // Only the names are compared, in iteration order, so both the set of manifests and their order
  // must match a freshly built catalogue.
  for (const auto& [name, manifest] : c.permission_catalogue) manifests.push_back(name);
  for (const auto& [name, manifest] : catalogue) expected_manifests.push_back(name);
  EXPECT_EQ(manifests, expected_manifests);
  EXPECT_FALSE(manifests.empty());

  PageCommandPermissions expected = build_page_command_permissions(catalogue);
  std::vector<std::string> keys, expected_keys;
  for (const auto& [key, grants] : c.page_permissions.allowed) keys.push_back(key);
  for (const auto& [key, grants] : expected.allowed) expected_keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_FALSE(keys.empty());
  EXPECT_TRUE(c.page_permissions.denied.empty());
  EXPECT_TRUE(c.page_permissions.command_scopes.empty());
  EXPECT_FALSE(c.page_permissions.app_permissions_declared);

  // The context's own grants admit the start-up page and nothing remote.
  const std::string& key = keys.front();
  // Any key from the built grants will do; the first is used, which is there because the list was
  // checked to be non-empty.
  EXPECT_TRUE(check_command(c.page_permissions, {key, "main", "main", LocalContent{}}).admitted);
  EXPECT_FALSE(check_command(c.page_permissions,
                             {key, "main", "main", RemoteContent{"http://127.0.0.1:7400/"}})
                   .admitted);

  EXPECT_TRUE(c.scope_state_caches.command_scopes.empty());
}

// Runs on the test's own thread with its default stack, unlike the suite above, and builds its own
// context from a temporary table.
TEST(AppContext, IsIndependentOfTheTableItWasGiven) {
  // The context owns its table: it survives the caller's copy going away, and moving the whole
  // record keeps the provider and the borrowed icon valid.
  std::optional<ProgramContext> moved;
  {
    ProgramContext built = build_program_context(embedded_asset_table());
    moved.emplace(std::move(built));
  }
  // After the move and the end of the scope, the provider must still answer from the moved record.
  ASSERT_NE(moved->platform.assets, nullptr);
  EXPECT_TRUE(moved->platform.assets->get("/index.html").has_value());
  EXPECT_EQ(moved->platform.default_window_icon.rgba.data(), DEFAULT_WINDOW_ICON.data());
}

}  // namespace
}  // namespace bx
