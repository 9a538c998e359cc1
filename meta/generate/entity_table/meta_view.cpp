// The catalogue record MetaView as a module: its model is bound under the name "MetaView".
#include "meta/generate/entity_table/catalog_models.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_meta {

TALORAN_MODULE("taloran_meta.generate.entity_table.meta_view",
               [](taloran::rt::Module& m) { m.define("MetaView", catalog_models().MetaView); });

}  // namespace taloran_meta
