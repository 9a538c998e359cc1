// `run` for the SQL tests: the shared runner, which drives a coroutine to its end on a loop of the
// calling thread that outlives the call (a database worker may still be waking it for a moment after
// handing back a result).
#pragma once

#include "tests/support/run.hpp"

namespace taloran_sql_tests {

namespace asio = boost::asio;
using taloran_tests::run;

}  // namespace taloran_sql_tests
