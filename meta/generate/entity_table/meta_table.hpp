// The catalogue record MetaTable (see catalog_models.hpp for the catalogue's models and their relations).
#pragma once

#include "meta/generate/entity_table/catalog_models.hpp"

namespace taloran_meta {

inline const taloran::sql::Model& MetaTable() {
    return catalog_models().MetaTable;
}

}  // namespace taloran_meta
