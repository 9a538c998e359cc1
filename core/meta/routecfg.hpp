// `MetaConfigSetting`: the metadata and route configuration of one group of entities that share a data
// source and a route prefix (an application package, or a schema folder the code generator writes).
//
//     MetaConfigSetting MetaConfig({.engine_name = "Auth", .schema_name = "auth", .router_path = "auth",
//                                   .router_tags = "认证管理"});
//     sql::Model user = MetaConfig.RegistryModel.declare(
//         sql::TableModel("t_auth_user", {.schema = MetaConfig.SchemaTable.value_or("")})
//             .add_column(...)
//             .add_foreign_key({.columns = {"role_id"},
//                               .target_table = MetaConfig.SchemaForeignKey + "t_auth_role", ...}));
//
// Each instance owns a model registry of its own (`Registry`); table models declared through its
// `RegistryModel` land in that registry only, so the tables of two instances never mix. `SchemaTable`
// is the schema name when the data source has schemas (PostgreSQL), none otherwise (SQLite) or when the
// engine lookup fails (logged as a warning); `SchemaForeignKey` is that schema followed by "." or the
// empty text. Both are fixed at construction.
//
// The four constructor keywords `engine_name`, `schema_name`, `router_path` and `router_tags` are
// required: leaving one out does not compile. Not thread-safe after construction: instances are built
// while their module is imported and the router-path map has no guard.
#pragma once

#include "platform/sql/schema.hpp"

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloran_core {

// A keyword argument without default: it has no default constructor, so an options struct that leaves
// it out does not compile.
template <class T>
struct Required {
    template <class U>
    requires std::constructible_from<T, U&&> Required(U&& v) : value(std::forward<U>(v)) {}
    T value;
};

// The model base bound to one registry: every table model declared through it is recorded in that
// registry and no other.
class RegistryModel_ {
  public:
    explicit RegistryModel_(std::shared_ptr<taloran::sql::Registry> registry)
        : registry_(std::move(registry)) {}

    taloran::sql::Model declare(taloran::sql::TableModel table) const {
        return registry_->declare(std::move(table));
    }
    taloran::sql::Model declare(taloran::sql::Model table) const {
        return registry_->declare(std::move(table));
    }
    const std::shared_ptr<taloran::sql::Registry>& registry() const noexcept { return registry_; }

  private:
    std::shared_ptr<taloran::sql::Registry> registry_;
};

class MetaConfigSetting {
  public:
    struct Options {
        Required<std::string> engine_name;
        Required<std::string> schema_name;
        Required<std::string> router_path;
        Required<std::optional<std::string>> router_tags;
        std::optional<std::string> auth_role = std::nullopt;
    };

    explicit MetaConfigSetting(Options options);
    MetaConfigSetting(const MetaConfigSetting&) = delete;
    MetaConfigSetting& operator=(const MetaConfigSetting&) = delete;

    // In the order the constructor sets them.
    std::shared_ptr<taloran::sql::Registry> Registry;
    RegistryModel_ RegistryModel;
    std::string EngineName;
    std::optional<std::vector<std::string>> RouterTags;
    std::string RouterPath;
    std::string SchemaName;
    std::optional<std::string> SchemaTable;
    std::string SchemaForeignKey;
    std::map<std::string, std::string> _router_list;
    std::optional<std::string> AuthRole;

    // The schema for table arguments: `SchemaName` when the data source has schemas, else none; none
    // (with a warning) when the engine lookup fails.
    std::optional<std::string> _get_table_schema() const;
    // The prefix of foreign-key targets: the schema followed by ".", or the empty text.
    std::string _get_foreign_schema() const;

    // The router-path map: router path -> table or view name.
    void add_router_path(std::string router_path, std::string table_or_view_name);
    std::optional<std::string> get_router_path(std::string_view router_path) const;
    void remove_router_path(std::string_view router_path);
    void clear_router_paths();
};

}  // namespace taloran_core
