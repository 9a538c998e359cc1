// The metadata catalogue as the code generator reads it: its models (catalog_models.hpp) and the
// conversion of a loaded record into the plain rows of catalog_row.hpp.
//
// `catalog_row(record)` turns a loaded table or view record into the plain row the converters read.
#pragma once

#include "meta/generate/entity_table/catalog_models.hpp"
#include "meta/tools/catalog_row.hpp"

namespace taloran_meta {

// A catalogue value as the converters read it: null as none, numbers and texts as they are, dates,
// times, decimals and JSON as their text.
Value catalog_value(const taloran::sql::Value& v);

// The row of a MetaTable or MetaView record with the relations that were loaded on it (MetaSchema,
// MetaColumns and, for a table, MetaConstraints); relations not loaded come out empty.
CatalogRow catalog_row(const taloran::sql::Record& record);

}  // namespace taloran_meta
