// The asynchronous SQL toolkit: values, table models, records, expressions, engines, sessions, DDL.
//
//   namespace sql = taloran::sql;
//   sql::Registry reg;
//   auto users = reg.declare(sql::TableModel("t_user", {.schema = "auth"})
//       .add_column({.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement =
//       true}) .add_column({.name = "name", .type = sql::types::String(64), .nullable = false, .unique =
//       true}));
//
//   sql::Engine engine = sql::create_async_engine("sqlite:///app.db");
//   co_await sql::create_missing(engine, reg.metadata);              // schemas and tables, never drops
//   sql::async_sessionmaker maker({.bind = engine, .expire_on_commit = false});
//
//   auto session = maker();
//   sql::Record u(users);
//   u.set("name", "alice");
//   session->add(u);
//   co_await session->commit();                                      // u.get("id") now holds the key
//   auto r = co_await session->execute(sql::select(users).where(users->c("name") == "alice"));
//   std::optional<sql::Record> first = r.first_record();
//   co_await session->close();
//
// Every value is bound as a parameter; identifiers are quoted. Errors of the database derive from
// sql::SqlError (IntegrityError, OperationalError, ProgrammingError, DataError).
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
