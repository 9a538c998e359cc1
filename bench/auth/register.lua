-- POST of the registration route, each request a new user name (thread number and count), so that every
-- one is a real registration: a password hash and an insert.
local counter = 0
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function request()
  counter = counter + 1
  local body = string.format('{"username": "reg_%d_%d_%d", "password": "load-pass-1"}', id, os.time() % 100000, counter)
  return wrk.format("POST", "/auth/register", {["Content-Type"] = "application/json"}, body)
end
