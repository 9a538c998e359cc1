// The data-validation layer: runtime schemas, described structs, validation errors. See schema.hpp and
// reflect.hpp.
#pragma once

#include "platform/model/errors.hpp"
#include "platform/model/reflect.hpp"
#include "platform/model/schema.hpp"
