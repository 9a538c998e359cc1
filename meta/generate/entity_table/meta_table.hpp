// The catalogue record MetaTable (see catalog.hpp for the catalogue's models and their relations).
#pragma once

#include "meta/generate/entity_table/catalog.hpp"

namespace taloran_meta {

inline const taloran::sql::Model& MetaTable() {
    return catalog_models().MetaTable;
}

}  // namespace taloran_meta
