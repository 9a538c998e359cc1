// The demo package's metadata configuration: its tables live in the data source "Demo" (SQLite by
// default, PostgreSQL when TALORAN_DB_DEMO_URL says so, in the schema "demo" there).
#pragma once

#include "core/meta/routecfg.hpp"

namespace taloran_demo {

// The package's `MetaConfig`, built when the module "taloran_demo.meta_config" is first imported (the
// configuration must be loaded by then: the engine lookup decides the table schema).
taloran_core::MetaConfigSetting& MetaConfig();

}  // namespace taloran_demo
