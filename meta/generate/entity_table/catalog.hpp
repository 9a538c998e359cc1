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
// `catalog_row(record)` turns a loaded table or view record into the plain row the converters read.
#pragma once

#include "meta/tools/catalog_row.hpp"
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

// A catalogue value as the converters read it: null as none, numbers and texts as they are, dates,
// times, decimals and JSON as their text.
Value catalog_value(const taloran::sql::Value& v);

// The row of a MetaTable or MetaView record with the relations that were loaded on it (MetaSchema,
// MetaColumns and, for a table, MetaConstraints); relations not loaded come out empty.
CatalogRow catalog_row(const taloran::sql::Record& record);

}  // namespace taloran_meta
