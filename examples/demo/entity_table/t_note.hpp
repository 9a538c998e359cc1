// The notes table of the demo: one row per note, owned by a tenant and stamped with who wrote it when.
//
//   id          integer key, made by the database
//   tenant_id   the owner's tenant (filled and checked by the tenant guard)
//   title       1 to 100 characters
//   body        free text
//   create_by, create_at, update_by, update_at   audit columns stamped by the tenant guard
#pragma once

#include "platform/sql/schema.hpp"

namespace taloran_demo {

struct Note {
    static constexpr const char* tablename = "t_note";
    static constexpr int title_max_length = 100;
    // The model, declared in the package's MetaConfig registry on first use.
    static const taloran::sql::Model& table();
};

}  // namespace taloran_demo
