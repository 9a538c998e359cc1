#include "auth/entity_table/t_auth_rule.hpp"

#include "platform/policy/sql/sql_adapter.hpp"
#include "platform/runtime/modules.hpp"

#include <memory>
#include <string>

namespace taloran_auth {

namespace sql = taloran::sql;

const sql::Model& AuthRule::table() {
    // Never destroyed: the policy holder and its adapter use it until the process ends.
    static const sql::Model* model = new sql::Model(std::make_shared<sql::TableModel>(
        taloran::policy::rule_table_model(std::string(tablename), std::string(declared_schema))));
    return *model;
}

TALORAN_MODULE("taloran_auth.entity_table.t_auth_rule", [](taloran::rt::Module& m) {
    m.define("AuthRule", std::make_shared<sql::Model>(AuthRule::table()));
});

}  // namespace taloran_auth
