// Schema definition: creating a registry's tables and comparing them with a live database.
//
// Nothing here drops or alters existing data: creation uses IF NOT EXISTS, comparison only reports.
#pragma once

#include "platform/sql/engine.hpp"
#include "platform/sql/schema.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace taloran::sql {

// The statements that create one table in a dialect: CREATE TABLE IF NOT EXISTS, then its indexes
// (and, on PostgreSQL, its comments).
std::vector<std::string> create_table_ddl(const TableModel& table, Dialect dialect);

struct MissingColumn {
    Model table;
    std::string column;
};

// How a registry's metadata differs from a database.
struct SchemaDiff {
    std::vector<std::string> missing_schemas;
    std::vector<Model> missing_tables;
    // Columns of tables that exist but lack them (reported only; never added automatically).
    std::vector<MissingColumn> missing_columns;
    bool empty() const noexcept {
        return missing_schemas.empty() && missing_tables.empty() && missing_columns.empty();
    }
    // A one-line human summary ("schemas: a; tables: a.t1, t2; columns: t3.c").
    std::string to_string() const;
};

// Compares on a synchronous connection (inside run_sync).
SchemaDiff compare_metadata(SyncConnection& conn, const MetaData& metadata);
// Creates the missing schemas (where the database has schemas) and tables, in dependency order.
void create_all(SyncConnection& conn, const MetaData& metadata);

// The same over an engine: one connection, one transaction.
asio::awaitable<SchemaDiff> compare_metadata(const Engine& engine, const MetaData& metadata);
asio::awaitable<void> create_all(const Engine& engine, const MetaData& metadata);
// Creates only what `diff` reports missing (schemas and tables) and returns the diff it acted on.
asio::awaitable<SchemaDiff> create_missing(const Engine& engine, const MetaData& metadata);

}  // namespace taloran::sql
