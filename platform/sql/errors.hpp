// Errors of the SQL toolkit.
//
// Every error that the toolkit raises about the database or about a statement derives from `SqlError`,
// so callers can tell "the database said no" apart from their own errors. Database errors carry the
// database's own message and its code (a SQLSTATE for PostgreSQL, the extended result code for SQLite).
#pragma once

#include <stdexcept>
#include <string>

namespace taloran::sql {

class SqlError : public std::exception {
  public:
    explicit SqlError(std::string message, std::string code = {})
        : message_(std::move(message)), code_(std::move(code)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    // SQLSTATE ("23505") for PostgreSQL, the extended result code ("2067") for SQLite; empty otherwise.
    const std::string& code() const noexcept { return code_; }

  private:
    std::string message_;
    std::string code_;
};

// A constraint was violated: unique, primary or foreign key, not null, check.
class IntegrityError : public SqlError {
  public:
    using SqlError::SqlError;
};

// The database could not do the work: connection lost or refused, locked or busy, disk full,
// a serialization failure, a statement cancelled.
class OperationalError : public SqlError {
  public:
    using SqlError::SqlError;
};

// Waiting for a pooled connection took longer than the engine's `pool_timeout`: every connection was
// in use all that time.
class PoolTimeout : public OperationalError {
  public:
    using OperationalError::OperationalError;
};

// The transaction collided with another one and was not applied: retrying the whole transaction may
// succeed. PostgreSQL's serialization failures and deadlocks (40001, 40P01), SQLite's stale read
// snapshot (a transaction that read, then tried to write after another connection committed: 517).
class TransactionConflict : public OperationalError {
  public:
    using OperationalError::OperationalError;
};

// The statement was wrong: syntax, a missing table or column, a wrong number of parameters.
class ProgrammingError : public SqlError {
  public:
    using SqlError::SqlError;
};

// A value did not fit the column (numeric overflow, invalid text for the type).
class DataError : public SqlError {
  public:
    using SqlError::SqlError;
};

// The toolkit was used wrongly: a bad URL, an unknown dialect, a record of the wrong table, a
// session used after close.
class ArgumentError : public SqlError {
  public:
    using SqlError::SqlError;
};

// `one()` / `scalar_one()` found no row.
class NoResultFound : public SqlError {
  public:
    NoResultFound() : SqlError("No row was found when one was required") {}
};

// `one()` / `scalar_one()` found more than one row.
class MultipleResultsFound : public SqlError {
  public:
    MultipleResultsFound() : SqlError("Multiple rows were found when exactly one was required") {}
};

// A record or a table model has no attribute or column of that name. Not an SqlError: asking for an
// attribute that does not exist is a mistake of the caller, as in the languages this mirrors.
class AttributeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace taloran::sql
