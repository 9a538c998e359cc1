// The catalogue record MetaSchema as a module: its model is bound under the name "MetaSchema".
#include "meta/generate/entity_table/catalog_models.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_meta {

TALORAN_MODULE("taloran_meta.generate.entity_table.meta_schema",
               [](taloran::rt::Module& m) { m.define("MetaSchema", catalog_models().MetaSchema); });

}  // namespace taloran_meta
