// Shared set-up of the request-context and tenant-guard tests: a configuration loaded from text and a
// context of the test's own, so nothing a test stores leaks into the next one.
#pragma once

#include "core/config/app_config.hpp"
#include "platform/runtime/context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tenant_test {

inline std::string config_text(bool tenant_enabled) {
    return fmt::format(R"(
webapp: {{name: tenant tests, version: "1.0"}}
environment: {{model: test, is_prod: false, logging_level: INFO}}
auth:
  tenant:
    enabled: {}
    default_tenant_id: 1
)",
                       tenant_enabled ? "true" : "false");
}

inline void load_config(bool tenant_enabled) {
    taloran_core::AppConfig.load_string(config_text(tenant_enabled), "tenant-test.yaml");
}

class ContextTest : public ::testing::Test {
  protected:
    void SetUp() override { load_config(true); }
    void TearDown() override { taloran_core::AppConfig.reset(); }

  private:
    taloran::rt::Context context_;
    taloran::rt::detail::ContextScope scope_{&context_};
};

}  // namespace tenant_test
