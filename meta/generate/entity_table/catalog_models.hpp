// The metadata catalogue's table models, kept in the data source "Meta".
//
// Five tables describe what the code generator reads: schemas (`MetaSchema`), their tables
// (`MetaTable`) and views (`MetaView`), the columns of both (`MetaColumn`) and the constraints of
// tables (`MetaConstraint`). The models are declared once, together, into one registry, so that their
// relationships can point at each other:
//
//   MetaSchema: MetaTables, MetaViews (lists)
//   MetaTable:  MetaSchema (one), MetaColumns, MetaConstraints (lists, by sort_order then key)
//   MetaView:   MetaSchema (one), MetaColumns (list, by sort_order then key); no MetaConstraints
//
// The models stand in a library of their own (taloran_meta_catalog) that needs only the SQL toolkit:
// the generic services read the catalogue without linking the code generator and its template engine.
#pragma once

#include "platform/sql/record.hpp"
#include "platform/sql/schema.hpp"

namespace taloran_meta {

// The name of the data source that holds the catalogue.
inline constexpr const char* kMetaEngineName = "Meta";

struct CatalogModels {
    taloran::sql::Registry registry;
    taloran::sql::Model MetaSchema;
    taloran::sql::Model MetaTable;
    taloran::sql::Model MetaView;
    taloran::sql::Model MetaColumn;
    taloran::sql::Model MetaConstraint;
};

// The catalogue's models, declared on first use (thread-safe).
const CatalogModels& catalog_models();

}  // namespace taloran_meta
