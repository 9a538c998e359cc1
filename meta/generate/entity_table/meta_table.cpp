// The catalogue record MetaTable as a module: its model is bound under the name "MetaTable".
#include "meta/generate/entity_table/catalog_models.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_meta {

TALORAN_MODULE("taloran_meta.generate.entity_table.meta_table",
               [](taloran::rt::Module& m) { m.define("MetaTable", catalog_models().MetaTable); });

}  // namespace taloran_meta
