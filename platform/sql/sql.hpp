// The asynchronous SQL toolkit: values, table models, records, expressions, engines, sessions, DDL.
#pragma once

#include "platform/sql/ddl.hpp"
#include "platform/sql/engine.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/expr.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/result.hpp"
#include "platform/sql/schema.hpp"
#include "platform/sql/session.hpp"
#include "platform/sql/value.hpp"
